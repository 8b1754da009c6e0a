#pragma once

#include <QString>
#include <QtGlobal>

// What a driver of the firmware-update logic (the window, the command-line tool, a test) learns about a job.
enum class BootloaderJob {
    Update,      // firmware transfer
    ConfigWrite, // production record
    DeviceInfo,  // reading the device information
};

enum class BootloaderOutcome {
    Confirmed,      // update: "Restarting"; record: handed over; device info: taken
    BeaconError,    // the bootloader answered "Error"
    NotConfirmed,   // update: no "Restarting" after the last block
    DeviceLost,     // the port's device went away
    NotStarted,     // refused before anything was sent; the report says why
    Unreadable,     // device info: the line had too few fields
    Aborted,        // ended by the window closing or by another job
    TooManyRepeats, // the bootloader asked for the same frame again too often in a row
};

// Why a job did not start.
enum class Refusal {
    None,
    PortCannotOpen,     // the port could not be opened, or is closed
    NoUpdateFile,       // no file chosen, or it cannot be opened
    BadUpdateFile,      // not a regular file, too large, no end of header, too short a payload
    InvalidRecordField, // a production-record entry; `detail` is the message naming the row
    NotInServiceMode,   // the production record and the device information need service mode
};

struct BootloaderReport {
    BootloaderJob job;
    BootloaderOutcome outcome;
    Refusal refusal = Refusal::None;
    // The reason (a refused file, a lost device), or the refused field's message.
    QString detail = {};

    bool operator==(const BootloaderReport &) const = default;
};

// Progress of a firmware transfer, for a progress bar and a watchdog.
struct TransferProgress {
    // "DataNext" frames handed over, repeats included.
    int blocksSent = 0;
    // Frames the beacon took: each "Next" asks for a new block.
    int blocksAccepted = 0;
    // Payload bytes cut for sending so far (first piece included).
    qint64 bytesSent = 0;
    // Payload bytes of the file.
    qint64 totalBytes = 0;

    bool operator==(const TransferProgress &) const = default;
};
