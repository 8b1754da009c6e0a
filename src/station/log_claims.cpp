#include "station/production_log.h"

#include "station/log_sql.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace log_sql;

namespace {

// A claim that fails on a holder who is gone by the time it is looked up is tried again this often.
constexpr int kClaimTries = 3;

Claim claimFrom(const LogEntry &row) {
    return Claim{row.seq, row.serial, row.ownMmsi, row.port, row.planLine, row.time, row.message};
}

// The claim or Done row at `query` (station, serial, own MMSI) that keeps a row from being claimed, as the result.
void standsInTheWay(ClaimResult &result, ClaimResult::Status status, QSqlQuery &query, QStringView how) {
    result.status = status;
    result.station = query.value(0).toString();
    result.serial = query.value(1).toString();
    result.ownMmsi = query.value(2).toString();
    result.message = QStringLiteral("%1 by station %2 (serial %3, own MMSI %4)")
                         .arg(how, result.station, result.serial, result.ownMmsi);
    query.finish();
}

} // namespace

bool ProductionLog::savepoint(const char *command) {
    QSqlQuery q(m_db);
    if (!q.exec(QString::fromLatin1(command))) {
        const QString error = q.lastError().text();
        rollback();
        return fail(QStringLiteral("cannot write to the production log"), error);
    }
    return true;
}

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
        if (!take.exec()) {
            const QString error = take.lastError().text();
            take.finish();
            if (!savepoint("ROLLBACK TO SAVEPOINT orvane_claim")) {
                return result;
            }
            // Most likely another claim holds the serial or the own MMSI; the claims table says whose.
            QSqlQuery holder(m_db);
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
            if (!savepoint("RELEASE SAVEPOINT orvane_claim")) {
                return result;
            }
            continue;
        }
        // Looked at after the claim is taken: a station that finishes the same serial at this moment commits its
        // Done before it frees its claim, so one of the two always sees the other.
        QSqlQuery done(m_db);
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
            if (!savepoint("ROLLBACK TO SAVEPOINT orvane_claim") || !savepoint("RELEASE SAVEPOINT orvane_claim")) {
                result.status = ClaimResult::Status::Failed;
            }
            return result;
        }
        done.finish();
        if (!savepoint("RELEASE SAVEPOINT orvane_claim")) {
            return result;
        }
        result.status = ClaimResult::Status::Claimed;
        result.claim = claimFrom(*stored);
        return result;
    }
    rollback();
    result.status = ClaimResult::Status::Failed;
    return result;
}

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

ClaimPass ProductionLog::endAndClaim(const Claim *ending, const Attempt &end, const QList<Attempt> &candidates) {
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
            pass.ended.reset();
            return pass;
        }
        if (status == ClaimResult::Status::Claimed) {
            break;
        }
    }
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

std::optional<EndedAttempt> ProductionLog::endAttempt(const Claim &claim, const Attempt &attempt) {
    if (!beginWrite()) {
        return std::nullopt;
    }
    const auto ended = endInTransaction(claim, attempt);
    if (!ended) {
        return std::nullopt;
    }
    if (ended->alreadyLogged) {
        rollback();
        return ended;
    }
    if (!commit()) {
        return std::nullopt;
    }
    return ended;
}

std::optional<QList<Claim>> ProductionLog::openClaims() {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QList<Claim> claims;
    if (m_version < kClaimsVersion) {
        return claims;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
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
    if (conditions.isEmpty()) {
        return rows;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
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
    for (const DoneIdentity &identity : *identities) {
        done.insert(identity.serial, identity.ownMmsi);
    }
    return done;
}
