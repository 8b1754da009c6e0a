#pragma once

// What the parts of ProductionLog share (production_log.cpp, log_claims.cpp, log_chain.cpp, log_checkpoints.cpp).

#include "station/production_log.h"

#include <QSqlQuery>
#include <QString>

namespace log_sql {

// The reading queries work on every schema from this version on; raise it when a migration changes what they read.
inline constexpr int kOldestReadableVersion = 1;
// The first schema with signed rows, stations and claims; a log read before it is upgraded shows its rows unsigned.
inline constexpr int kClaimsVersion = 3;

inline const QString kDone = QStringLiteral("done");

// PostgreSQL cannot store U+0000 in text, and unpaired surrogates do not survive UTF-8: the row keeps the text both
// databases give back, so that its hash still fits when it is read.
inline QString storable(const QString &text) {
    QString clean = QString::fromUtf8(text.toUtf8());
    clean.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    // Qt SQL binds a null QString as NULL; an empty field is an empty text.
    return clean.isNull() ? QStringLiteral("") : clean;
}

// The row at `q`, a query over ProductionLog::columns().
inline LogEntry entryFrom(const QSqlQuery &q) {
    return log_row::fromValues([&q](int i) { return q.value(i); });
}

// What the log holds of a checkpoint's station against the checkpoint: `lastSeq` the station's last row (0: none),
// `rowsAtSeq` its rows with the checkpoint's seq, `publicKey` its key in the log (empty: none). Nothing: it holds
// what the checkpoint says (log_checkpoints.cpp).
std::optional<ChainBreak> checkpointBreak(const Checkpoint &checkpoint, qint64 lastSeq,
                                          const QList<LogEntry> &rowsAtSeq, const QString &publicKey);

} // namespace log_sql
