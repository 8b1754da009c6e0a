#pragma once

#include <QString>
#include <QtGlobal>

// The jobs of the firmware session.
enum class FirmwareJob {
    Update,         // firmware transfer
    WriteRecord,    // production record
    ReadDeviceInfo, // the device information
    AskBootloader,  // whether the bootloader answers its bootload command
};

// Why a job did not start.
enum class Refusal {
    None,
    PortNotOpen,        // the port is closed
    NoEndOfHeader,      // the update file has no end of header within its first 4096 bytes
    ShortPayload,       // the update file holds fewer than 32 bytes of firmware
    InvalidRecordField, // a production-record entry; `detail` is the message naming the row
    NotInServiceMode,   // the production record and the device information need service mode
};

// How a job of the firmware session ended: reported once per job.
struct FirmwareOutcome {
    enum class Result {
        Confirmed,      // update: "Restarting"; record: handed over; device info: taken; bootloader: "Initialized"
        BeaconError,    // the bootloader answered "Error"
        NotConfirmed,   // update: no "Restarting" after the last block
        DeviceLost,     // the port's device went away; `detail` says why
        NotStarted,     // refused before anything was sent; `refusal` says why
        Unreadable,     // device info: the line had too few fields
        Aborted,        // ended by closing the session or by another job
        TooManyRepeats, // the bootloader asked for the same frame again too often in a row
        Stopped,        // ended on request (the user, Ctrl-C)
        TimeLimit,      // ended by the job runner: the beacon did not answer within its limit
        RestartedEarly, // update: the beacon restarted ("Restarting") before the last block had gone out
    };

    FirmwareJob job = FirmwareJob::Update;
    Result result = Result::Confirmed;
    Refusal refusal = Refusal::None;
    // The reason (a lost device), or the refused field's message.
    QString detail = {};

    bool succeeded() const { return result == Result::Confirmed; }
    bool operator==(const FirmwareOutcome &) const = default;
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
    // The payload bytes of the frame last handed over (a repeat sends the same again).
    qint64 lastFrameBytes = 0;

    bool operator==(const TransferProgress &) const = default;
};
