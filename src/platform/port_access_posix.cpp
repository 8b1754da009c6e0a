/*
 * Tells whether a serial device can be used and, where a lock file shows it, which process holds
 * it. PortAccess::examine() tests in order that the path exists, that it is a character device and
 * that this user is not denied reading and writing; the first test that fails sets the state and
 * returns. Otherwise findHolder() searches the lock folders and fills in the lock and holder
 * fields. The device itself is never opened.
 */
#include "platform/port_access.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serial programs leave a UUCP lock file naming their process while they hold a port ("LCK..ttyUSB0",
// "LCK..pts_3"); the one of a process that still runs says who holds the port.
void findHolder(const QString &path, const QStringList &lockFolders, PortAccess &access) {
    QString device = QFileInfo(path).absoluteFilePath();
    if (device.startsWith(QLatin1String("/dev/")))
        device.remove(0, 5);
    // "/dev/pts/3" is cut to "pts/3", turned into "pts_3" and looked for as "LCK..pts_3".
    const QString lockName = QStringLiteral("LCK..") + device.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &folder : lockFolders) {
        const QString lockPath = folder + QLatin1Char('/') + lockName;
        struct stat status {};
        if (::lstat(QFile::encodeName(lockPath).constData(), &status) != 0)
            continue;
        // The file and its owner are recorded before its content is read, so a lock that cannot be
        // opened or parsed is still reported. The first folder that has the name ends the search.
        access.lockFile = lockPath;
        access.lockOwnedByMe = status.st_uid == ::geteuid();
        const struct passwd *owner = ::getpwuid(status.st_uid);
        access.lockOwner = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(status.st_uid);
        QFile lock(lockPath);
        if (!S_ISREG(status.st_mode) || !lock.open(QIODevice::ReadOnly))
            return;
        // Padding goes first: "   1234 minicom" gives "1234" and "minicom". An empty file gives an
        // empty first field, which fails as a number.
        const QList<QByteArray> fields = lock.read(256).simplified().split(' ');
        bool isNumber = false;
        const qint64 pid = fields.value(0).toLongLong(&isNumber);
        // kill() takes zero and negative numbers for process groups, so they must not reach it.
        if (!isNumber || pid <= 0)
            return;
        // Set even when the process is gone; holderProcess is set only for one that runs.
        access.lockProcess = pid;
        // A process of another user runs too when the system refuses to tell it a signal.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
            access.holder = QString::fromLocal8Bit(fields.value(1));
            access.holderProcess = pid;
        }
        return;
    }
}

} // namespace

QStringList PortAccess::standardLockFolders() {
    return {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")};
}

PortAccess PortAccess::examine(const QString &port, const QStringList &lockFolders) {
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
        // Both bits are needed: mode 0660 names the group, 0640 does not.
        const bool groupMayUse = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (owner && groupMayUse && status.st_gid != 0)
            access.group = QString::fromLocal8Bit(owner->gr_name);
        return access;
    }
    findHolder(port, lockFolders, access);
    return access;
}
