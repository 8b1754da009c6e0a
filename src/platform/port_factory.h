#pragma once

#include <QString>

#include <memory>

class Clock;
class SerialPort;
class Timer;

// Makes the serial port objects and timers for work that needs a variable number of them (asking every port at
// once). The programs get real ports and timers; tests get fake ports and timers on a virtual clock.
class PortFactory {
public:
    virtual ~PortFactory() = default;
    // A closed port object for the device `name`.
    virtual std::unique_ptr<SerialPort> createPort(const QString &name) = 0;
    // A switched-off timer.
    virtual std::unique_ptr<Timer> createTimer() = 0;
    // The clock the timers run on.
    virtual Clock &clock() = 0;
};
