#pragma once

#include <QString>

// What the main window hands to the firmware-update window when it closes its port for an update: applied in one
// call before the window is shown.
struct FirmwareHandOff {
    // The DK job wrote its 972 identity and wants the transfer to start by itself.
    bool dkUpdate = false;
    // The serial device to open, e.g. /dev/ttyUSB0.
    QString portName;
    bool serviceMode = false;
    // The firmware version last read from the beacon.
    QString firmwareVersion;

    bool operator==(const FirmwareHandOff &) const = default;
};
