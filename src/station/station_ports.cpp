#include "station/station_ports.h"

#include "codec/text_escape.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace {

QString shown(const QString &port) {
    return codec::escapeControlCharacters(port);
}

// The device number of a terminal device (0: nothing is there now), or the reason it is none.
std::optional<dev_t> terminalDevice(const QString &port, QString *problem) {
    const QByteArray path = QFile::encodeName(port);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) {
        if (errno == ENOENT)
            return dev_t(0);
        *problem = QStringLiteral("batch: port %1 cannot be used: %2")
                       .arg(shown(port), QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    if (!S_ISCHR(info.st_mode)) {
        const QString what = S_ISREG(info.st_mode)   ? QStringLiteral("a regular file")
                             : S_ISDIR(info.st_mode) ? QStringLiteral("a folder")
                                                     : QStringLiteral("not a character device");
        *problem = QStringLiteral("batch: port %1 is not a serial port: it is %2").arg(shown(port), what);
        return std::nullopt;
    }
    // Opened without waiting for a carrier and without becoming this program's terminal, only to ask.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        const bool terminal = ::isatty(fd) == 1;
        ::close(fd);
        if (!terminal) {
            *problem = QStringLiteral("batch: port %1 is not a serial port: it is a character device that is not a "
                                      "terminal")
                           .arg(shown(port));
            return std::nullopt;
        }
    }
    return info.st_rdev;
}

} // namespace

QString stationPortsProblem(const QStringList &ports) {
    QList<std::pair<dev_t, QString>> seen;
    for (const QString &port : ports) {
        QString problem;
        const auto device = terminalDevice(port, &problem);
        if (!device)
            return problem;
        for (const auto &[other, otherPort] : seen)
            if ((other == *device && *device != 0) || otherPort == port)
                return otherPort == port ? QStringLiteral("batch: port %1 is given twice").arg(shown(port))
                                         : QStringLiteral("batch: ports %1 and %2 are the same device")
                                               .arg(shown(otherPort), shown(port));
        seen.append({*device, port});
    }
    return {};
}
