/*
 * Sorts a name into a kind in two steps: the file system tells whether it exists and is a
 * character device, then a brief open asks whether that device is a terminal.
 */
#include "platform/serial_device.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

SerialDevice SerialDevice::examine(const QString &name) {
    const QByteArray path = QFile::encodeName(name);
    struct stat info {};
    // stat follows links, so a link is judged by its target, and one that leads nowhere counts as
    // absent.
    if (::stat(path.constData(), &info) != 0) {
        if (errno == ENOENT)
            return {Kind::Absent, {}, {}};
        return {Kind::Failed, QString::fromLocal8Bit(std::strerror(errno)), {}};
    }
    if (!S_ISCHR(info.st_mode)) {
        const QString what = S_ISREG(info.st_mode)   ? QStringLiteral("a regular file")
                             : S_ISDIR(info.st_mode) ? QStringLiteral("a folder")
                                                     : QStringLiteral("not a character device");
        return {Kind::NotSerial, what, {}};
    }
    // Opened without waiting for a carrier and without becoming this program's terminal, only to ask.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = ::isatty(fd) == 1;
        ::close(fd);
        if (!terminal)
            return {Kind::NotSerial, QStringLiteral("a character device that is not a terminal"), {}};
    }
    // The device number belongs to the device and not to the path, so a link and its target get
    // the same identity.
    return {Kind::Serial, {}, QString::number(qulonglong(info.st_rdev))};
}
