/*
 * Compares the log with checkpoints kept outside it, and makes new checkpoints from the current
 * heads. checkpointBreak() holds the rules and touches no database; verify() feeds it from rows
 * already read, checkCheckpoints() from a few queries per checkpoint, so both reach the same
 * verdict. checkpoints() goes the other way: it reads each station's last row, joins it with the
 * station's key and keeps only lines that can be parsed again.
 */
#include "station/production_log.h"

#include "station/log_sql.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace log_sql;

// Returns the first mismatch, from the broadest to the narrowest: another key, no rows at all, too
// few rows, no row at the checkpoint's number, another hash there. Rows beyond the checkpoint are
// no break, since a log is expected to grow.
std::optional<ChainBreak> log_sql::checkpointBreak(const Checkpoint &checkpoint, qint64 lastSeq,
                                                   const QList<LogEntry> &rowsAtSeq, const QString &publicKey) {
    const QString &station = checkpoint.station;
    // An unsigned checkpoint names no key, so there is nothing to compare and the rows alone
    // decide.
    if (checkpoint.isSigned() && publicKey != checkpoint.publicKey) {
        return ChainBreak{station, checkpoint.rows, 0, ChainBreakKind::KeyChanged,
                          publicKey.isEmpty()
                              ? QStringLiteral("the log holds no public key for the station; its checkpoint names "
                                               "%1")
                                    .arg(checkpoint.publicKey)
                              : QStringLiteral("the station's public key in the log (%1) is not the key of its "
                                               "checkpoint (%2): the station was replaced in the database")
                                    .arg(publicKey, checkpoint.publicKey)};
    }
    if (lastSeq == 0) {
        return ChainBreak{station, 1, 0, ChainBreakKind::Truncated,
                          QStringLiteral("the log holds no rows of the station; its checkpoint names %1: the rows "
                                         "were removed")
                              .arg(checkpoint.rows)};
    }
    // A checkpoint of 12 rows against a log that ends at row 9 gives "rows 10 to 12 are gone", and
    // the break stands at row 10.
    if (lastSeq < checkpoint.rows) {
        return ChainBreak{station, lastSeq + 1, 0, ChainBreakKind::Truncated,
                          QStringLiteral("rows %1 to %2 are gone: the checkpoint names %2 rows, the log ends at row %3")
                              .arg(lastSeq + 1)
                              .arg(checkpoint.rows)
                              .arg(lastSeq)};
    }
    // The log reaches at least as far as the checkpoint here, so an absent row is a hole in the
    // history and not a cut at its end.
    if (rowsAtSeq.isEmpty()) {
        return ChainBreak{station, checkpoint.rows, 0, ChainBreakKind::Rewritten,
                          QStringLiteral("row %1, the head of the checkpoint, is not in the log: the history was "
                                         "rewritten")
                              .arg(checkpoint.rows)};
    }
    // Where several rows share the number, a single one with another hash is enough for a break; a
    // matching row beside it does not excuse it.
    for (const LogEntry &row : rowsAtSeq) {
        if (row.hash != checkpoint.headHash) {
            return ChainBreak{station, checkpoint.rows, row.id, ChainBreakKind::Rewritten,
                              QStringLiteral("row %1 is not the row of the checkpoint (its hash is %2, the "
                                             "checkpoint's %3): the history was rewritten")
                                  .arg(checkpoint.rows)
                                  .arg(row.hash, checkpoint.headHash)};
        }
    }
    return std::nullopt;
}

// Key and signature go in together or not at all, because isSigned() looks at the key alone. A key
// without a signature would make an unsigned head pass for a signed one.
Checkpoint StationChain::checkpoint() const {
    Checkpoint c;
    c.station = station;
    c.rows = rows;
    c.headHash = headHash;
    if (!publicKey.isEmpty() && !headSignature.isEmpty()) {
        c.publicKey = publicKey;
        c.signature = headSignature;
    }
    return c;
}

// Checks only the rows that the checkpoints name, without walking the chains; changes in other
// rows are for verify() to find. One failed query gives up the whole check, so a partial list of
// breaks is never returned as the answer.
std::optional<QList<ChainBreak>> ProductionLog::checkCheckpoints(const QList<Checkpoint> &checkpoints) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QList<ChainBreak> breaks;
    for (const Checkpoint &checkpoint : checkpoints) {
        QSqlQuery last(m_db);
        last.prepare(QStringLiteral("SELECT max(seq) FROM production_log WHERE station = ?"));
        last.addBindValue(checkpoint.station);
        if (!last.exec() || !last.next()) {
            fail(QStringLiteral("cannot read the production log"), last.lastError().text());
            return std::nullopt;
        }
        // max() over no rows still returns one row, holding NULL. That becomes 0, which
        // checkpointBreak() reads as a station without rows.
        const qint64 lastSeq = last.value(0).isNull() ? 0 : last.value(0).toLongLong();
        QSqlQuery at(m_db);
        at.prepare(
            QStringLiteral("SELECT %1 FROM production_log WHERE station = ? AND seq = ? ORDER BY id").arg(columns()));
        at.addBindValue(checkpoint.station);
        at.addBindValue(checkpoint.rows);
        if (!at.exec()) {
            fail(QStringLiteral("cannot read the production log"), at.lastError().text());
            return std::nullopt;
        }
        QList<LogEntry> atSeq;
        while (at.next()) {
            atSeq.append(entryFrom(at));
        }
        const auto key = publicKeyOf(checkpoint.station);
        if (!key) {
            return std::nullopt;
        }
        if (const auto broken = checkpointBreak(checkpoint, lastSeq, atSeq, *key)) {
            breaks.append(*broken);
        }
    }
    return breaks;
}

std::optional<QList<Checkpoint>> ProductionLog::checkpoints(QStringList *skipped) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    const auto records = stations();
    if (!records) {
        return std::nullopt;
    }
    QHash<QString, QString> keys;
    for (const StationRecord &record : *records) {
        keys.insert(record.station, record.publicKey);
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // The subquery picks the highest seq per station. Ordering by station and then id puts rows
    // that share this seq next to each other for the loop below.
    if (!q.exec(QStringLiteral("SELECT %1 FROM production_log p WHERE p.seq = "
                               "(SELECT max(seq) FROM production_log h WHERE h.station = p.station) "
                               "ORDER BY p.station, p.id")
                    .arg(columns()))) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    QList<Checkpoint> list;
    while (q.next()) {
        const LogEntry head = entryFrom(q);
        StationChain chain{head.station, head.seq, head.hash, keys.value(head.station),
                           head.rowFormat >= 2 ? head.signature : QString()};
        // Two rows with the same highest seq must not give the station two lines: the one stored
        // later, with the larger id, replaces the earlier.
        if (!list.isEmpty() && list.last().station == head.station) {
            list.last() = chain.checkpoint();
        } else {
            list.append(chain.checkpoint());
        }
    }
    // A station whose row or key in the log is malformed (another login may have written it) gets no line: one that
    // cannot be read back would make every later start of this station fail on its remembered checkpoints.
    QList<Checkpoint> wellFormed;
    for (const Checkpoint &checkpoint : list) {
        QString why;
        // The test is a round trip: the line is written out and parsed as a later reader would do
        // it. The reasons for dropped stations reach the caller only if `skipped` was given.
        if (Checkpoint::parse(checkpoint.line(), &why)) {
            wellFormed.append(checkpoint);
        } else if (skipped) {
            skipped->append(QStringLiteral("station %1 has no checkpoint: %2").arg(checkpoint.station, why));
        }
    }
    return wellFormed;
}
