#include "session/port_advice.h"

#include "codec/text_escape.h"
#include "platform/port_access.h"

namespace {

QString forbidden(const QString &shown, const PortAccess &access) {
    if (!access.group.isEmpty())
        return QStringLiteral("You may not use %1: it is for the group '%2'. Join it with: sudo adduser $USER %2 "
                              "(then log out and in again).")
            .arg(shown, codec::escapeControlCharacters(access.group));
    return QStringLiteral("You may not use %1. Serial ports are usually for the group 'dialout' (sudo adduser "
                          "$USER dialout, then log out and in again); ask the administrator for access to this one.")
        .arg(shown);
}

} // namespace

QString portProblemAdvice(const QString &path, QStringView listHint) {
    const QString shown = codec::escapeControlCharacters(path);
    const PortAccess access = PortAccess::examine(path);
    switch (access.state) {
    case PortAccess::State::Missing:
        return QStringLiteral("There is no device %1. %2").arg(shown, listHint);
    case PortAccess::State::NotSerial:
        return QStringLiteral("%1 is no serial port. %2").arg(shown, listHint);
    case PortAccess::State::Forbidden:
        return forbidden(shown, access);
    case PortAccess::State::Present:
        break;
    }
    if (!access.holder.isEmpty())
        return QStringLiteral("%1 is in use by %2 (process %3); end that program first.")
            .arg(shown, codec::escapeControlCharacters(access.holder))
            .arg(access.holderProcess);
    return QStringLiteral("%1 is there and you may use it: is another program using it?").arg(shown);
}

QString portPermissionAdvice(const QString &path) {
    const PortAccess access = PortAccess::examine(path);
    if (access.state != PortAccess::State::Forbidden)
        return {};
    return forbidden(codec::escapeControlCharacters(path), access);
}
