/*
 * Judges the name alone: comPortName() supplies the identity, and an empty answer means no COM
 * port.
 */
#include "platform/serial_device.h"

#include "platform/port_names.h"

SerialDevice SerialDevice::examine(const QString &name) {
    const QString com = comPortName(name);
    if (com.isEmpty())
        return {Kind::NotSerial, QStringLiteral("not the name of a COM port (COM1, COM2, ...)"), {}};
    return {Kind::Serial, {}, com};
}
