#pragma once

#include "station/production_log.h"

#include <QList>
#include <QString>

#include <optional>

// One attempt on the beacon that holds a serial, as the log keeps it: the claim made before the beacon was touched
// and the row that says how the attempt ended, or one row for the whole attempt (logs from before claims).
struct TracedAttempt {
    std::optional<LogEntry> claim;
    std::optional<LogEntry> end; // nothing: the claim is still open (being prepared, or left by a run that ended)
    // The row that says most: the end, else the claim.
    const LogEntry &last() const { return end ? *end : *claim; }
};

// Everything the log holds of one serial, in the order the rows were written.
struct UnitTrace {
    QString serial;
    QList<TracedAttempt> attempts;
    QList<LogEntry> scraps; // the beacon that held the serial was declared destroyed

    enum class State { Unknown, Done, NotDone, Open, Scrapped };
    // Done once an attempt ended done; else scrapped when a scrap follows the last attempt; else open while a claim
    // has no end; else not done. Unknown: the log holds nothing of the serial.
    State state() const;
    const TracedAttempt *doneAttempt() const;
};

// The rows of `rows` (any order, any serials) that belong to `serial`, grouped into attempts.
UnitTrace traceUnit(const QString &serial, const QList<LogEntry> &rows);
