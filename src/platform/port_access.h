#pragma once

#include <QString>
#include <QStringList>

// What the system tells about a serial port that could not be opened, so that the user can be told what to do.
struct PortAccess {
    enum class State {
        Missing,   // there is no such device
        NotSerial, // what has that name is no serial port (a file, a folder)
        Forbidden, // it is there, but this user may not use it
        Present,   // it is there and this user may use it (held by another program, or a fault of the device)
    };
    State state = State::Present;
    // Forbidden: the group whose members may use the device; empty when it is for no group of users.
    QString group;
    // Present: the process that holds the port and its program's name (empty when the lock file names none), when the
    // system tells (Linux: its UUCP lock file).
    QString holder;
    qint64 holderProcess = 0;
    // Present, Linux: the port's UUCP lock file when there is one, the user it belongs to, and the process it names
    // (0 when it names none); a process that has ended leaves a lock file that keeps every other user off the port
    // until it is removed.
    QString lockFile;
    QString lockOwner;
    bool lockOwnedByMe = false;
    qint64 lockProcess = 0;

    // Serial programs keep their lock files in these folders on Linux.
    static QStringList standardLockFolders();
    static PortAccess examine(const QString &port, const QStringList &lockFolders = standardLockFolders());
};
