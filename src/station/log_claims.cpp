/*
 * Reserves plan rows for this station, records how their attempts ended and declares beacons
 * scrapped. A claim is a row in the log's chain plus an entry in the claims table, and the end of
 * the attempt adds a row and removes that entry. The functions named InTransaction work inside a
 * write transaction that their caller has begun and must commit; the public ones begin and finish
 * it themselves. Ending one attempt and claiming the next row can share a transaction, so that
 * either both are kept or neither.
 */
#include "station/production_log.h"

#include "station/log_sql.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>

using namespace log_sql;

namespace {

// The rows of attempts that ended without Done after the production record was sent to the beacon (so the beacon may
// hold the serial, and the own MMSI written after it, or the one it was read back to hold), and whose beacon was not
// declared scrapped since.
constexpr const char *kHeldByABeacon =
    "kind IN ('end', 'attempt') AND outcome <> 'done' AND record_crc <> '' AND NOT EXISTS (SELECT 1 FROM "
    "production_log scrapped WHERE scrapped.kind = 'scrap' AND scrapped.serial = production_log.serial AND "
    "scrapped.id > production_log.id)";

// A claim that fails on a holder who is gone by the time it is looked up is tried again this often.
constexpr int kClaimTries = 3;

// The claim's number is the seq of its row, not its database id. The end row refers back to it
// through claimSeq.
Claim claimFrom(const LogEntry &row) {
    return Claim{row.seq, row.serial, row.ownMmsi, row.port, row.planLine, row.time, row.message};
}

// The claim or Done row at `query` (station, serial, own MMSI) that keeps a row from being claimed, as the result.
void standsInTheWay(ClaimResult &result, ClaimResult::Status status, QSqlQuery &query, QStringView how) {
    // The values are copied out before finish(), which closes the result set; the savepoint
    // commands that follow in the caller then run without an open query.
    result.status = status;
    result.station = query.value(0).toString();
    result.serial = query.value(1).toString();
    result.ownMmsi = query.value(2).toString();
    result.message = QStringLiteral("%1 by station %2 (serial %3, own MMSI %4)")
                         .arg(how, result.station, result.serial, result.ownMmsi);
    query.finish();
}

} // namespace

// On failure the whole transaction is rolled back, not just the savepoint. A caller that gets
// false must therefore return without issuing further commands, and anything written earlier in
// the transaction, such as an end, is gone too.
bool ProductionLog::savepoint(const char *command) {
    QSqlQuery q(m_db);
    if (!q.exec(QString::fromLatin1(command))) {
        const QString error = q.lastError().text();
        rollback();
        return fail(QStringLiteral("cannot write to the production log"), error);
    }
    return true;
}

// Needs an open write transaction. When the row is Taken, Done or Held, this try's writes are
// undone and the transaction stays usable for the next candidate; a failure ends the transaction.
// The order is: insert the claim row, take the entry in the claims table, then look for Done rows
// and for beacons that hold the row.
ClaimResult ProductionLog::claimInTransaction(const Attempt &attempt) {
    ClaimResult result;
    const auto failed = [&](const QString &context, const QString &error) {
        rollback();
        fail(context, error);
        result.status = ClaimResult::Status::Failed;
        return result;
    };
    for (int attemptNo = 0; attemptNo < kClaimTries; ++attemptNo) {
        // Whatever this try writes goes again if the row is not this station's: the transaction goes on with the
        // next candidate, or commits what came before (an end).
        if (!savepoint("SAVEPOINT orvane_claim")) {
            return result;
        }
        // The log row goes in first because the claims entry needs the seq and time that the
        // stored row received.
        LogEntry e = entryOf(attempt);
        e.kind = QString::fromLatin1(row_kind::kClaim);
        e.outcome = QString::fromLatin1(kClaimedOutcome);
        const auto stored = insertRow(e);
        if (!stored) {
            return result;
        }
        QSqlQuery take(m_db);
        take.prepare(QStringLiteral("INSERT INTO production_claims (serial, own_mmsi, station, claim_seq, claimed_at) "
                                    "VALUES (?, ?, ?, ?, ?)"));
        for (const QVariant &value : {QVariant(stored->serial), QVariant(stored->ownMmsi), QVariant(stored->station),
                                      QVariant(stored->seq), QVariant(stored->time)}) {
            take.addBindValue(value);
        }
        // A failure here is the normal way to learn that someone else was faster. The decision is
        // left to the insert itself, since a look beforehand could be out of date by the time of
        // the insert.
        if (!take.exec()) {
            const QString error = take.lastError().text();
            take.finish();
            // Takes the claim row just inserted out of the log again, so that a try that lost
            // leaves no row in the station's chain.
            if (!savepoint("ROLLBACK TO SAVEPOINT orvane_claim")) {
                return result;
            }
            // Most likely another claim holds the serial or the own MMSI; the claims table says whose.
            QSqlQuery holder(m_db);
            // Serial and own MMSI may be held by two different claims; the one claimed first is
            // named.
            holder.prepare(QStringLiteral("SELECT station, serial, own_mmsi FROM production_claims "
                                          "WHERE serial = ? OR own_mmsi = ? ORDER BY claimed_at LIMIT 1"));
            holder.addBindValue(e.serial);
            holder.addBindValue(e.ownMmsi);
            if (!holder.exec()) {
                return failed(QStringLiteral("cannot read the production log"), holder.lastError().text());
            }
            if (holder.next()) {
                standsInTheWay(result, ClaimResult::Status::Taken, holder, u"taken");
                savepoint("RELEASE SAVEPOINT orvane_claim");
                return result;
            }
            // The holder ended its claim in between (or the claim failed for another reason): once more.
            fail(QStringLiteral("cannot claim serial %1 in the production log").arg(e.serial), error);
            holder.finish();
            // The next turn sets a savepoint of the same name, so this one is closed first;
            // otherwise they would nest.
            if (!savepoint("RELEASE SAVEPOINT orvane_claim")) {
                return result;
            }
            continue;
        }
        // Looked at after the claim is taken: a station that finishes the same serial at this moment commits its
        // Done before it frees its claim, so one of the two always sees the other.
        QSqlQuery done(m_db);
        // One identity in common is enough. A row with a new serial but the own MMSI of a finished
        // beacon is refused as well.
        done.prepare(QStringLiteral("SELECT station, serial, own_mmsi FROM production_log "
                                    "WHERE outcome = ? AND (serial = ? OR own_mmsi = ?) ORDER BY id LIMIT 1"));
        done.addBindValue(kDone);
        done.addBindValue(e.serial);
        done.addBindValue(e.ownMmsi);
        if (!done.exec()) {
            return failed(QStringLiteral("cannot read the production log"), done.lastError().text());
        }
        if (done.next()) {
            standsInTheWay(result, ClaimResult::Status::Done, done, u"done");
            // ROLLBACK TO undoes the claim row and the claims entry but leaves the savepoint
            // itself in place, so it has to be released too. If either command fails the
            // transaction is already gone, and "done" must not be reported as if the pass could
            // continue.
            if (!savepoint("ROLLBACK TO SAVEPOINT orvane_claim") || !savepoint("RELEASE SAVEPOINT orvane_claim")) {
                result.status = ClaimResult::Status::Failed;
            }
            return result;
        }
        done.finish();
        // A beacon that an ended attempt may have written into holds the row; only that beacon takes it again (its
        // claim names what it holds), until the beacon is declared scrapped.
        const bool beaconHoldsIt = (!attempt.serialBefore.isEmpty() && attempt.serialBefore == e.serial) ||
                                   (!attempt.ownMmsiBefore.isEmpty() && attempt.ownMmsiBefore == e.ownMmsi);
        // Matching either identity is enough: a beacon that received the serial but not yet the
        // own MMSI before its attempt failed can still take its row again. Values that were not
        // read are empty and match nothing.
        if (!beaconHoldsIt) {
            QSqlQuery held(m_db);
            // own_mmsi_after is compared too, because a failed beacon may have reported an own
            // MMSI other than the one planned for it. A new beacon with that MMSI would be a
            // duplicate.
            held.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE (serial = ? OR own_mmsi = ? OR "
                                        "own_mmsi_after = ?) AND %2 ORDER BY id LIMIT 1")
                             .arg(columns(), QLatin1String(kHeldByABeacon)));
            held.addBindValue(e.serial);
            held.addBindValue(e.ownMmsi);
            held.addBindValue(e.ownMmsi);
            if (!held.exec()) {
                return failed(QStringLiteral("cannot read the production log"), held.lastError().text());
            }
            if (held.next()) {
                const LogEntry row = entryFrom(held);
                result.status = ClaimResult::Status::Held;
                result.station = row.station;
                result.serial = row.serial;
                result.ownMmsi = row.ownMmsi;
                result.port = row.port;
                result.message = QStringLiteral("held by the beacon that failed as serial %1 on %2 of station %3")
                                     .arg(row.serial, row.port, row.station);
                held.finish();
                if (!savepoint("ROLLBACK TO SAVEPOINT orvane_claim") || !savepoint("RELEASE SAVEPOINT orvane_claim")) {
                    result.status = ClaimResult::Status::Failed;
                }
                return result;
            }
        }
        // Releasing keeps the claim row and the claims entry as part of the surrounding
        // transaction. They become lasting only when the caller commits, so Claimed is provisional
        // until then.
        if (!savepoint("RELEASE SAVEPOINT orvane_claim")) {
            return result;
        }
        result.status = ClaimResult::Status::Claimed;
        result.claim = claimFrom(*stored);
        return result;
    }
    // All tries met a holder that was gone when looked up. The transaction is given up, along with
    // whatever the caller wrote in it before.
    rollback();
    result.status = ClaimResult::Status::Failed;
    return result;
}

// A pass with a single candidate. Its list of results is empty only if the write transaction could
// not begin; otherwise the last result is the answer for this attempt.
ClaimResult ProductionLog::claim(const Attempt &attempt) {
    const ClaimPass pass = claimFirst({attempt});
    if (pass.results.isEmpty()) {
        return ClaimResult{};
    }
    return pass.results.last();
}

ClaimPass ProductionLog::claimFirst(const QList<Attempt> &candidates) {
    return endAndClaim(nullptr, Attempt{}, candidates);
}

// Without an observer this costs nothing extra. With one, the time measured covers the whole
// transaction, including the wait to begin it and the commit, and is reported for failed passes
// too.
ClaimPass ProductionLog::endAndClaim(const Claim *ending, const Attempt &end, const QList<Attempt> &candidates) {
    if (!m_writeCostObserver)
        return endAndClaimUnobserved(ending, end, candidates);
    QElapsedTimer clock;
    clock.start();
    ClaimPass pass = endAndClaimUnobserved(ending, end, candidates);
    // The cost is booked to the port whose attempt ends or, when nothing ends, to the port of the
    // first candidate. An empty candidate list gives a default Attempt here.
    WriteCost cost{ending ? end.port : candidates.value(0).port, clock.nsecsElapsed(), 0};
    // Each comparison adds 0 or 1: results of Taken, Done, Claimed give 2. Rows that are Held are
    // not counted.
    for (const ClaimResult &result : pass.results)
        cost.passedOver += result.status == ClaimResult::Status::Taken || result.status == ClaimResult::Status::Done;
    m_writeCostObserver(cost);
    return pass;
}

// Ends `ending`, if given, and then tries the candidates in order until one is claimed. If none
// can be claimed the end is still committed. `committed` is set only at the very last step, so the
// other fields count as kept only when it is true.
ClaimPass ProductionLog::endAndClaimUnobserved(const Claim *ending, const Attempt &end,
                                               const QList<Attempt> &candidates) {
    ClaimPass pass;
    if (!beginWrite()) {
        return pass;
    }
    if (ending) {
        pass.ended = endInTransaction(*ending, end);
        if (!pass.ended) {
            return pass;
        }
    }
    for (const Attempt &candidate : candidates) {
        pass.results.append(claimInTransaction(candidate));
        const ClaimResult::Status status = pass.results.last().status;
        if (status == ClaimResult::Status::Failed) {
            // The failed claim rolled back the whole transaction, and the end written before it
            // went with it. Leaving `ended` set would tell the caller that the outcome is in the
            // log.
            pass.ended.reset();
            return pass;
        }
        if (status == ClaimResult::Status::Claimed) {
            // At most one row is claimed per pass; later candidates are not looked at and have no
            // entry in the results.
            break;
        }
    }
    // Nothing was kept if the commit fails, so even a result of Claimed is turned into Failed.
    // Otherwise a beacon might be prepared for a row that this station does not hold.
    if (!commit()) {
        pass.ended.reset();
        for (ClaimResult &result : pass.results) {
            result.status = ClaimResult::Status::Failed;
        }
        return pass;
    }
    pass.committed = true;
    return pass;
}

// Three answers are possible: nothing when the query fails, an entry with id 0 when there is no
// such row, or the row itself. Should several rows share the number, the one stored first is
// taken.
std::optional<LogEntry> ProductionLog::rowAt(const QString &station, qint64 seq) {
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE station = ? AND seq = ? ORDER BY id").arg(columns()));
    q.addBindValue(storable(station));
    q.addBindValue(seq);
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    return q.next() ? entryFrom(q) : LogEntry{};
}

// Answers in the same three ways as rowAt(), for the end row that refers to a claim of this
// station.
std::optional<LogEntry> ProductionLog::endOf(qint64 claimSeq) {
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE station = ? AND kind = ? AND claim_seq = ? "
                             "ORDER BY id")
                  .arg(columns()));
    q.addBindValue(storable(m_station));
    q.addBindValue(QString::fromLatin1(row_kind::kEnd));
    q.addBindValue(claimSeq);
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    return q.next() ? entryFrom(q) : LogEntry{};
}

// Writes the end of a claim into the caller's open transaction. Refusals and failed reads roll
// that transaction back; on success it stays open, and nothing is kept until the caller commits.
std::optional<EndedAttempt> ProductionLog::endInTransaction(const Claim &claim, const Attempt &attempt) {
    const auto refuse = [this](const QString &why) -> std::optional<EndedAttempt> {
        rollback();
        fail(QStringLiteral("cannot end the attempt"), why);
        return std::nullopt;
    };
    const auto claimRow = rowAt(m_station, claim.seq);
    if (!claimRow) {
        rollback();
        return std::nullopt;
    }
    if (claimRow->id == 0 || claimRow->kind != QLatin1String(row_kind::kClaim)) {
        return refuse(QStringLiteral("row %1 of station %2 is not a claim").arg(claim.seq).arg(m_station));
    }
    const QString outcome = attemptOutcomeText(attempt.outcome);
    const auto ended = endOf(claim.seq);
    if (!ended) {
        rollback();
        return std::nullopt;
    }
    // Ending a claim twice with the same outcome is allowed and returns the stored row, marked as
    // already logged. This lets a caller repeat an end when it does not know whether the first one
    // arrived. A different outcome is refused, so an end once logged stands.
    if (ended->id != 0) {
        if (ended->outcome != outcome) {
            return refuse(QStringLiteral("the claim of serial %1 (row %2) has ended already, as %3")
                              .arg(claimRow->serial)
                              .arg(claim.seq)
                              .arg(ended->outcome));
        }
        return EndedAttempt{*ended, true};
    }
    LogEntry e = entryOf(attempt);
    // An identity left empty in the attempt is filled in from the claim, and one that is given
    // must equal it. A claim of serial 7 ended with serial 8 is refused, and so the end cannot be
    // booked to another beacon.
    for (auto [field, claimed, name] :
         {std::tuple{&e.serial, claimRow->serial, "serial"}, std::tuple{&e.ownMmsi, claimRow->ownMmsi, "own MMSI"}}) {
        if (field->isEmpty()) {
            *field = claimed;
        } else if (*field != claimed) {
            return refuse(QStringLiteral("the attempt names the %1 %2, its claim (row %3) %4")
                              .arg(QLatin1String(name), *field)
                              .arg(claim.seq)
                              .arg(claimed));
        }
    }
    e.kind = QString::fromLatin1(row_kind::kEnd);
    e.claimSeq = claim.seq;
    const auto stored = insertRow(e);
    if (!stored) {
        return std::nullopt;
    }
    QSqlQuery release(m_db);
    // The entry goes in the same transaction as the end row. If it stayed, serial and own MMSI
    // would remain Taken for all stations. Deleting nothing, because the entry is already gone, is
    // not an error.
    release.prepare(QStringLiteral("DELETE FROM production_claims WHERE station = ? AND claim_seq = ?"));
    release.addBindValue(e.station);
    release.addBindValue(claim.seq);
    if (!release.exec()) {
        const QString error = release.lastError().text();
        rollback();
        fail(QStringLiteral("cannot write to the production log"), error);
        return std::nullopt;
    }
    return EndedAttempt{*stored, false};
}

// Ends a claim without taking a new one. The observer is told the time whether or not the end was
// kept, with no rows passed over.
std::optional<EndedAttempt> ProductionLog::endAttempt(const Claim &claim, const Attempt &attempt) {
    if (!m_writeCostObserver)
        return endAttemptUnobserved(claim, attempt);
    QElapsedTimer clock;
    clock.start();
    auto ended = endAttemptUnobserved(claim, attempt);
    m_writeCostObserver(WriteCost{attempt.port, clock.nsecsElapsed(), 0});
    return ended;
}

std::optional<EndedAttempt> ProductionLog::endAttemptUnobserved(const Claim &claim, const Attempt &attempt) {
    if (!beginWrite()) {
        return std::nullopt;
    }
    const auto ended = endInTransaction(claim, attempt);
    if (!ended) {
        return std::nullopt;
    }
    // No new row was written in this case, so the transaction is dropped instead of committed and
    // the stored end is returned as a success.
    if (ended->alreadyLogged) {
        rollback();
        return ended;
    }
    if (!commit()) {
        return std::nullopt;
    }
    return ended;
}

// Claims of this station that have no end row, oldest first: attempts cut short, for example by a
// killed run.
std::optional<QList<Claim>> ProductionLog::openClaims() {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QList<Claim> claims;
    // A log from before claims existed cannot hold an open one, so the answer is an empty list and
    // not an error.
    if (m_version < kClaimsVersion) {
        return claims;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // Judged by the log rows alone. A claim whose entry in the claims table has disappeared is
    // still found.
    q.prepare(QStringLiteral("SELECT %1 FROM production_log c WHERE c.station = ? AND c.kind = ? AND NOT EXISTS "
                             "(SELECT 1 FROM production_log e WHERE e.station = c.station AND e.kind = ? "
                             "AND e.claim_seq = c.seq) ORDER BY c.seq")
                  .arg(columns()));
    q.addBindValue(storable(m_station));
    q.addBindValue(QString::fromLatin1(row_kind::kClaim));
    q.addBindValue(QString::fromLatin1(row_kind::kEnd));
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    while (q.next()) {
        claims.append(claimFrom(entryFrom(q)));
    }
    return claims;
}

std::optional<QList<LogEntry>> ProductionLog::rowsNaming(const QString &serial, const QString &ownMmsi) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    // An identity that was not read (empty) matches nothing.
    QStringList conditions;
    if (!serial.isEmpty()) {
        conditions.append(QStringLiteral("serial = ?"));
    }
    if (!ownMmsi.isEmpty()) {
        conditions.append(QStringLiteral("own_mmsi = ?"));
    }
    QList<LogEntry> rows;
    // With both identities empty there would be no condition to put after WHERE, and no row could
    // match anyway.
    if (conditions.isEmpty()) {
        return rows;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // Only fixed texts are joined into the statement and the values are bound. The binding below
    // must follow the order of the conditions: serial first, then own MMSI.
    q.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE %2 ORDER BY station, seq, id")
                  .arg(columns(), conditions.join(QStringLiteral(" OR "))));
    if (!serial.isEmpty()) {
        q.addBindValue(storable(serial));
    }
    if (!ownMmsi.isEmpty()) {
        q.addBindValue(storable(ownMmsi));
    }
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    while (q.next()) {
        rows.append(entryFrom(q));
    }
    return rows;
}

// Done rows of all stations, in the order in which they were stored.
std::optional<QList<DoneIdentity>> ProductionLog::doneIdentities() {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT serial, own_mmsi, station FROM production_log WHERE outcome = ? ORDER BY id"));
    q.addBindValue(kDone);
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    QList<DoneIdentity> done;
    while (q.next()) {
        done.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
    }
    return done;
}

std::optional<QHash<QString, QString>> ProductionLog::doneSerials() {
    const auto identities = doneIdentities();
    if (!identities) {
        return std::nullopt;
    }
    QHash<QString, QString> done;
    // insert() replaces an earlier value, so if a serial is done more than once, the own MMSI of
    // the row stored last remains.
    for (const DoneIdentity &identity : *identities) {
        done.insert(identity.serial, identity.ownMmsi);
    }
    return done;
}

// Declares the beacon that holds a serial scrapped, which frees its row for another beacon. The
// checks and both possible writes share one transaction. The serial must not be done, must not be
// claimed by another station, and must be held either by an open claim of this station or by a
// failed attempt of any station.
ScrapResult ProductionLog::scrap(const QString &serial, const QString &reason, const QString &operatorName) {
    ScrapResult result;
    if (serial.isEmpty() || reason.trimmed().isEmpty()) {
        result.status = ScrapResult::Status::Refused;
        result.message = QStringLiteral("a scrap names the serial and the reason");
        return result;
    }
    if (!beginWrite()) {
        result.message = m_error;
        return result;
    }
    // A failed read also goes through fail(), and the result repeats the error kept there. A
    // refusal, below, only fills the result, because the log itself worked.
    const auto failed = [&](const QString &error) {
        rollback();
        fail(QStringLiteral("cannot read the production log"), error);
        result.status = ScrapResult::Status::Failed;
        result.message = m_error;
        return result;
    };
    const auto refused = [&](const QString &why) {
        rollback();
        result.status = ScrapResult::Status::Refused;
        result.message = why;
        return result;
    };
    QSqlQuery done(m_db);
    done.prepare(QStringLiteral("SELECT station FROM production_log WHERE outcome = ? AND serial = ? LIMIT 1"));
    done.addBindValue(kDone);
    done.addBindValue(serial);
    if (!done.exec()) {
        return failed(done.lastError().text());
    }
    // A finished beacon is never scrapped here, even if earlier attempts with the same serial
    // failed.
    if (done.next()) {
        return refused(QStringLiteral("serial %1 is done (by station %2): its beacon is a finished one")
                           .arg(serial, done.value(0).toString()));
    }
    done.finish();
    // An attempt of this station left open (a run that was killed, an outcome that could not be kept) ends here; one
    // of another station is that station's to end.
    std::optional<Claim> open;
    QSqlQuery claim(m_db);
    claim.prepare(QStringLiteral("SELECT station, claim_seq FROM production_claims WHERE serial = ?"));
    claim.addBindValue(serial);
    if (!claim.exec()) {
        return failed(claim.lastError().text());
    }
    if (claim.next()) {
        const QString holder = claim.value(0).toString();
        claim.finish();
        if (holder != m_station) {
            return refused(
                QStringLiteral("serial %1 is claimed by station %2: declare it scrapped there").arg(serial, holder));
        }
    }
    claim.finish();
    // This station's claim without an end (also one whose entry in the claims table is gone).
    QSqlQuery mine(m_db);
    // The newest claim comes first, should several be open for the serial. The claims table was
    // asked only about other stations; what this station has open is read from its log rows.
    mine.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE station = ? AND kind = 'claim' AND serial = ? "
                                "AND NOT EXISTS (SELECT 1 FROM production_log ended WHERE ended.station = "
                                "production_log.station AND ended.kind = 'end' AND ended.claim_seq = "
                                "production_log.seq) ORDER BY seq DESC LIMIT 1")
                     .arg(columns()));
    mine.addBindValue(m_station);
    mine.addBindValue(serial);
    if (!mine.exec()) {
        return failed(mine.lastError().text());
    }
    if (mine.next()) {
        open = claimFrom(entryFrom(mine));
    }
    mine.finish();
    LogEntry held;
    // An open claim takes precedence over an older failed attempt, since it has to be ended in any
    // case. Its identities are copied from the claim, so endInTransaction() finds them equal.
    if (open) {
        held.serial = open->serial;
        held.ownMmsi = open->ownMmsi;
        held.port = open->port;
        held.planLine = open->planLine;
    } else {
        QSqlQuery q(m_db);
        // Uses the same condition that makes claimInTransaction() answer Held, here by serial only
        // and with the latest attempt first. If it finds nothing, no row is being held back and a
        // scrap would have no effect.
        q.prepare(QStringLiteral("SELECT %1 FROM production_log WHERE serial = ? AND %2 ORDER BY id DESC LIMIT 1")
                      .arg(columns(), QLatin1String(kHeldByABeacon)));
        q.addBindValue(serial);
        if (!q.exec()) {
            return failed(q.lastError().text());
        }
        if (!q.next()) {
            return refused(QStringLiteral("no beacon holds serial %1 as far as the production log knows: nothing to "
                                          "declare scrapped")
                               .arg(serial));
        }
        held = entryFrom(q);
    }
    Attempt scrapped;
    scrapped.time = QDateTime::currentDateTimeUtc();
    scrapped.port = held.port;
    scrapped.planLine = held.planLine;
    scrapped.serial = held.serial;
    scrapped.ownMmsi = held.ownMmsi;
    scrapped.operatorName = operatorName;
    scrapped.message = reason;
    // The end is written before the scrap row, which therefore gets the later place in the chain.
    // Ending the claim also removes its entry from the claims table; without that the serial would
    // stay Taken in spite of the scrap.
    if (open) {
        Attempt end = scrapped;
        end.outcome = AttemptOutcome::Aborted;
        end.message = QStringLiteral("declared scrapped: %1").arg(reason);
        if (!endInTransaction(*open, end)) {
            result.message = m_error;
            return result;
        }
    }
    LogEntry row = entryOf(scrapped);
    row.kind = QString::fromLatin1(row_kind::kScrap);
    row.outcome = QString::fromLatin1(kScrappedOutcome);
    // Links the scrap to the claim it closed, or holds 0 when the attempt had ended earlier.
    row.claimSeq = open ? open->seq : 0;
    const auto stored = insertRow(row);
    // The end and the scrap row are kept together or not at all: if the commit fails, the claim is
    // still open and the scrap can be declared again.
    if (!stored || !commit()) {
        result.message = m_error;
        return result;
    }
    result.status = ScrapResult::Status::Scrapped;
    result.row = *stored;
    return result;
}
