#pragma once

#include "session/firmware_outcome.h"

#include <QString>

#include <optional>

// The longest the firmware-update window waits for an answer of the beacon before it ends the job.
inline constexpr int kFirmwareAnswerLimitMs = 10000;

// What the main window hands to the firmware-update window when it closes its port for an update: applied in one
// call before the window is shown.
struct FirmwareHandOff {
    // The DK job wrote its 972 identity and wants the transfer to start by itself.
    bool dkUpdate = false;
    // The serial device to open, e.g. /dev/ttyUSB0.
    QString portName;
    bool serviceMode = false;
    // The firmware version last read from the beacon on the open port (empty when none answered).
    QString firmwareVersion;
    // The update file the DK job's transfer sends (empty: the one chosen in the window).
    QString updateFile = {};

    bool operator==(const FirmwareHandOff &) const = default;
};

// What the firmware-update window tells the main window when it has closed: how the last transfer of that showing
// ended, and how much of its payload went out.
struct FirmwareReport {
    // Nothing when no transfer ran.
    std::optional<FirmwareOutcome> transfer;
    qint64 bytesSent = 0;
    qint64 totalBytes = 0;

    bool operator==(const FirmwareReport &) const = default;
};
