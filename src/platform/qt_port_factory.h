#pragma once

#include "platform/port_factory.h"
#include "platform/qt_clock.h"

// Real serial ports (SystemSerialPort: the system's, or one served in this process) and timers (QtTimer) in the
// caller's thread.
class QtPortFactory : public PortFactory {
public:
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    std::unique_ptr<Timer> createTimer() override;
    Clock &clock() override { return m_clock; }

private:
    QtClock m_clock;
};
