#pragma once

#include "station/batch_plan.h"
#include "station/production_log.h"

#include <QMetaType>
#include <QString>

// Where the work on one port stands, for the live display.
enum class BeaconStep {
    Waiting,           // nothing started yet
    Reading,           // Load: identities and firmware version before
    Updating,          // firmware transfer
    WritingRecord,     // production record
    ReadingDeviceInfo, // device information read back
    WritingIdentities, // own MMSI and motherships, with read-back
    Verifying,         // Load: what the beacon reports now
    RemoveBeacon,      // the beacon just finished is still connected
    ConnectNext,       // waiting for the next beacon
    Finished,          // this port has no more rows
};

QString beaconStepText(BeaconStep step);

struct BeaconProgress {
    BeaconStep step = BeaconStep::Waiting;
    QString serial; // of the row being prepared, or of the row the next beacon is for
    int blocksSent = 0;
    int blocksTotal = 0;
};

// How the preparation of one beacon ended.
struct BeaconResult {
    QString port;
    PlanRow row;
    QString date;      // DDMMYY written into the record (the row's, or the day of the work)
    QString recordCrc; // 8 hexadecimal digits once the record was built
    QString firmwareBefore;
    QString firmwareAfter;
    bool firmwareUpdated = false;
    AttemptOutcome outcome = AttemptOutcome::Aborted;
    QString message;
    // The own MMSI the beacon reported last: a fresh beacon on this port is told apart from this one by it.
    QString lastOwnMmsi;
    qint64 elapsedMs = 0;

    bool done() const { return outcome == AttemptOutcome::Done; }
};

// The log row of a result.
Attempt attemptOf(const BeaconResult &result);

Q_DECLARE_METATYPE(PlanRow)
Q_DECLARE_METATYPE(BeaconProgress)
Q_DECLARE_METATYPE(BeaconResult)
