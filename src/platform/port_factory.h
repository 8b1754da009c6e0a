#pragma once

#include <QString>

#include <memory>

class SerialPort;
class WindowTimer;

// Makes the serial port objects and timers for work that needs a variable number of them (asking every port at
// once). The programs get real ports and timers; tests get fake ports and timers on a virtual clock.
class PortFactory {
public:
    virtual ~PortFactory() = default;
    // A closed port object for the device `name`.
    virtual std::unique_ptr<SerialPort> createPort(const QString &name) = 0;
    // A switched-off timer.
    virtual std::unique_ptr<WindowTimer> createTimer() = 0;
};
