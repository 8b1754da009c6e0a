#include "session/port_advice.h"

#include "codec/text_escape.h"
#include "platform/port_access.h"

#include <QDir>

namespace {

QString shownPath(const QString &path) {
    return codec::escapePath(QDir::toNativeSeparators(path));
}

QString forbidden(const QString &shown, const PortAccess &access) {
    if (!access.group.isEmpty())
        return QStringLiteral("You may not use %1: it is for the group '%2'. Join it with: sudo adduser $USER %2 "
                              "(then log out and in again).")
            .arg(shown, codec::escapeControlCharacters(access.group));
    return QStringLiteral("You may not use %1. Serial ports are usually for the group 'dialout' (sudo adduser "
                          "$USER dialout, then log out and in again); ask the administrator for access to this one.")
        .arg(shown);
}

QString held(const QString &shown, const PortAccess &access) {
    const QString lockFile = codec::escapeControlCharacters(access.lockFile);
    const QString lockOwner = codec::escapeControlCharacters(access.lockOwner);
    const QString holder =
        access.holder.isEmpty() ? QStringLiteral("a program") : codec::escapeControlCharacters(access.holder);
    if (access.holderProcess > 0 && (access.lockOwnedByMe || access.lockOwner.isEmpty()))
        return QStringLiteral("%1 is in use by %2 (process %3); end that program first.")
            .arg(shown, holder)
            .arg(access.holderProcess);
    if (access.holderProcess > 0)
        return QStringLiteral("%1 is in use by %2 (process %3 of the user '%4', lock file %5); that program must end "
                              "first: ask %4, or the administrator.")
            .arg(shown, holder)
            .arg(access.holderProcess)
            .arg(lockOwner, lockFile);
    // A lock file whose process has ended keeps other users off the port: in a shared lock folder only its owner
    // and the administrator may remove it.
    if (!access.lockFile.isEmpty()) {
        const QString left = access.lockProcess > 0 ? QStringLiteral("its process %1 has ended").arg(access.lockProcess)
                                                    : QStringLiteral("it names no process that runs");
        if (access.lockOwnedByMe)
            return QStringLiteral("%1 is locked by your lock file %2, but %3. If no program of yours uses the port, "
                                  "remove it with: rm %2")
                .arg(shown, lockFile, left);
        return QStringLiteral("%1 is locked by the lock file %2 of the user '%3', but %4. If no program uses the "
                              "port, the administrator removes it with: sudo rm %2")
            .arg(shown, lockFile, lockOwner, left);
    }
    return QStringLiteral("%1 is there and you may use it: is another program using it?").arg(shown);
}

} // namespace

QString portProblemAdvice(const QString &path, QStringView listHint) {
    return portProblemAdvice(path, PortAccess::examine(path), listHint);
}

QString portProblemAdvice(const QString &path, const PortAccess &access, QStringView listHint) {
    const QString shown = shownPath(path);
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
    return held(shown, access);
}

QString portPermissionAdvice(const QString &path) {
    const PortAccess access = PortAccess::examine(path);
    if (access.state != PortAccess::State::Forbidden)
        return {};
    return forbidden(shownPath(path), access);
}
