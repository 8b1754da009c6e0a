#pragma once

#include <QStringList>

// The serial ports the system lists, as device paths that a serial port object opens. An interface so that tests can
// list pseudo-terminals with virtual beacons behind them instead of the machine's ports.
class PortList {
public:
    virtual ~PortList() = default;
    virtual QStringList ports() const = 0;
};
