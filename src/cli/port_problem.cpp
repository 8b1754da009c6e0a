#include "cli/port_problem.h"

#include "cli/cli_output.h"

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
QString holderOf(const QString &path) {
    QString device = QFileInfo(path).absoluteFilePath();
    if (device.startsWith(QLatin1String("/dev/")))
        device.remove(0, 5);
    const QString lockName = QStringLiteral("LCK..") + device.replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &folder : {QStringLiteral("/run/lock"), QStringLiteral("/var/lock")}) {
        QFile lock(folder + QLatin1Char('/') + lockName);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = lock.read(256).simplified().split(' ');
        bool isNumber = false;
        const qint64 pid = fields.value(0).toLongLong(&isNumber);
        if (isNumber && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0)
            return QStringLiteral("%1 (process %2)")
                .arg(CliOutput::untrusted(QString::fromLocal8Bit(fields.value(1, QByteArrayLiteral("?")))))
                .arg(pid);
    }
    return {};
}

} // namespace

QStringList explainPortProblem(const QString &path) {
    const QString shown = CliOutput::untrusted(path);
    QStringList lines;
    const QByteArray device = QFile::encodeName(path);
    struct stat status {};
    if (stat(device.constData(), &status) != 0) {
        lines << QStringLiteral("There is no device %1. The command 'ports' lists the serial ports of this computer.")
                     .arg(shown);
        return lines;
    }
    if (access(device.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        const group *owner = getgrgid(status.st_gid);
        const bool groupMayUse = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (owner && groupMayUse && status.st_gid != 0) {
            lines << QStringLiteral("You may not use %1: it is for the group '%2'. Join it with: sudo adduser $USER %2 "
                                    "(then log out and in again).")
                         .arg(shown, CliOutput::untrusted(QString::fromLocal8Bit(owner->gr_name)));
        } else {
            lines << QStringLiteral("You may not use %1. Serial ports are usually for the group 'dialout' (sudo "
                                    "adduser $USER dialout, then log out and in again); ask the administrator for "
                                    "access to this one.")
                         .arg(shown);
        }
        return lines;
    }
    const QString holder = holderOf(path);
    if (!holder.isEmpty())
        lines << QStringLiteral("%1 is in use by %2; end that program first.").arg(shown, holder);
    else
        lines << QStringLiteral("%1 is there and you may use it: is another program using it?").arg(shown);
    return lines;
}
