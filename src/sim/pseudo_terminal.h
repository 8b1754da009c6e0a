#pragma once

#include <QString>

// A pseudo-terminal pair for the virtual beacon: the beacon works on the master side, the tool opens the slave
// device by its path. The slave side is switched to raw mode and one slave descriptor stays open for the whole life
// of the pair; without it the master reads EIO every time the tool closes its port. That descriptor would also keep
// whatever the beacon sent while no tool listened and hand it to the next one, unlike a serial line; so the pair
// watches the slave device for opens and closes, and when the last user closes it drops unread input and ends the
// exclusive use that a tool killed while it held the port leaves behind, as a real port is free after its last close.
class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool open(QString *error = nullptr);
    // Closes both sides; a tool that holds the slave open sees the device go away.
    void close();
    bool isOpen() const { return m_master >= 0; }

    // Non-blocking descriptor of the master side (-1 when closed).
    int masterFd() const { return m_master; }
    QString slavePath() const { return m_slavePath; }

    // Turns readable when someone opens or closes the slave device; -1 when the system cannot tell.
    int watchFd() const { return m_watch; }
    // Takes the pending open and close notices. True when the last user closed the slave device since the last
    // call; its unread input has then been dropped.
    bool updateUsers();
    // Descriptors others hold on the slave device; -1 when unknown (then a listener is assumed).
    int users() const { return m_watch >= 0 ? m_users : -1; }

private:
    int m_master = -1;
    int m_slave = -1;
    int m_watch = -1;
    int m_users = 0;
    QString m_slavePath;
};
