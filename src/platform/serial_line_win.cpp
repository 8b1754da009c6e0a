#include "platform/serial_line.h"

#include "platform/port_names.h"

#include <windows.h>

namespace serial_line {

QString deviceName(const QString &name, QString *refusal) {
    const QString com = comPortName(name);
    if (com.isEmpty() && refusal)
        *refusal = QStringLiteral("it is not the name of a COM port (COM1, COM2, ...)");
    return com;
}

qint64 queuedOutput(NativeHandle handle) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle, &errors, &status))
        return 0;
    return status.cbOutQue;
}

int watchIntervalMs() {
    return 500;
}

bool stillThere(NativeHandle handle) {
    // A removed device's driver refuses every request on the handle; Wine's refuses it once the pseudo-terminal
    // behind the port has hung up. Line errors (framing, overrun) are cleared by the call and keep the port.
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(handle, &errors, &status) != 0;
}

QString lossReason(NativeHandle, const QString &, QByteArray *) {
    // The system's own text ("The device does not recognize the command", "Access is denied") says nothing to
    // whoever pulled the plug.
    return QStringLiteral("the serial adapter is gone (unplugged, switched off, or stopped by its driver)");
}

} // namespace serial_line
