#pragma once

#include "station/batch_plan.h"
#include "station/production_log.h"

#include <QMetaType>
#include <QString>

#include <array>

// Where the work on one port stands, as its preparer reports it.
enum class BeaconStep {
    Looking,           // reading what the beacon holds: own MMSI, firmware, device information
    Reading,           // Load: identities and firmware version (after an update out of the bootloader)
    Updating,          // firmware transfer
    WritingRecord,     // production record
    ReadingDeviceInfo, // device information read back
    WritingIdentities, // own MMSI and motherships, with read-back
    Verifying,         // Load: what the beacon reports now
    BeaconThere,       // waiting for the next beacon: the last one still answers
    PortQuiet,         // waiting for the next beacon: nothing answers on the port
};

QString beaconStepText(BeaconStep step);

struct BeaconProgress {
    BeaconStep step = BeaconStep::Looking;
    QString serial; // of the row being prepared; empty outside a preparation
    int blocksSent = 0;
    int blocksTotal = 0;
};

// What a port found when it looked at the beacon connected to it, before anything is written.
struct BeaconLook {
    enum class State {
        Answers,      // the beacon answered a Load
        InBootloader, // no answer to a Load, but its bootloader answered the bootload command: an interrupted update
        Nothing,      // nothing answered: no beacon, a silent one, or a port that cannot be opened (`problem`)
    };
    State state = State::Nothing;
    QString ownMmsi; // as the beacon reports them; empty when they were not read
    QString firmware;
    std::array<QString, 8> ships;
    QString serial; // of its production record, from the device information; empty when that could not be read
    // As its device information reports them; empty when that could not be read.
    QString bootloader;
    QString hwRevision;
    QString problem;

    bool operator==(const BeaconLook &) const = default;
};

// How the preparation of one beacon ended.
struct BeaconResult {
    QString port;
    PlanRow row;
    QString date; // DDMMYY written into the record (the row's, or the day of the work)
    // 8 hexadecimal digits once the record was built and its sending begun: from then on the beacon may hold the
    // serial (and, after it, the own MMSI).
    QString recordCrc;
    QString firmwareBefore;
    QString firmwareAfter;
    bool firmwareUpdated = false;
    AttemptOutcome outcome = AttemptOutcome::Aborted;
    QString message;
    // What the beacon held before (as looked at), and the own MMSI it reported last.
    QString ownMmsiBefore;
    QString serialBefore;
    QString bootloaderBefore;
    QString hwRevBefore;
    QString shipsBefore; // the eight slots joined by ","; empty when they were not read
    QString lastOwnMmsi;
    // What the beacon reported after the production record (device information) and at the last Load; empty where
    // the attempt ended before.
    QString bootloaderAfter;
    QString hwRevAfter;
    QString ownMmsiAfter;
    QString shipsAfter;
    // How the beacon was last seen: what the wait for the next beacon compares with (one left in its bootloader by a
    // failed update answers no Load, and is not a new beacon for that).
    BeaconLook after;
    // The update file was sent (or its sending begun).
    bool updateSent = false;
    qint64 elapsedMs = 0;

    bool done() const { return outcome == AttemptOutcome::Done; }
};

// The eight mothership slots as the log keeps them: joined by "," (an empty slot is empty).
QString shipSlotsText(const std::array<QString, 8> &ships);

// How a finished beacon's attempt was kept.
enum class KeptIn {
    Log,     // its end row is in the production log
    Journal, // the log could not be written: the outcome is in the station's journal, for the log later
    Nowhere, // neither could be written: the outcome is only on the screen
};

Q_DECLARE_METATYPE(PlanRow)
Q_DECLARE_METATYPE(BeaconProgress)
Q_DECLARE_METATYPE(BeaconLook)
Q_DECLARE_METATYPE(BeaconResult)
