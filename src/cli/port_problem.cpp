#include "cli/port_problem.h"

#include "cli/cli_output.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

QStringList explainPortProblem(const QString &path, const QString &reason) {
    QStringList lines{QStringLiteral("%1: %2").arg(CliOutput::untrusted(path), reason)};
    const QByteArray device = QFile::encodeName(path);
    struct stat status {};
    if (stat(device.constData(), &status) != 0) {
        lines << QStringLiteral("There is no device %1. The command 'ports' lists the serial ports of this computer.")
                     .arg(CliOutput::untrusted(path));
        return lines;
    }
    if (access(device.constData(), R_OK | W_OK) != 0 && errno == EACCES) {
        const group *owner = getgrgid(status.st_gid);
        const QString group = owner ? QString::fromLocal8Bit(owner->gr_name) : QStringLiteral("dialout");
        lines << QStringLiteral("You may not use %1: it belongs to the group '%2'. Add yourself to it with: sudo "
                                "adduser $USER %2 (then log out and in again).")
                     .arg(CliOutput::untrusted(path), group);
        return lines;
    }
    lines << QStringLiteral("%1 is there and you may use it: is another program using it?")
                 .arg(CliOutput::untrusted(path));
    return lines;
}
