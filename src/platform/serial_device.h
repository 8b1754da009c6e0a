#pragma once

#include <QString>

// What a name given as a serial port stands for, found out without sending anything: the station checks its ports
// with it before a batch starts.
struct SerialDevice {
    enum class Kind {
        Serial,    // a serial port, or on Linux a terminal device that could not be opened to ask
        Absent,    // nothing has that name now (a USB serial converter not plugged in)
        NotSerial, // something that is no serial port
        Failed,    // the system could not tell
    };
    Kind kind = Kind::Absent;
    // NotSerial: what it is instead, to follow "it is" ("a regular file", "a folder"); Failed: the system's words.
    QString detail;
    // Serial: the same for every name of one device (a link and its target; COM5 and \\.\COM5); empty otherwise.
    QString identity;

    // On Linux: a character device that is a terminal. On Windows: a COM port's name (COM1, COM2, ..., also written
    // \\.\COM12); whether the port is there now is not asked.
    static SerialDevice examine(const QString &name);
};
