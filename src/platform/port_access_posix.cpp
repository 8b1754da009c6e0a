/*
 * Finds out why a serial port cannot be used by asking the file system, without opening the port.
 * The checks go from the name to the kind of device to this user's rights, and the first that
 * rejects the port decides the state. Only a port that none of them rejects is looked up among the
 * lock files, which can add the program holding it.
 */
#include "platform/port_access.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serial programs leave a UUCP lock file naming their process while they hold a port ("LCK..ttyUSB0",
// "LCK..pts_3"); the one of a process that still runs says who holds the port.
void findHolder(const QString &path, PortAccess &access) {
    QString device = QFileInfo(path).absoluteFilePath();
    if (device.startsWith(QLatin1String("/dev/")))
        device.remove(0, 5);
    // "/dev/pts/3" has become "pts/3" by now and gives "LCK..pts_3".
    const QString lockName = QStringLiteral("LCK..") + device.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &folder : {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")}) {
        QFile lock(folder + QLatin1Char('/') + lockName);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        // Padding before the number goes: "   1234 minicom" gives the fields "1234" and "minicom".
        const QList<QByteArray> fields = lock.read(256).simplified().split(' ');
        bool isNumber = false;
        const qint64 pid = fields.value(0).toLongLong(&isNumber);
        // Signal 0 sends nothing and only tests for the process; zero and negative numbers would
        // address process groups.
        if (isNumber && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0) {
            access.holder = QString::fromLocal8Bit(fields.value(1, QByteArrayLiteral("?")));
            access.holderProcess = pid;
            return;
        }
    }
}

} // namespace

PortAccess PortAccess::examine(const QString &port) {
    PortAccess access;
    const QByteArray device = QFile::encodeName(port);
    struct stat status {};
    if (stat(device.constData(), &status) != 0) {
        access.state = State::Missing;
        return access;
    }
    if (!S_ISCHR(status.st_mode)) {
        access.state = State::NotSerial;
        return access;
    }
    if (::access(device.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        access.state = State::Forbidden;
        const struct group *owner = getgrgid(status.st_gid);
        const bool groupMayUse = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        // Mode 0660 names the group; 0640 leaves it empty, since its members could not write.
        if (owner && groupMayUse && status.st_gid != 0)
            access.group = QString::fromLocal8Bit(owner->gr_name);
        return access;
    }
    findHolder(port, access);
    return access;
}
