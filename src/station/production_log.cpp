#include "station/production_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <atomic>
#include <initializer_list>

namespace {

constexpr const char *kSqlite = "QSQLITE";
constexpr const char *kPostgres = "QPSQL";

// The reading queries work on every schema from this version on; raise it when a migration changes what they read.
constexpr int kOldestReadableVersion = 1;

// PostgreSQL advisory locks: (class, key) pairs, the class keeps ours apart from other users of a shared database.
constexpr int kMigrationLockClass = 0x4F524C4D;
constexpr int kStationLockClass = 0x4F524C53;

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
};

constexpr const char *kColumns = "id, station, seq, logged_at, port, plan_line, serial, model, hw_rev, prod_date, "
                                 "record_crc, own_mmsi, firmware_before, firmware_after, outcome, message, prev_hash, "
                                 "hash";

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
    return e;
}

void appendField(QByteArray &out, const QByteArray &bytes) {
    out += QByteArray::number(bytes.size());
    out += ':';
    out += bytes;
    out += ',';
}

// The first break in one station's rows, which come ordered by seq.
std::optional<ChainBreak> firstBreak(const QList<LogEntry> &rows) {
    qint64 expectedSeq = 1;
    QString expectedPrev = QString::fromLatin1(ProductionLog::kGenesisHash);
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
        if (ProductionLog::entryHash(row) != row.hash) {
            return found(ChainBreakKind::Changed, row.seq,
                         QStringLiteral("row %1 was changed: its fields do not match its hash").arg(row.seq));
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

ProductionLog::ProductionLog(QString station) : m_station(std::move(station)), m_connection(nextConnectionName()) {
    if (m_station.isEmpty()) {
        m_station = QSysInfo::machineHostName();
    }
    if (m_station.isEmpty()) {
        m_station = QStringLiteral("localhost");
    }
}

ProductionLog::~ProductionLog() {
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QString ProductionLog::defaultLocation() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("production-log.sqlite"));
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
    const bool isUrl = address.contains(QStringLiteral("://"));
    const bool opened = isUrl ? openPostgres(address) : openSqlite(address, access);
    if (opened && prepareSchema(access)) {
        return true;
    }
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
    return false;
}

bool ProductionLog::openSqlite(const QString &path, Access access) {
    m_dialect = Dialect::Sqlite;
    const QFileInfo file(path);
    if (path.isEmpty()) {
        return fail(QStringLiteral("no database file given"), {});
    }
    if (access == Access::ReadOnly && !file.exists()) {
        return fail(QStringLiteral("there is no production log at %1").arg(path), {});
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
    if (access == Access::ReadWrite) {
        // WAL lets readers (log, verify) run beside a batch; FULL makes every commit survive a power cut, not only a
        // killed process.
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
            return fail(QStringLiteral("cannot use the production log %1").arg(path), q.lastError().text());
        }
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
    if (!m_db.tables().contains(QStringLiteral("production_log_version"))) {
        return 0;
    }
    QSqlQuery q(m_db);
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
    if (access == Access::ReadOnly) {
        const auto version = schemaVersion();
        if (!version) {
            return false;
        }
        if (*version == 0) {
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
        return true;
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
    if (!migrate(*version)) {
        rollback();
        return false;
    }
    return commit();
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
    if (from == kSchemaVersion) {
        // SQLite opens a file it may not write read-only without a word, and a read-only transaction commits: only
        // a write shows that appends will work.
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
    appendField(bytes, "orvane-production-log-1");
    for (const QString &text : {e.station, QString::number(e.seq), e.time, e.port, QString::number(e.planLine),
                                e.serial, e.model, QString::number(e.hwRevision), e.date, e.recordCrc, e.ownMmsi,
                                e.firmwareBefore, e.firmwareAfter, e.outcome, e.message, e.prevHash}) {
        appendField(bytes, text.toUtf8());
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

std::optional<LogEntry> ProductionLog::append(const Attempt &attempt) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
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

    if (!begin()) {
        return std::nullopt;
    }
    if (!lockStation()) {
        rollback();
        return std::nullopt;
    }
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
    e.hash = entryHash(e);
    {
        QSqlQuery insert(m_db);
        insert.prepare(
            QStringLiteral("INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, "
                           "model, hw_rev, prod_date, record_crc, own_mmsi, firmware_before, firmware_after, "
                           "outcome, message, prev_hash, hash) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"));
        for (const QVariant &value :
             {QVariant(e.station), QVariant(e.seq), QVariant(e.time), QVariant(e.port), QVariant(e.planLine),
              QVariant(e.serial), QVariant(e.model), QVariant(e.hwRevision), QVariant(e.date), QVariant(e.recordCrc),
              QVariant(e.ownMmsi), QVariant(e.firmwareBefore), QVariant(e.firmwareAfter), QVariant(e.outcome),
              QVariant(e.message), QVariant(e.prevHash), QVariant(e.hash)}) {
            insert.addBindValue(value);
        }
        if (!insert.exec() || !insert.next()) {
            const QString error = insert.lastError().text();
            rollback();
            fail(QStringLiteral("cannot write to the production log"), error);
            return std::nullopt;
        }
        e.id = insert.value(0).toLongLong();
    }
    if (!commit()) {
        return std::nullopt;
    }
    return e;
}

std::optional<QList<LogEntry>> ProductionLog::list(const LogFilter &filter) {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QString sql = QStringLiteral("SELECT %1 FROM production_log WHERE 1 = 1").arg(QLatin1String(kColumns));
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

std::optional<VerifyReport> ProductionLog::verify() {
    const auto rows = list();
    if (!rows) {
        return std::nullopt;
    }
    VerifyReport report;
    qsizetype start = 0;
    while (start < rows->size()) {
        qsizetype end = start;
        while (end < rows->size() && (*rows)[end].station == (*rows)[start].station) {
            ++end;
        }
        const QList<LogEntry> chain = rows->mid(start, end - start);
        report.stations.append({chain.first().station, chain.size(), chain.last().hash});
        if (const auto broken = firstBreak(chain)) {
            report.breaks.append(*broken);
        }
        start = end;
    }
    return report;
}

std::optional<QHash<QString, QString>> ProductionLog::doneSerials() {
    if (!m_db.isOpen()) {
        fail(QStringLiteral("the production log is not open"), {});
        return std::nullopt;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT serial, own_mmsi FROM production_log WHERE outcome = ? ORDER BY id"));
    q.addBindValue(attemptOutcomeText(AttemptOutcome::Done));
    if (!q.exec()) {
        fail(QStringLiteral("cannot read the production log"), q.lastError().text());
        return std::nullopt;
    }
    QHash<QString, QString> done;
    while (q.next()) {
        done.insert(q.value(0).toString(), q.value(1).toString());
    }
    return done;
}
