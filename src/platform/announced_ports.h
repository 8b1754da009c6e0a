#pragma once

#include <QString>
#include <QStringList>

// Serial ports that programs of this user announce so that port finding asks them too. The system's port list leaves
// pseudo-terminals out (asking every terminal of the machine would write into people's shells); a virtual beacon
// announces its own pseudo-terminal here for as long as it runs.
//
// The announcements are files in a folder only this user can enter: $XDG_RUNTIME_DIR/orvane-ports, or, without a
// runtime folder, orvane-ports-<uid> in the temporary folder. Each file is named by the announcing process's id and
// holds the port's path, and the announcing process holds it locked (flock) while it runs. An announcement counts
// only while that lock is held and the process is this user's, and only for the slave end of a pseudo-terminal; one
// whose lock is free is removed. So a stale file whose process id and terminal number have been reused by others
// never makes a port finder write into somebody's terminal.
class PortAnnouncement {
public:
    PortAnnouncement() = default;
    ~PortAnnouncement() { withdraw(); }
    PortAnnouncement(const PortAnnouncement &) = delete;
    PortAnnouncement &operator=(const PortAnnouncement &) = delete;

    // Announces `portPath` for this process; false with a reason when the folder is not private or cannot be written.
    bool announce(const QString &portPath, QString *error);
    void withdraw();

    // The announced ports of live processes, in the order of their process ids.
    static QStringList announcedPorts();
    // The folder, created when missing; empty (with a reason) when it cannot be made or is not this user's alone.
    static QString folder(QString *error = nullptr);

private:
    QString m_file;
    int m_fd = -1;
};
