#pragma once

#include "platform/port_factory.h"

// Real serial ports (QtSerialPort) and timers (QtWindowTimer) in the caller's thread.
class QtPortFactory : public PortFactory {
public:
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    std::unique_ptr<WindowTimer> createTimer() override;
};
