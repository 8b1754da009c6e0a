#pragma once

#include <QString>

// What the firmware-update logic does with a received line.
enum class ReplyMode {
    Update,          // firmware update; also the mode when the window is created
    AwaitDeviceInfo, // waiting for the device information: other lines are dropped unlogged
    ConfigWrite,     // writing the production record
    Ignore,          // nothing expected: lines are dropped unlogged
};

// The steps of the bootloader exchange. A firmware update runs from SendReset to EndTransfer, a production-record
// write from ConfigSendReset to ConfigFinished. Each "Initialized" from the beacon moves the machine to the step
// after the one it is at, whatever that is (see stepAfter), so the steps keep their order here.
enum class BootloaderStep {
    Idle,
    SendReset,
    SendBootload,
    AwaitInitialized,
    SendFirstPiece,
    // A second "Initialized" before the first piece went out: nothing acts here, the beacon must start again.
    InitializedTwice,
    AwaitReply,
    SendNextBlock,
    ResendBlock,
    EndTransfer,
    // Reached only through an "Initialized" at EndTransfer: nothing acts, "Restarting" no longer counts.
    AfterEnd,
    ConfigSendReset,
    ConfigSendBootload,
    ConfigAwaitInitialized,
    ConfigSendRecord,
    ConfigFinish,
    // The record write has ended (or an "Initialized" came after it): the port stays open, nothing acts.
    ConfigFinished,
};

// What moves the bootloader exchange from one step to another.
enum class StepEvent {
    UpdateStarted,      // an update, or the question whether the bootloader listens, begins with the reset
    RecordWriteStarted, // a production-record write begins with the reset
    ResetSent,
    BootloadSent,
    Initialized,      // the beacon's "Initialized"
    FrameSent,        // the first piece or a data block went out: the beacon's reply is awaited
    NextAsked,        // "Next": a new block goes out
    RepeatAsked,      // "Repeat": the same frame goes out again
    TransferSettled,  // the update's outcome is known: the port closes at the next tick
    RecordSent,       // the production record went out
    RecordWriteEnded, // the record write has ended
    Stopped,          // the exchange ends: stopped, a file refused, or the bootloader found listening
};

// The beacon's device information: fields 3 to 8 of its "BOO,DEV" line, each with the beacon's prefix still on.
struct DeviceInfo {
    QString partNo;
    QString hwRev;
    QString blVer;
    QString swVer;
    QString date;
    QString serial;

    bool operator==(const DeviceInfo &) const = default;
};
