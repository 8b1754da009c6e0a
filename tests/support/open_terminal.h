#pragma once

#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// A pseudo-terminal's far end, open while the object lives: a terminal device, the kind of device a serial port is,
// with nothing behind it.
class OpenTerminal {
public:
    OpenTerminal() : m_master(::posix_openpt(O_RDWR | O_NOCTTY)) {
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_path = QString::fromLocal8Bit(::ptsname(m_master));
    }
    ~OpenTerminal() {
        if (m_master >= 0)
            ::close(m_master);
    }
    OpenTerminal(const OpenTerminal &) = delete;
    OpenTerminal &operator=(const OpenTerminal &) = delete;
    QString path() const { return m_path; }

private:
    int m_master;
    QString m_path;
};
