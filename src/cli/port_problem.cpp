#include "cli/port_problem.h"

#include "cli/cli_output.h"
#include "platform/port_access.h"

QStringList explainPortProblem(const QString &path) {
    const QString shown = CliOutput::path(path);
    const PortAccess access = PortAccess::examine(path);
    switch (access.state) {
    case PortAccess::State::Missing:
        return {QStringLiteral("There is no device %1. The command 'ports' lists the serial ports of this computer.")
                    .arg(shown)};
    case PortAccess::State::NotSerial:
        return {QStringLiteral("%1 is no serial port. The command 'ports' lists the serial ports of this computer.")
                    .arg(shown)};
    case PortAccess::State::Forbidden:
        if (!access.group.isEmpty())
            return {QStringLiteral("You may not use %1: it is for the group '%2'. Join it with: sudo adduser $USER %2 "
                                   "(then log out and in again).")
                        .arg(shown, CliOutput::untrusted(access.group))};
        return {QStringLiteral("You may not use %1. Serial ports are usually for the group 'dialout' (sudo adduser "
                               "$USER dialout, then log out and in again); ask the administrator for access to this "
                               "one.")
                    .arg(shown)};
    case PortAccess::State::Present:
        break;
    }
    if (!access.holder.isEmpty())
        return {QStringLiteral("%1 is in use by %2 (process %3); end that program first.")
                    .arg(shown, CliOutput::untrusted(access.holder))
                    .arg(access.holderProcess)};
    return {QStringLiteral("%1 is there and you may use it: is another program using it?").arg(shown)};
}
