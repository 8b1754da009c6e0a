#pragma once

#include <QtGlobal>

// What a driver of the firmware-update logic (the command-line tool, a test) learns about a job.
enum class BootLJob {
    Update,      // firmware transfer
    ConfigWrite, // production record
    DeviceInfo,  // reading the device information
};

enum class BootLOutcome {
    Confirmed,    // update: "Restarting"; record: handed over; device info: taken
    BeaconError,  // the bootloader answered "Error"
    NotConfirmed, // update: no "Restarting" after the last block
    DeviceLost,   // the port's device went away
    NotStarted,   // refused before anything was sent (port closed, no file, bad file, short grid row)
    Unreadable,   // device info: the line had too few fields
    Aborted,      // ended by the window closing or by another job
};

// Progress of a firmware transfer, for a progress bar.
struct BootLProgress {
    // "DataNext" frames handed over, repeats included.
    int blocksSent = 0;
    // Payload bytes read from the file so far (first piece included).
    qint64 bytesSent = 0;
    // Payload bytes in the file.
    qint64 totalBytes = 0;
};
