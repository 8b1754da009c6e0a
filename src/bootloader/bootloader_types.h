#pragma once

#include <QString>

#include <cstdint>

// What the firmware-update window does with a received line.
enum ReplyMode : std::uint8_t {
    BL_DO_BOOTLOAD = 0, // firmware update; also the value when the window is created
    BL_REQ_SYSTEM = 1,  // waiting for the device information
    BL_DO_CONFIG = 2,   // writing the production record
    BL_NONE = 3,        // nothing expected: lines are dropped unlogged
};

// The exchange state of the firmware-update window. Only Status is used; Schritt and Tries are carried along
// because the step counter lives with the other run-long values and the window counts no tries.
struct BootloaderExchange {
    int Schritt = 0;
    int Tries = 0;
    ReplyMode Status = BL_DO_BOOTLOAD;
};

// The beacon's device information: fields 3 to 8 of its "BOO,DEV" line, each with the beacon's prefix still on.
struct DeviceInfo {
    QString PartNo;
    QString HWrev;
    QString BLver;
    QString SWver;
    QString Datum;
    QString SNR;

    bool operator==(const DeviceInfo &) const = default;
};
