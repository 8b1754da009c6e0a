/*
 * Recomputes and judges the hash chain of each station in the production log. verify() reads the
 * rows and the station keys, cuts the rows into one chain per station and hands each chain to
 * firstBreak(), which walks it from row 1 and stops at the first row that does not hold. The heads
 * found on the way go into the report, and checkpoints kept outside the database are then compared
 * with the same chains. A break is a finding inside the report; an empty return means that the log
 * could not be read.
 */
#include "station/production_log.h"

#include "station/log_sql.h"
#include "station/station_key.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>

using namespace log_sql;

namespace {

// The signature covers the row's stored hash, not its fields. It therefore proves something about
// the fields only once the hash has been recomputed from them, which firstBreak() does first.
bool signatureFits(const LogEntry &row, const QByteArray &publicKey) {
    return StationKey::verify(rowSignatureMessage(row.hash), QByteArray::fromHex(row.signature.toLatin1()), publicKey);
}

// The first break in one station's rows, which come ordered by seq; `publicKey` is the station's key in the log
// (empty: none).
std::optional<ChainBreak> firstBreak(const QList<LogEntry> &rows, const QByteArray &publicKey,
                                     const QString &registeredAt) {
    // What the next row must look like: row 1 has to carry the fixed starting hash as its previous
    // one. Both values move on only after a row has passed all its checks.
    qint64 expectedSeq = 1;
    QString expectedPrev = QString::fromLatin1(ProductionLog::kGenesisHash);
    bool signedBefore = false;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const LogEntry &row = rows[i];
        auto found = [&](ChainBreakKind kind, qint64 seq, const QString &reason) {
            return ChainBreak{row.station, seq, row.id, kind, reason};
        };
        // With rows 1, 2, 2 the second row 2 meets an expected number of 3 and ends up here. Gaps
        // in the other direction are left for later, after the row itself has been checked.
        if (row.seq < expectedSeq) {
            return found(ChainBreakKind::Inserted, row.seq,
                         QStringLiteral("row %1 appears twice: one of them was inserted afterwards").arg(row.seq));
        }
        // Appends of one station are serialised, so its ids grow with its seq. A row stored after the row that
        // follows it, where that row links to it or past it to its predecessor, was put in between afterwards.
        // (Without such a link the next row is the stranger, and its own checks name it.)
        const LogEntry *next = i + 1 < rows.size() ? &rows[i + 1] : nullptr;
        // For example, row 5 has id 90 and row 6 has id 41. If row 6 links to row 5, or still
        // links to row 4, row 5 is the one reported.
        if (next && next->id < row.id && (next->prevHash == row.hash || next->prevHash == expectedPrev)) {
            return found(ChainBreakKind::Inserted, row.seq,
                         QStringLiteral("row %1 was inserted afterwards: it was stored after row %2")
                             .arg(row.seq)
                             .arg(next->seq));
        }
        // Tested ahead of the hash, so that a row with an unknown form is reported for its form
        // and not as a mismatch of its fields.
        if (row.rowFormat < 1 || row.rowFormat > 3) {
            return found(ChainBreakKind::Changed, row.seq,
                         QStringLiteral("row %1 was changed: its form (%2) is not one this program writes")
                             .arg(row.seq)
                             .arg(row.rowFormat));
        }
        if (ProductionLog::entryHash(row) != row.hash || log_row::holdsUnsignedValues(row)) {
            return found(ChainBreakKind::Changed, row.seq,
                         QStringLiteral("row %1 was changed: its fields do not match its hash").arg(row.seq));
        }
        // Rows of the old form come from before the station had a key in the log, and are whole attempts: a signed
        // history rewritten in the old form, hashes recomputed, shows here.
        if (row.rowFormat == 1 && (row.kind != QLatin1String(row_kind::kAttempt) || row.claimSeq != 0)) {
            return found(ChainBreakKind::Forged, row.seq,
                         QStringLiteral("row %1 is of the old unsigned form, but of a kind (%2) that form never had: "
                                        "it was forged")
                             .arg(row.seq)
                             .arg(row.kind));
        }
        // Both times are compared as text, which gives the right order only while they are written
        // in the same sortable format. A time equal to the registration already counts as after
        // it. Without a registration time this check is skipped and the next one still applies.
        if (row.rowFormat == 1 && !registeredAt.isEmpty() && row.time >= registeredAt) {
            return found(ChainBreakKind::Forged, row.seq,
                         QStringLiteral("row %1 is of the old unsigned form, but from after the station's key went "
                                        "into the log (%2): it was forged")
                             .arg(row.seq)
                             .arg(registeredAt));
        }
        // Signing is a one-way step within a chain: once a row of form 2 or 3 has passed, a later
        // row of form 1 is refused whatever its time says.
        if (row.rowFormat == 1 && signedBefore) {
            return found(ChainBreakKind::Forged, row.seq,
                         QStringLiteral("row %1 is unsigned, after signed rows: it was forged").arg(row.seq));
        }
        if (row.rowFormat >= 2) {
            if (publicKey.isEmpty()) {
                return found(
                    ChainBreakKind::Forged, row.seq,
                    QStringLiteral("row %1 is signed, but the log holds no public key of its station").arg(row.seq));
            }
            if (!signatureFits(row, publicKey)) {
                return found(ChainBreakKind::Forged, row.seq,
                             QStringLiteral("row %1 does not carry the station's signature: it was forged, or "
                                            "changed and rehashed")
                                 .arg(row.seq));
            }
            signedBefore = true;
        }
        // The gap is reported only after the row behind it has proved its own hash and signature.
        // If row 6 follows row 3, the break names row 4, the first absent number, together with
        // the id of row 6.
        if (row.seq > expectedSeq) {
            return found(
                ChainBreakKind::Missing, expectedSeq,
                QStringLiteral("row %1 is missing: it was removed from before row %2").arg(expectedSeq).arg(row.seq));
        }
        // From here on the number is exactly the expected one, so only the link is left to check.
        // It catches a predecessor whose fields and hash were both replaced consistently.
        if (row.prevHash != expectedPrev) {
            return found(ChainBreakKind::Unlinked, row.seq,
                         row.seq == 1
                             ? QStringLiteral("row 1 does not start the chain: its previous hash is not the "
                                              "starting value")
                             : QStringLiteral("row %1 does not follow row %2: row %2 was changed and rehashed, "
                                              "or rows around it were removed or inserted")
                                   .arg(row.seq)
                                   .arg(row.seq - 1));
        }
        expectedSeq = row.seq + 1;
        expectedPrev = row.hash;
    }
    return std::nullopt;
}

} // namespace

// The result is lower-case hexadecimal, 64 digits, and firstBreak() compares it as text with the
// stored hash, so the case of the digits matters.
QString ProductionLog::entryHash(const LogEntry &e) {
    return QString::fromLatin1(QCryptographicHash::hash(log_row::signedBytes(e), QCryptographicHash::Sha256).toHex());
}

std::optional<VerifyReport> ProductionLog::verify(const QList<Checkpoint> &checkpoints) {
    const auto rows = list();
    if (!rows) {
        return std::nullopt;
    }
    const auto records = stations();
    if (!records) {
        return std::nullopt;
    }
    // A station without a record yields empty strings from both tables. firstBreak() takes an
    // empty key as "none" and an empty registration time as "unknown".
    QHash<QString, QString> keys;
    QHash<QString, QString> registered;
    for (const StationRecord &record : *records) {
        keys.insert(record.station, record.publicKey);
        registered.insert(record.station, record.registeredAt);
    }
    VerifyReport report;
    for (const LogEntry &row : *rows) {
        if (row.kind == QLatin1String(row_kind::kScrap)) {
            report.scrapped.append(row);
        }
    }
    QHash<QString, QList<LogEntry>> chains;
    qsizetype start = 0;
    // Cuts the list where the station changes: for stations A, A, B the first chain is rows 0 and
    // 1, and the next starts at 2. This relies on list() returning the rows of one station side by
    // side and ordered by seq.
    while (start < rows->size()) {
        qsizetype end = start;
        while (end < rows->size() && (*rows)[end].station == (*rows)[start].station) {
            ++end;
        }
        const QList<LogEntry> chain = rows->mid(start, end - start);
        const QString station = chain.first().station;
        const QString key = keys.value(station);
        const LogEntry &head = chain.last();
        // The head is reported even when the chain turns out to be broken. Its signature is passed
        // on only for forms 2 and 3; an older head counts as unsigned.
        report.stations.append(
            {station, chain.size(), head.hash, key, head.rowFormat >= 2 ? head.signature : QString()});
        if (const auto broken = firstBreak(chain, QByteArray::fromHex(key.toLatin1()), registered.value(station))) {
            report.breaks.append(*broken);
        }
        chains.insert(station, chain);
        start = end;
    }
    QSet<QString> pinned;
    for (const Checkpoint &checkpoint : checkpoints) {
        ++report.checkpointsChecked;
        pinned.insert(checkpoint.station);
        const QList<LogEntry> chain = chains.value(checkpoint.station);
        // More than one row can carry the same number in a damaged log, so all of them are
        // collected and each has to match the checkpoint.
        QList<LogEntry> atSeq;
        for (const LogEntry &row : chain) {
            if (row.seq == checkpoint.rows) {
                atSeq.append(row);
            }
        }
        const qint64 lastSeq = chain.isEmpty() ? 0 : chain.last().seq;
        if (const auto broken = checkpointBreak(checkpoint, lastSeq, atSeq, keys.value(checkpoint.station))) {
            report.breaks.append(*broken);
        }
    }
    // Only a caller who brings checkpoints gets this finding. Without them, no station could be
    // expected to have one, and each would be reported.
    if (!checkpoints.isEmpty()) {
        for (const StationChain &chain : report.stations) {
            if (!pinned.contains(chain.station)) {
                report.breaks.append(
                    {chain.station, 0, 0, ChainBreakKind::Unpinned,
                     QStringLiteral("no checkpoint names this station: its rows and its key stand only in the "
                                    "database (a station made up there looks like this)")});
            }
        }
    }
    return report;
}
