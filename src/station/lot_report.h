#pragma once

#include "station/checkpoint.h"
#include "station/production_log.h"

#include <QDateTime>
#include <QList>
#include <QString>

// A lot's report for an auditor: one self-contained HTML page (no outside links, no scripts) that prints as it shows.
// The summary (beacons done, failed, set aside after failing; first-pass yield), beacons done per hour as an inline
// SVG chart, failures by reason, one line per unit with its attempts, and each station's checkpoint at the time of
// the report with the command that checks the log against it. Every text from the log is escaped.
struct LotReportInput {
    QList<LogEntry> rows;          // the log's rows of the period, in the log's order
    QList<Checkpoint> checkpoints; // each station's, as the log stands now
    QString period;     // how the rows were chosen, e.g. "2027-01-04T08:00 to 2027-01-04T12:00, station line-1"
    QDateTime madeAt;   // when the report was made (UTC)
    QString logAddress; // the log as the report names it (a file path or an address without password)
};

struct LotSummary {
    int units = 0;     // serials with at least one ended attempt
    int done = 0;      // of those, done
    int failed = 0;    // not done: their last attempt failed
    int firstPass = 0; // done at their first attempt
    double firstPassYield() const { return units > 0 ? double(firstPass) / units : 0; }
};

LotSummary summarizeLot(const QList<LogEntry> &rows);
QString lotReportHtml(const LotReportInput &input);
