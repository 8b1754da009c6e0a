#pragma once

#include <QString>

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
    // Present: the program that holds the port and its process, when the system tells (Linux: its UUCP lock file).
    QString holder;
    qint64 holderProcess = 0;

    static PortAccess examine(const QString &port);
};
