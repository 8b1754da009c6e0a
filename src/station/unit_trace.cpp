/*
 * Rebuilds one serial's history from log rows and derives its state. traceUnit() filters and sorts
 * the rows, then pairs ends with claims; state() works on the resulting lists alone and relies on
 * their order.
 */
#include "station/unit_trace.h"

#include <algorithm>

namespace {

bool isKind(const LogEntry &row, const char *kind) {
    return row.kind == QLatin1String(kind);
}

} // namespace

UnitTrace traceUnit(const QString &serial, const QList<LogEntry> &rows) {
    QList<LogEntry> own;
    for (const LogEntry &row : rows)
        if (row.serial == serial)
            own.append(row);
    // Pairing looks only at claims already appended, so a claim must come before its end; state()
    // also needs the newest entries last.
    std::stable_sort(own.begin(), own.end(), [](const LogEntry &a, const LogEntry &b) { return a.id < b.id; });

    UnitTrace trace;
    trace.serial = serial;
    for (const LogEntry &row : own) {
        if (isKind(row, row_kind::kScrap)) {
            trace.scraps.append(row);
        } else if (isKind(row, row_kind::kClaim)) {
            trace.attempts.append(TracedAttempt{row, std::nullopt});
        } else if (isKind(row, row_kind::kEnd)) {
            // The sequence number is matched together with the station. An attempt that has its
            // end is passed over, so a second end for the same claim becomes an attempt of its
            // own.
            const auto claim = std::find_if(trace.attempts.begin(), trace.attempts.end(), [&row](const auto &attempt) {
                return attempt.claim && !attempt.end && attempt.claim->station == row.station &&
                       attempt.claim->seq == row.claimSeq;
            });
            if (claim != trace.attempts.end())
                claim->end = row;
            else
                trace.attempts.append(TracedAttempt{std::nullopt, row}); // its claim is outside the rows given
        } else {
            trace.attempts.append(TracedAttempt{std::nullopt, row});
        }
    }
    return trace;
}

// The pointer leads into `attempts` and holds only while that list is unchanged.
const TracedAttempt *UnitTrace::doneAttempt() const {
    for (const TracedAttempt &attempt : attempts)
        if (attempt.end && attempt.end->outcome == attemptOutcomeText(AttemptOutcome::Done))
            return &attempt;
    return nullptr;
}

UnitTrace::State UnitTrace::state() const {
    if (attempts.isEmpty() && scraps.isEmpty())
        return State::Unknown;
    if (doneAttempt())
        return State::Done;
    // With claim 4 ended by row 7, scrap 9 gives Scrapped; a later claim 12 outranks the scrap and
    // gives Open.
    const qint64 lastAttempt = attempts.isEmpty() ? 0 : attempts.last().last().id;
    if (!scraps.isEmpty() && scraps.last().id > lastAttempt)
        return State::Scrapped;
    if (std::any_of(attempts.begin(), attempts.end(), [](const TracedAttempt &attempt) { return !attempt.end; }))
        return State::Open;
    return State::NotDone;
}
