#pragma once

#include "platform/port_list.h"

// The system's serial ports as QSerialPortInfo reports them, each by its device path ("/dev/ttyUSB0"), in natural
// order (ttyS2 before ttyS10), then the pseudo-terminals that this user's virtual beacons announce. Other
// pseudo-terminals are not listed.
class QtPortList : public PortList {
public:
    QStringList ports() const override;
};
