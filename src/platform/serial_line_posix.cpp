#include "platform/serial_line.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace serial_line {

QString deviceName(const QString &name, QString *) {
    return name;
}

qint64 queuedOutput(NativeHandle handle) {
    int queued = 0;
    if (handle < 0 || ::ioctl(handle, TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

int watchIntervalMs() {
    return 0;
}

bool stillThere(NativeHandle) {
    return true;
}

QString lossReason(NativeHandle handle, const QString &qtText, QByteArray *lastBytes) {
    // QSerialPort words a read that found the end of the file with whatever errno held from an earlier call, on a
    // pseudo-terminal usually the refused DTR/RTS request ("Inappropriate ioctl for device"). The descriptor itself
    // tells what is the matter now.
    if (handle >= 0) {
        std::array<char, 512> buffer{};
        errno = 0;
        const ssize_t n = ::read(handle, buffer.data(), buffer.size());
        if (n == 0)
            return QStringLiteral("the device hung up");
        if (n > 0) {
            // Still bytes after all: they are the device's last words.
            lastBytes->append(buffer.data(), n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    return qtText;
}

} // namespace serial_line
