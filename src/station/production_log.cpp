#include "station/production_log.h"

#include "codec/text_escape.h"

#include "platform/system_user.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <atomic>
#include <initializer_list>
#include <tuple>

namespace {

constexpr const char *kSqlite = "QSQLITE";
constexpr const char *kPostgres = "QPSQL";

// The reading queries work on every schema from this version on; raise it when a migration changes what they read.
constexpr int kOldestReadableVersion = 1;
// The first schema with signed rows, stations and claims; a log read before it is upgraded shows its rows unsigned.
constexpr int kClaimsVersion = 3;

// PostgreSQL advisory locks: (class, key) pairs, the class keeps ours apart from other users of a shared database.
constexpr int kMigrationLockClass = 0x4F524C4D;
constexpr int kStationLockClass = 0x4F524C53;

// A claim that fails on a holder who is gone by the time it is looked up is tried again this often.
constexpr int kClaimTries = 3;

enum class StepDialect { Both, Sqlite, Postgres };

struct MigrationStep {
    int version;
    StepDialect dialect;
    const char *sql;
};

// Applied in order, inside one transaction, from the database's version up to kSchemaVersion. Never change a step
// that has shipped: add a new version. Steps must not change stored rows, whose hashes cover them.
constexpr MigrationStep kMigrations[] = {
    {1, StepDialect::Both, "CREATE TABLE production_log_version (version INTEGER NOT NULL)"},
    {1, StepDialect::Both, "INSERT INTO production_log_version (version) VALUES (0)"},
    {1, StepDialect::Sqlite,
     "CREATE TABLE production_log ("
     " id INTEGER PRIMARY KEY, station TEXT NOT NULL, seq INTEGER NOT NULL, logged_at TEXT NOT NULL,"
     " port TEXT NOT NULL, plan_line INTEGER NOT NULL, serial TEXT NOT NULL, model TEXT NOT NULL,"
     " hw_rev INTEGER NOT NULL, prod_date TEXT NOT NULL, record_crc TEXT NOT NULL, own_mmsi TEXT NOT NULL,"
     " firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT NOT NULL,"
     " prev_hash TEXT NOT NULL, hash TEXT NOT NULL, UNIQUE (station, seq))"},
    // Byte order ("C") for the texts that are sorted and compared as ranges, whatever the cluster's locale.
    {1, StepDialect::Postgres,
     "CREATE TABLE production_log ("
     " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, station TEXT COLLATE \"C\" NOT NULL, seq BIGINT NOT NULL,"
     " logged_at TEXT COLLATE \"C\" NOT NULL, port TEXT NOT NULL, plan_line INTEGER NOT NULL, serial TEXT NOT NULL,"
     " model TEXT NOT NULL, hw_rev INTEGER NOT NULL, prod_date TEXT NOT NULL, record_crc TEXT NOT NULL,"
     " own_mmsi TEXT NOT NULL, firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL, outcome TEXT NOT NULL,"
     " message TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL, UNIQUE (station, seq))"},
    // A batch looks up every plan row's serial before it starts; log --since reads a range of days.
    {2, StepDialect::Both, "CREATE INDEX production_log_serial ON production_log (serial)"},
    {2, StepDialect::Both, "CREATE INDEX production_log_logged_at ON production_log (logged_at)"},
    // Signed rows, what each attempt ran with, and claims. The rows stored before keep row_format 1 and their hashes.
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN row_format INTEGER NOT NULL DEFAULT 1"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN kind TEXT NOT NULL DEFAULT 'attempt'"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN claim_seq BIGINT NOT NULL DEFAULT 0"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN ships TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN firmware_sha256 TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN tool_version TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN operator_name TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN plan_sha256 TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN own_mmsi_before TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN serial_before TEXT NOT NULL DEFAULT ''"},
    {3, StepDialect::Both, "ALTER TABLE production_log ADD COLUMN signature TEXT NOT NULL DEFAULT ''"},
    // Every row written from now on is signed: one in the old form cannot be slipped in to get past the indexes below.
    {3, StepDialect::Sqlite,
     "CREATE TRIGGER production_log_signed_rows BEFORE INSERT ON production_log WHEN NEW.row_format < 2 "
     "BEGIN SELECT RAISE(ABORT, 'rows of the production log are written signed (row_format 2)'); END"},
    {3, StepDialect::Postgres,
     "ALTER TABLE production_log ADD CONSTRAINT production_log_signed_rows CHECK (row_format >= 2) NOT VALID"},
    // One Done per serial and per own MMSI, whichever station writes it. (Rows from before may hold the same serial
    // twice; a claim looks at them itself.)
    {3, StepDialect::Both,
     "CREATE UNIQUE INDEX production_log_done_serial ON production_log (serial) "
     "WHERE outcome = 'done' AND row_format >= 2"},
    {3, StepDialect::Both,
     "CREATE UNIQUE INDEX production_log_done_own_mmsi ON production_log (own_mmsi) "
     "WHERE outcome = 'done' AND row_format >= 2"},
    // One end per claim.
    {3, StepDialect::Both,
     "CREATE UNIQUE INDEX production_log_claim_end ON production_log (station, claim_seq) WHERE kind = 'end'"},
    {3, StepDialect::Both, "CREATE INDEX production_log_own_mmsi ON production_log (own_mmsi)"},
    {3, StepDialect::Sqlite,
     "CREATE TABLE production_stations (station TEXT NOT NULL PRIMARY KEY, public_key TEXT NOT NULL,"
     " registered_at TEXT NOT NULL)"},
    {3, StepDialect::Postgres,
     "CREATE TABLE production_stations (station TEXT COLLATE \"C\" NOT NULL PRIMARY KEY, public_key TEXT NOT NULL,"
     " registered_at TEXT NOT NULL)"},
    // The open claims: at most one per serial and per own MMSI. The only table whose rows go again (when the claim
    // ends); the log keeps the claim and its end.
    {3, StepDialect::Both,
     "CREATE TABLE production_claims (serial TEXT NOT NULL PRIMARY KEY, own_mmsi TEXT NOT NULL UNIQUE,"
     " station TEXT NOT NULL, claim_seq BIGINT NOT NULL, claimed_at TEXT NOT NULL, UNIQUE (station, claim_seq))"},
};

constexpr const char *kColumns = "id, station, seq, logged_at, port, plan_line, serial, model, hw_rev, prod_date, "
                                 "record_crc, own_mmsi, firmware_before, firmware_after, outcome, message, prev_hash, "
                                 "hash";
constexpr const char *kSignedColumns = ", row_format, kind, claim_seq, ships, firmware_sha256, tool_version, "
                                       "operator_name, plan_sha256, own_mmsi_before, serial_before, signature";
// The same for a log whose schema has not been brought to kClaimsVersion yet.
constexpr const char *kUnsignedDefaults = ", 1, 'attempt', 0, '', '', '', '', '', '', '', ''";

const QString kDone = QStringLiteral("done");

QString nextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("orvane-production-log-%1").arg(counter.fetch_add(1) + 1);
}

// PostgreSQL cannot store U+0000 in text, and unpaired surrogates do not survive UTF-8: the row keeps the text both
// databases give back, so that its hash still fits when it is read.
QString storable(const QString &text) {
    QString clean = QString::fromUtf8(text.toUtf8());
    clean.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    // Qt SQL binds a null QString as NULL; an empty field is an empty text.
    return clean.isNull() ? QStringLiteral("") : clean;
}

LogEntry entryFrom(const QSqlQuery &q) {
    LogEntry e;
    e.id = q.value(0).toLongLong();
    e.station = q.value(1).toString();
    e.seq = q.value(2).toLongLong();
    e.time = q.value(3).toString();
    e.port = q.value(4).toString();
    e.planLine = q.value(5).toInt();
    e.serial = q.value(6).toString();
    e.model = q.value(7).toString();
    e.hwRevision = q.value(8).toInt();
    e.date = q.value(9).toString();
    e.recordCrc = q.value(10).toString();
    e.ownMmsi = q.value(11).toString();
    e.firmwareBefore = q.value(12).toString();
    e.firmwareAfter = q.value(13).toString();
    e.outcome = q.value(14).toString();
    e.message = q.value(15).toString();
    e.prevHash = q.value(16).toString();
    e.hash = q.value(17).toString();
    e.rowFormat = q.value(18).toInt();
    e.kind = q.value(19).toString();
    e.claimSeq = q.value(20).toLongLong();
    e.ships = q.value(21).toString();
    e.firmwareSha256 = q.value(22).toString();
    e.toolVersion = q.value(23).toString();
    e.operatorName = q.value(24).toString();
    e.planSha256 = q.value(25).toString();
    e.ownMmsiBefore = q.value(26).toString();
    e.serialBefore = q.value(27).toString();
    e.signature = q.value(28).toString();
    return e;
}

Claim claimFrom(const LogEntry &row) {
    return Claim{row.seq, row.serial, row.ownMmsi, row.port, row.planLine, row.time, row.message};
}

void appendField(QByteArray &out, const QByteArray &bytes) {
    out += QByteArray::number(bytes.size());
    out += ':';
    out += bytes;
    out += ',';
}

bool signatureFits(const LogEntry &row, const QByteArray &publicKey) {
    return StationKey::verify(rowSignatureMessage(row.hash), QByteArray::fromHex(row.signature.toLatin1()), publicKey);
}

// The first break in one station's rows, which come ordered by seq; `publicKey` is the station's key in the log
// (empty: none).
std::optional<ChainBreak> firstBreak(const QList<LogEntry> &rows, const QByteArray &publicKey) {
    qint64 expectedSeq = 1;
    QString expectedPrev = QString::fromLatin1(ProductionLog::kGenesisHash);
    bool signedBefore = false;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const LogEntry &row = rows[i];
        auto found = [&](ChainBreakKind kind, qint64 seq, const QString &reason) {
            return ChainBreak{row.station, seq, row.id, kind, reason};
        };
        if (row.seq < expectedSeq) {
            return found(ChainBreakKind::Inserted, row.seq,
                         QStringLiteral("row %1 appears twice: one of them was inserted afterwards").arg(row.seq));
        }
        // Appends of one station are serialised, so its ids grow with its seq. A row stored after the row that
        // follows it, where that row links to it or past it to its predecessor, was put in between afterwards.
        // (Without such a link the next row is the stranger, and its own checks name it.)
        const LogEntry *next = i + 1 < rows.size() ? &rows[i + 1] : nullptr;
        if (next && next->id < row.id && (next->prevHash == row.hash || next->prevHash == expectedPrev)) {
            return found(ChainBreakKind::Inserted, row.seq,
                         QStringLiteral("row %1 was inserted afterwards: it was stored after row %2")
                             .arg(row.seq)
                             .arg(next->seq));
        }
        if (row.rowFormat != 1 && row.rowFormat != 2) {
            return found(ChainBreakKind::Changed, row.seq,
                         QStringLiteral("row %1 was changed: its form (%2) is not one this program writes")
                             .arg(row.seq)
                             .arg(row.rowFormat));
        }
        if (ProductionLog::entryHash(row) != row.hash) {
            return found(ChainBreakKind::Changed, row.seq,
                         QStringLiteral("row %1 was changed: its fields do not match its hash").arg(row.seq));
        }
        if (row.rowFormat == 1 && signedBefore) {
            return found(ChainBreakKind::Forged, row.seq,
                         QStringLiteral("row %1 is unsigned, after signed rows: it was forged").arg(row.seq));
        }
        if (row.rowFormat == 2) {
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
        if (row.seq > expectedSeq) {
            return found(
                ChainBreakKind::Missing, expectedSeq,
                QStringLiteral("row %1 is missing: it was removed from before row %2").arg(expectedSeq).arg(row.seq));
        }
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

namespace {

// What the log holds of a checkpoint's station against the checkpoint: `lastSeq` the station's last row (0: none),
// `rowsAtSeq` its rows with the checkpoint's seq, `publicKey` its key in the log (empty: none).
std::optional<ChainBreak> checkpointBreak(const Checkpoint &checkpoint, qint64 lastSeq,
                                          const QList<LogEntry> &rowsAtSeq, const QString &publicKey) {
    const QString &station = checkpoint.station;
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
    if (lastSeq < checkpoint.rows) {
        return ChainBreak{station, lastSeq + 1, 0, ChainBreakKind::Truncated,
                          QStringLiteral("rows %1 to %2 are gone: the checkpoint names %2 rows, the log ends at row %3")
                              .arg(lastSeq + 1)
                              .arg(checkpoint.rows)
                              .arg(lastSeq)};
    }
    if (rowsAtSeq.isEmpty()) {
        return ChainBreak{station, checkpoint.rows, 0, ChainBreakKind::Rewritten,
                          QStringLiteral("row %1, the head of the checkpoint, is not in the log: the history was "
                                         "rewritten")
                              .arg(checkpoint.rows)};
    }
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
QString attemptOutcomeText(AttemptOutcome outcome) {
    switch (outcome) {
    case AttemptOutcome::Done:
        return QStringLiteral("done");
    case AttemptOutcome::PortNotOpened:
        return QStringLiteral("port not opened");
    case AttemptOutcome::NoAnswer:
        return QStringLiteral("no answer");
    case AttemptOutcome::Mismatch:
        return QStringLiteral("mismatch");
    case AttemptOutcome::BeaconError:
        return QStringLiteral("beacon error");
    case AttemptOutcome::NotConfirmed:
        return QStringLiteral("not confirmed");
    case AttemptOutcome::DeviceLost:
        return QStringLiteral("device lost");
    case AttemptOutcome::Aborted:
        return QStringLiteral("aborted");
    }
    return QStringLiteral("aborted");
}

std::optional<AttemptOutcome> attemptOutcomeFromText(const QString &text) {
    for (const AttemptOutcome outcome :
         {AttemptOutcome::Done, AttemptOutcome::PortNotOpened, AttemptOutcome::NoAnswer, AttemptOutcome::Mismatch,
          AttemptOutcome::BeaconError, AttemptOutcome::NotConfirmed, AttemptOutcome::DeviceLost,
          AttemptOutcome::Aborted}) {
        if (attemptOutcomeText(outcome) == text)
            return outcome;
    }
    return std::nullopt;
}

ProductionLog::ProductionLog(QString station, std::shared_ptr<const StationKey> key)
    : m_station(std::move(station)), m_key(std::move(key)), m_connection(nextConnectionName()) {
    if (m_station.isEmpty()) {
        m_station = QSysInfo::machineHostName();
    }
    if (m_station.isEmpty()) {
        m_station = QStringLiteral("localhost");
    }
}

ProductionLog::~ProductionLog() {
    closeConnection();
}

QString ProductionLog::defaultLocation() {
    // The folder is made when the log is first written (openSqlite), not by reading or listing.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("production-log.sqlite"));
}

QString ProductionLog::addressProblem(const QString &address) {
    if (address.trimmed().isEmpty()) {
        return QStringLiteral("no database given: name an SQLite file or a postgresql:// address");
    }
    if (address.trimmed() == QStringLiteral(":memory:")) {
        return QStringLiteral("a database in memory is lost when the program ends: name an SQLite file or a "
                              "postgresql:// address");
    }
    if (const qsizetype end = address.indexOf(QStringLiteral("://")); end >= 0) {
        const QString scheme = address.left(end).trimmed().toLower();
        if (scheme != QStringLiteral("postgresql") && scheme != QStringLiteral("postgres")) {
            return QStringLiteral("%1:// is no kind of database this program knows: name an SQLite file or a "
                                  "postgresql:// address")
                .arg(codec::escapeControlCharacters(address.left(end)));
        }
    }
    return {};
}

QString ProductionLog::addressOf(const QString &address) {
    return address.contains(QStringLiteral("://")) ? address : QDir::cleanPath(QFileInfo(address).absoluteFilePath());
}

bool ProductionLog::fail(const QString &context, const QString &detail) {
    m_error = detail.isEmpty() ? context : context + QStringLiteral(": ") + detail;
    return false;
}

bool ProductionLog::open(const QString &address, Access access) {
    if (m_db.isValid()) {
        return fail(QStringLiteral("the production log is already open"), {});
    }
    m_error.clear();
    m_noLog = false;
    if (const QString problem = addressProblem(address); !problem.isEmpty()) {
        return fail(problem, {});
    }
    const bool isUrl = address.contains(QStringLiteral("://"));
    m_address = addressOf(address);
    m_openedAs = address;
    const bool opened = isUrl ? openPostgres(address) : openSqlite(address, access);
    if (opened && prepareSchema(access)) {
        return true;
    }
    closeConnection();
    return false;
}

void ProductionLog::closeConnection() {
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool ProductionLog::reopen() {
    if (m_openedAs.isEmpty()) {
        return fail(QStringLiteral("the production log was never opened"), {});
    }
    closeConnection();
    return open(m_openedAs, Access::WriteExisting);
}

bool ProductionLog::openSqlite(const QString &path, Access access) {
    m_dialect = Dialect::Sqlite;
    const QFileInfo file(path);
    if (access != Access::ReadWrite && !file.exists()) {
        m_noLog = true;
        return fail(QStringLiteral("there is no production log at %1").arg(path), {});
    }
    if (!file.dir().exists() && file.absoluteFilePath() == QFileInfo(defaultLocation()).absoluteFilePath()) {
        QDir().mkpath(file.dir().path());
    }
    if (!file.dir().exists()) {
        return fail(QStringLiteral("cannot open the production log %1").arg(path),
                    QStringLiteral("the folder %1 does not exist").arg(file.dir().path()));
    }
    if (!QSqlDatabase::isDriverAvailable(QString::fromLatin1(kSqlite))) {
        return fail(QStringLiteral("SQLite support is not installed (Qt SQL driver QSQLITE)"), {});
    }
    m_db = QSqlDatabase::addDatabase(QString::fromLatin1(kSqlite), m_connection);
    m_db.setDatabaseName(path);
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_lockTimeout.count());
    if (access == Access::ReadOnly) {
        options += QStringLiteral(";QSQLITE_OPEN_READONLY");
    }
    m_db.setConnectOptions(options);
    if (!m_db.open()) {
        return fail(QStringLiteral("cannot open the production log %1").arg(path), m_db.lastError().text());
    }
    if (access == Access::ReadOnly) {
        // A log in WAL mode is read through its -shm file, which SQLite makes beside it; in a folder this user may
        // not write it cannot. Without a -wal file every committed row is in the database file itself, which is then
        // read as a file that does not change.
        QSqlQuery probe(m_db);
        if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) &&
            !QFileInfo::exists(path + QStringLiteral("-wal"))) {
            const QString reason = probe.lastError().text();
            probe = QSqlQuery();
            m_db.close();
            m_db.setDatabaseName(QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded) +
                                 QStringLiteral("?immutable=1"));
            m_db.setConnectOptions(options + QStringLiteral(";QSQLITE_OPEN_URI"));
            if (!m_db.open()) {
                return fail(QStringLiteral("cannot open the production log %1").arg(path), reason);
            }
        }
        return true;
    }
    // WAL lets readers (log, verify) run beside a batch; FULL makes every commit survive a power cut, not only a
    // killed process.
    // A connection that opens the file at the same moment may hold it while it switches to WAL; SQLite then reports
    // it locked at once, whatever the busy timeout: the switch is tried again within the lock timeout.
    QSqlQuery q(m_db);
    QElapsedTimer waited;
    waited.start();
    while (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL"))) {
        const QString error = q.lastError().text();
        if (!error.contains(QStringLiteral("locked")) || waited.elapsed() >= m_lockTimeout.count()) {
            return fail(QStringLiteral("cannot use the production log %1").arg(path), error);
        }
        QThread::msleep(20);
    }
    if (!q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        return fail(QStringLiteral("cannot use the production log %1").arg(path), q.lastError().text());
    }
    return true;
}
bool ProductionLog::openPostgres(const QString &address) {
    m_dialect = Dialect::Postgres;
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QStringLiteral("postgresql") && scheme != QStringLiteral("postgres"))) {
        return fail(QStringLiteral("not a database address: %1").arg(address),
                    QStringLiteral("expected a file path or postgresql://user@host/dbname"));
    }
    if (!url.password().isEmpty()) {
        // An address on a command line can be read by every user of the machine.
        return fail(QStringLiteral("the database address must not hold a password"),
                    QStringLiteral("put it in ~/.pgpass or PGPASSWORD"));
    }
    QString dbName = url.path();
    if (dbName.startsWith(u'/')) {
        dbName.remove(0, 1);
    }
    if (dbName.isEmpty() || dbName.contains(u'/')) {
        return fail(QStringLiteral("the database address names no database: %1").arg(address), {});
    }
    QString host = url.host();
    const QUrlQuery query(url);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key != QStringLiteral("host")) {
            return fail(QStringLiteral("unknown parameter in the database address: %1").arg(key), {});
        }
        host = value;
    }
    if (!QSqlDatabase::isDriverAvailable(QString::fromLatin1(kPostgres))) {
        return fail(QStringLiteral("PostgreSQL support is not installed (Qt SQL driver QPSQL)"), {});
    }
    m_db = QSqlDatabase::addDatabase(QString::fromLatin1(kPostgres), m_connection);
    m_db.setHostName(host);
    m_db.setPort(url.port(-1));
    m_db.setUserName(url.userName());
    m_db.setDatabaseName(dbName);
    m_db.setConnectOptions(QStringLiteral("connect_timeout=10"));
    if (!m_db.open()) {
        return fail(QStringLiteral("cannot open the production log %1").arg(address), m_db.lastError().text());
    }
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT set_config('lock_timeout', ?, false)"));
    q.addBindValue(QStringLiteral("%1ms").arg(m_lockTimeout.count()));
    if (!q.exec()) {
        return fail(QStringLiteral("cannot use the production log %1").arg(address), q.lastError().text());
    }
    return true;
}

std::optional<int> ProductionLog::schemaVersion() {
    QSqlQuery q(m_db);
    // to_regclass follows the search path, as the queries of the log do.
    const QString exists =
        m_dialect == Dialect::Sqlite
            ? QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                             "'production_log_version'")
            : QStringLiteral("SELECT CASE WHEN to_regclass('production_log_version') IS NULL THEN 0 ELSE 1 END");
    if (!q.exec(exists) || !q.next()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    if (q.value(0).toInt() == 0) {
        return 0;
    }
    if (!q.exec(QStringLiteral("SELECT version FROM production_log_version"))) {
        fail(QStringLiteral("cannot read the log's schema version"), q.lastError().text());
        return std::nullopt;
    }
    if (!q.next()) {
        fail(QStringLiteral("the log's schema version is missing"), {});
        return std::nullopt;
    }
    return q.value(0).toInt();
}

bool ProductionLog::prepareSchema(Access access) {
    if (access != Access::ReadWrite) {
        const auto version = schemaVersion();
        if (!version) {
            return false;
        }
        if (*version == 0) {
            m_noLog = true;
            return fail(QStringLiteral("the database holds no production log"), {});
        }
        if (*version > kSchemaVersion) {
            return fail(QStringLiteral("the log has schema version %1, newer than this program knows (%2)")
                            .arg(*version)
                            .arg(kSchemaVersion),
                        QStringLiteral("use a newer program"));
        }
        if (*version < kOldestReadableVersion) {
            return fail(QStringLiteral("the log has the old schema version %1").arg(*version),
                        QStringLiteral("open it once for writing to upgrade it"));
        }
        m_version = *version;
        if (access == Access::ReadOnly) {
            return true;
        }
    }
    // The version is read inside the write transaction, so two programs opening a new log at once create it once;
    // the transaction also proves that the log can be written before any beacon is touched.
    if (!begin()) {
        return false;
    }
    if (m_dialect == Dialect::Postgres) {
        QSqlQuery lock(m_db);
        lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?, ?)"));
        lock.addBindValue(kMigrationLockClass);
        lock.addBindValue(0);
        if (!lock.exec()) {
            rollback();
            return fail(QStringLiteral("cannot lock the production log"), lock.lastError().text());
        }
    }
    const auto version = schemaVersion();
    if (!version) {
        rollback();
        return false;
    }
    if (*version > kSchemaVersion) {
        rollback();
        return fail(QStringLiteral("the log has schema version %1, newer than this program knows (%2)")
                        .arg(*version)
                        .arg(kSchemaVersion),
                    QStringLiteral("use a newer program"));
    }
    if (*version == 0 && access == Access::WriteExisting) {
        rollback();
        m_noLog = true;
        return fail(QStringLiteral("the database holds no production log"), {});
    }
    if (!migrate(*version)) {
        rollback();
        return false;
    }
    if (!commit()) {
        return false;
    }
    m_version = kSchemaVersion;
    return true;
}

bool ProductionLog::migrate(int from) {
    QSqlQuery q(m_db);
    for (int version = from + 1; version <= kSchemaVersion; ++version) {
        for (const MigrationStep &step : kMigrations) {
            const bool forUs = step.dialect == StepDialect::Both ||
                               (step.dialect == StepDialect::Sqlite) == (m_dialect == Dialect::Sqlite);
            if (step.version != version || !forUs) {
                continue;
            }
            if (!q.exec(QString::fromLatin1(step.sql))) {
                return fail(QStringLiteral("cannot bring the log to schema version %1").arg(version),
                            q.lastError().text());
            }
        }
        q.prepare(QStringLiteral("UPDATE production_log_version SET version = ?"));
        q.addBindValue(version);
        if (!q.exec()) {
            return fail(QStringLiteral("cannot bring the log to schema version %1").arg(version), q.lastError().text());
        }
    }
    if (from == kSchemaVersion && m_dialect == Dialect::Sqlite) {
        // SQLite opens a file it may not write read-only without a word, and a read-only transaction commits: only
        // a write shows that appends will work. (A PostgreSQL station may only add rows to the log's tables, and
        // says so itself when it may not.)
        q.prepare(QStringLiteral("UPDATE production_log_version SET version = ?"));
        q.addBindValue(kSchemaVersion);
        if (!q.exec()) {
            return fail(QStringLiteral("cannot write to the production log"), q.lastError().text());
        }
    }
    return true;
}
bool ProductionLog::begin() {
    // IMMEDIATE takes SQLite's write lock at once, so two appenders never both read the same chain head.
    QSqlQuery q(m_db);
    const QString sql = m_dialect == Dialect::Sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                                     : QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED");
    if (!q.exec(sql)) {
        return fail(QStringLiteral("cannot write to the production log"), q.lastError().text());
    }
    return true;
}

bool ProductionLog::commit() {
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("COMMIT"))) {
        const QString error = q.lastError().text();
        rollback();
        return fail(QStringLiteral("cannot write to the production log"), error);
    }
    return true;
}

void ProductionLog::rollback() {
    QSqlQuery q(m_db);
    q.exec(QStringLiteral("ROLLBACK"));
}

bool ProductionLog::lockStation() {
    if (m_dialect == Dialect::Sqlite) {
        return true;
    }
    // Held until commit: appends of this station wait for each other; other stations' do not.
    const QByteArray digest = QCryptographicHash::hash(m_station.toUtf8(), QCryptographicHash::Sha256);
    const qint32 key = qint32((quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
                              (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3])));
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(?, ?)"));
    q.addBindValue(kStationLockClass);
    q.addBindValue(key);
    if (!q.exec()) {
        return fail(QStringLiteral("cannot write to the production log"), q.lastError().text());
    }
    return true;
}

QString ProductionLog::entryHash(const LogEntry &e) {
    QByteArray bytes;
    if (e.rowFormat == 1) {
        appendField(bytes, "orvane-production-log-1");
        for (const QString &text : {e.station, QString::number(e.seq), e.time, e.port, QString::number(e.planLine),
                                    e.serial, e.model, QString::number(e.hwRevision), e.date, e.recordCrc, e.ownMmsi,
                                    e.firmwareBefore, e.firmwareAfter, e.outcome, e.message, e.prevHash}) {
            appendField(bytes, text.toUtf8());
        }
    } else {
        appendField(bytes, "orvane-production-log-2");
        for (const QString &text : {e.station,
                                    QString::number(e.seq),
                                    e.time,
                                    e.kind,
                                    QString::number(e.claimSeq),
                                    e.port,
                                    QString::number(e.planLine),
                                    e.serial,
                                    e.model,
                                    QString::number(e.hwRevision),
                                    e.date,
                                    e.recordCrc,
                                    e.ownMmsi,
                                    e.ships,
                                    e.firmwareBefore,
                                    e.firmwareAfter,
                                    e.firmwareSha256,
                                    e.outcome,
                                    e.message,
                                    e.toolVersion,
                                    e.operatorName,
                                    e.planSha256,
                                    e.ownMmsiBefore,
                                    e.serialBefore,
                                    e.prevHash}) {
            appendField(bytes, text.toUtf8());
        }
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString ProductionLog::columns() const {
    return QString::fromLatin1(kColumns) +
           QString::fromLatin1(m_version >= kClaimsVersion ? kSignedColumns : kUnsignedDefaults);
}

std::optional<QString> ProductionLog::publicKeyOf(const QString &station) {
    if (m_version < kClaimsVersion) {
        return QString();
    }
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT public_key FROM production_stations WHERE station = ?"));
    q.addBindValue(storable(station));
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    return q.next() ? q.value(0).toString() : QString();
}

bool ProductionLog::ensureRegistered() {
    const auto stored = publicKeyOf(m_station);
    if (!stored) {
        return false;
    }
    const QString mine = m_key->publicKeyHex();
    if (stored->isEmpty()) {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("INSERT INTO production_stations (station, public_key, registered_at) "
                                 "VALUES (?, ?, ?)"));
        q.addBindValue(storable(m_station));
        q.addBindValue(mine);
        q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        if (!q.exec()) {
            return fail(QStringLiteral("cannot write this station's public key into the production log"),
                        q.lastError().text());
        }
        return true;
    }
    if (*stored != mine) {
        return fail(QStringLiteral("station %1 stands in the production log with the public key %2, not with this "
                                   "station's key %3")
                        .arg(m_station, *stored, mine),
                    QStringLiteral("use the station's own key file, or give this station another name"));
    }
    return true;
}

bool ProductionLog::beginWrite() {
    if (!m_db.isOpen()) {
        return fail(QStringLiteral("the production log is not open"), {});
    }
    if (!m_key) {
        return fail(QStringLiteral("cannot write to the production log"),
                    QStringLiteral("the station has no key to sign its rows with"));
    }
    if (m_version < kClaimsVersion) {
        return fail(QStringLiteral("cannot write to the production log"), QStringLiteral("it was opened to read"));
    }
    if (!begin()) {
        return false;
    }
    if (!lockStation() || !ensureRegistered()) {
        rollback();
        return false;
    }
    return true;
}

bool ProductionLog::registerStation() {
    if (!beginWrite()) {
        return false;
    }
    return commit();
}

std::optional<QList<StationRecord>> ProductionLog::stations() {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QList<StationRecord> records;
    if (m_version < kClaimsVersion) {
        return records;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    if (!q.exec(
            QStringLiteral("SELECT station, public_key, registered_at FROM production_stations ORDER BY station"))) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    while (q.next()) {
        records.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toString()});
    }
    return records;
}

LogEntry ProductionLog::entryOf(const Attempt &attempt) const {
    LogEntry e;
    e.station = storable(m_station);
    const QDateTime time = attempt.time.isValid() ? attempt.time : QDateTime::currentDateTimeUtc();
    e.time = time.toUTC().toString(Qt::ISODateWithMs);
    e.port = storable(attempt.port);
    e.planLine = attempt.planLine;
    e.serial = storable(attempt.serial);
    e.model = storable(attempt.model);
    e.hwRevision = attempt.hwRevision;
    e.date = storable(attempt.date);
    e.recordCrc = storable(attempt.recordCrc);
    e.ownMmsi = storable(attempt.ownMmsi);
    e.firmwareBefore = storable(attempt.firmwareBefore);
    e.firmwareAfter = storable(attempt.firmwareAfter);
    e.outcome = attemptOutcomeText(attempt.outcome);
    e.message = storable(attempt.message);
    e.ships = storable(attempt.ships);
    e.firmwareSha256 = storable(attempt.firmwareSha256);
    e.toolVersion = storable(attempt.toolVersion.isEmpty() ? QStringLiteral(ORVANE_VERSION) : attempt.toolVersion);
    e.operatorName = storable(attempt.operatorName.isEmpty() ? loginName() : attempt.operatorName);
    e.planSha256 = storable(attempt.planSha256);
    e.ownMmsiBefore = storable(attempt.ownMmsiBefore);
    e.serialBefore = storable(attempt.serialBefore);
    return e;
}

std::optional<LogEntry> ProductionLog::insertRow(LogEntry e) {
    {
        QSqlQuery head(m_db);
        head.prepare(
            QStringLiteral("SELECT seq, hash FROM production_log WHERE station = ? ORDER BY seq DESC LIMIT 1"));
        head.addBindValue(e.station);
        if (!head.exec()) {
            const QString error = head.lastError().text();
            rollback();
            fail(QStringLiteral("cannot read the production log"), error);
            return std::nullopt;
        }
        if (head.next()) {
            e.seq = head.value(0).toLongLong() + 1;
            e.prevHash = head.value(1).toString();
        } else {
            e.seq = 1;
            e.prevHash = QString::fromLatin1(kGenesisHash);
        }
    }
    e.rowFormat = 2;
    e.hash = entryHash(e);
    e.signature = QString::fromLatin1(m_key->sign(rowSignatureMessage(e.hash)).toHex());
    QSqlQuery insert(m_db);
    insert.prepare(
        QStringLiteral("INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, model, "
                       "hw_rev, prod_date, record_crc, own_mmsi, firmware_before, firmware_after, outcome, "
                       "message, prev_hash, hash, row_format, kind, claim_seq, ships, firmware_sha256, "
                       "tool_version, operator_name, plan_sha256, own_mmsi_before, serial_before, "
                       "signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?, ?, ?, ?, ?) RETURNING id"));
    for (const QVariant &value : {QVariant(e.station),        QVariant(e.seq),           QVariant(e.time),
                                  QVariant(e.port),           QVariant(e.planLine),      QVariant(e.serial),
                                  QVariant(e.model),          QVariant(e.hwRevision),    QVariant(e.date),
                                  QVariant(e.recordCrc),      QVariant(e.ownMmsi),       QVariant(e.firmwareBefore),
                                  QVariant(e.firmwareAfter),  QVariant(e.outcome),       QVariant(e.message),
                                  QVariant(e.prevHash),       QVariant(e.hash),          QVariant(e.rowFormat),
                                  QVariant(e.kind),           QVariant(e.claimSeq),      QVariant(e.ships),
                                  QVariant(e.firmwareSha256), QVariant(e.toolVersion),   QVariant(e.operatorName),
                                  QVariant(e.planSha256),     QVariant(e.ownMmsiBefore), QVariant(e.serialBefore),
                                  QVariant(e.signature)}) {
        insert.addBindValue(value);
    }
    if (!insert.exec() || !insert.next()) {
        // Rolled back while the statement is still there: PostgreSQL frees it only outside a failed transaction.
        const QString error = insert.lastError().text();
        rollback();
        fail(QStringLiteral("cannot write to the production log"), error);
        return std::nullopt;
    }
    e.id = insert.value(0).toLongLong();
    return e;
}

std::optional<LogEntry> ProductionLog::append(const Attempt &attempt) {
    if (!beginWrite()) {
        return std::nullopt;
    }
    const auto stored = insertRow(entryOf(attempt));
    if (!stored) {
        return std::nullopt;
    }
    if (!commit()) {
        return std::nullopt;
    }
    return stored;
}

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
    if (!m_writeCostObserver)
        return endAndClaimUnobserved(ending, end, candidates);
    QElapsedTimer clock;
    clock.start();
    ClaimPass pass = endAndClaimUnobserved(ending, end, candidates);
    WriteCost cost{ending ? end.port : candidates.value(0).port, clock.nsecsElapsed(), 0};
    for (const ClaimResult &result : pass.results)
        cost.passedOver += result.status == ClaimResult::Status::Taken || result.status == ClaimResult::Status::Done;
    m_writeCostObserver(cost);
    return pass;
}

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

std::optional<QList<LogEntry>> ProductionLog::list(const LogFilter &filter) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QString sql = QStringLiteral("SELECT %1 FROM production_log WHERE 1 = 1").arg(columns());
    if (filter.since.isValid()) {
        // ISO 8601 texts of one fixed form sort like the times they show.
        sql += QStringLiteral(" AND logged_at >= ?");
    }
    if (!filter.serial.isEmpty()) {
        sql += QStringLiteral(" AND serial = ?");
    }
    sql += QStringLiteral(" ORDER BY station, seq, id");
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(sql);
    if (filter.since.isValid()) {
        q.addBindValue(filter.since.toString(Qt::ISODate));
    }
    if (!filter.serial.isEmpty()) {
        q.addBindValue(filter.serial);
    }
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    QList<LogEntry> rows;
    while (q.next()) {
        rows.append(entryFrom(q));
    }
    return rows;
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
    QHash<QString, QString> keys;
    for (const StationRecord &record : *records) {
        keys.insert(record.station, record.publicKey);
    }
    VerifyReport report;
    QHash<QString, QList<LogEntry>> chains;
    qsizetype start = 0;
    while (start < rows->size()) {
        qsizetype end = start;
        while (end < rows->size() && (*rows)[end].station == (*rows)[start].station) {
            ++end;
        }
        const QList<LogEntry> chain = rows->mid(start, end - start);
        const QString station = chain.first().station;
        const QString key = keys.value(station);
        const LogEntry &head = chain.last();
        report.stations.append(
            {station, chain.size(), head.hash, key, head.rowFormat == 2 ? head.signature : QString()});
        if (const auto broken = firstBreak(chain, QByteArray::fromHex(key.toLatin1()))) {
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

std::optional<QList<Checkpoint>> ProductionLog::checkpoints() {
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
                           head.rowFormat == 2 ? head.signature : QString()};
        if (!list.isEmpty() && list.last().station == head.station) {
            list.last() = chain.checkpoint();
        } else {
            list.append(chain.checkpoint());
        }
    }
    return list;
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
