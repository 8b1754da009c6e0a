#pragma once

#include <QString>

// One place that holds the program's settings: a settings file, or on Windows a registry key in QSettings' native
// format. The service password's store reads and writes its hash through these functions.
struct SettingsPlace {
    QString location;
    bool registry = false;

    enum class Presence { Missing, Readable, Unreadable };
    // Whether the place is there, and whether this process may read it.
    Presence presence() const;
    // Whether this process may create or change the place.
    bool mayWrite() const;
    // What is wrong with the place or a folder on its way, such that another user could have put a value of their
    // own there or it cannot be read: the reason, and after a line end what to do about it (when there is something
    // to do). Empty when nothing is; a place that is not there is no problem (*missing tells it).
    QString problem(bool *missing = nullptr) const;
    QString value(const QString &key) const;
    // Writes the value. A shared place (the administrator's) stays readable by every user and writable by
    // administrators only; a user's own place is the user's alone. False when it cannot be written.
    bool setValue(const QString &key, const QString &value, bool shared) const;
};
