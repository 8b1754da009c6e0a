#pragma once

#include <QString>

// A pseudo-terminal pair for the virtual beacon: the beacon works on the master side, the tool opens the slave
// device by its path. The slave side is switched to raw mode and one slave descriptor stays open for the whole life
// of the pair; without it the master reads EIO every time the tool closes its port.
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

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};
