#include "station/production_log.h"

#include "codec/text_escape.h"
#include "station/log_sql.h"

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

using namespace log_sql;

namespace {

constexpr const char *kSqlite = "QSQLITE";
constexpr const char *kPostgres = "QPSQL";

// PostgreSQL advisory locks: (class, key) pairs, the class keeps ours apart from other users of a shared database.
constexpr int kMigrationLockClass = 0x4F524C4D;
// Goes with a key made from the station's name, while the migration class goes with the fixed key
// 0. Since the classes differ, a station whose key happens to be 0 still does not wait for a
// migration.
constexpr int kStationLockClass = 0x4F524C53;

// Both is what sets this apart from Dialect: a connection has one dialect, but a migration step
// can suit the two databases alike.
enum class StepDialect { Both, Sqlite, Postgres };

struct MigrationStep {
    int version;
    StepDialect dialect;
    QString sql;
};

// Applied in order, inside one transaction, from the database's version up to kSchemaVersion. Never change a step
// that has shipped: add a new version. Steps must not change stored rows, whose hashes cover them. The columns of the
// log's rows come from their declaration (logFields()), by the version that added them.
QList<MigrationStep> migrations() {
    QList<MigrationStep> steps{
        {1, StepDialect::Both, QStringLiteral("CREATE TABLE production_log_version (version INTEGER NOT NULL)")},
        {1, StepDialect::Both, QStringLiteral("INSERT INTO production_log_version (version) VALUES (0)")},
        {1, StepDialect::Sqlite, log_row::createTable(false)},
        {1, StepDialect::Postgres, log_row::createTable(true)},
        // A batch looks up every plan row's serial before it starts; log --since reads a range of days.
        {2, StepDialect::Both, QStringLiteral("CREATE INDEX production_log_serial ON production_log (serial)")},
        {2, StepDialect::Both, QStringLiteral("CREATE INDEX production_log_logged_at ON production_log (logged_at)")},
    };
    // Signed rows, what each attempt ran with, and claims. The rows stored before keep row_format 1 and their hashes.
    for (const QString &sql : log_row::addedColumns(3, false))
        steps.append({3, StepDialect::Sqlite, sql});
    for (const QString &sql : log_row::addedColumns(3, true))
        steps.append({3, StepDialect::Postgres, sql});
    const std::initializer_list<std::pair<StepDialect, const char *>> rest = {
        // Every row written from now on is signed: one in the old form cannot be slipped in to get past the indexes
        // below.
        {StepDialect::Sqlite,
         "CREATE TRIGGER production_log_signed_rows BEFORE INSERT ON production_log WHEN NEW.row_format < 2 "
         "BEGIN SELECT RAISE(ABORT, 'rows of the production log are written signed (row_format 2)'); END"},
        {StepDialect::Postgres,
         "ALTER TABLE production_log ADD CONSTRAINT production_log_signed_rows CHECK (row_format >= 2) NOT VALID"},
        // One Done per serial and per own MMSI, whichever station writes it. (Rows from before may hold the same serial
        // twice; a claim looks at them itself.)
        {StepDialect::Both, "CREATE UNIQUE INDEX production_log_done_serial ON production_log (serial) "
                            "WHERE outcome = 'done' AND row_format >= 2"},
        {StepDialect::Both, "CREATE UNIQUE INDEX production_log_done_own_mmsi ON production_log (own_mmsi) "
                            "WHERE outcome = 'done' AND row_format >= 2"},
        // One end per claim.
        {StepDialect::Both,
         "CREATE UNIQUE INDEX production_log_claim_end ON production_log (station, claim_seq) WHERE kind = 'end'"},
        {StepDialect::Both, "CREATE INDEX production_log_own_mmsi ON production_log (own_mmsi)"},
        {StepDialect::Sqlite,
         "CREATE TABLE production_stations (station TEXT NOT NULL PRIMARY KEY, public_key TEXT NOT NULL,"
         " registered_at TEXT NOT NULL)"},
        {StepDialect::Postgres,
         "CREATE TABLE production_stations (station TEXT COLLATE \"C\" NOT NULL PRIMARY KEY, public_key TEXT NOT NULL,"
         " registered_at TEXT NOT NULL)"},
        // The open claims: at most one per serial and per own MMSI. The only table whose rows go again (when the claim
        // ends); the log keeps the claim and its end.
        {StepDialect::Both,
         "CREATE TABLE production_claims (serial TEXT NOT NULL PRIMARY KEY, own_mmsi TEXT NOT NULL UNIQUE,"
         " station TEXT NOT NULL, claim_seq BIGINT NOT NULL, claimed_at TEXT NOT NULL, UNIQUE (station, claim_seq))"},
    };
    for (const auto &[dialect, sql] : rest)
        steps.append({3, dialect, QString::fromLatin1(sql)});
    // A shared log binds each station's name to the login that registered it: a station writes rows and claims, and
    // ends claims, only under its own name. (Stations registered before have no login and stay open to every station
    // login until the log's owner sets theirs.) The owner of the tables is not held by the policies.
    const QString mine = QStringLiteral("station IN (SELECT bound.station FROM production_stations bound WHERE "
                                        "bound.login = current_user OR bound.login IS NULL)");
    for (const QString &sql :
         {QStringLiteral("ALTER TABLE production_stations ADD COLUMN login TEXT"),
          QStringLiteral("ALTER TABLE production_stations ALTER COLUMN login SET DEFAULT current_user"),
          QStringLiteral("ALTER TABLE production_stations ENABLE ROW LEVEL SECURITY"),
          QStringLiteral("CREATE POLICY production_stations_read ON production_stations FOR SELECT USING (true)"),
          QStringLiteral("CREATE POLICY production_stations_own ON production_stations FOR INSERT WITH CHECK "
                         "(login = current_user)"),
          QStringLiteral("ALTER TABLE production_log ENABLE ROW LEVEL SECURITY"),
          QStringLiteral("CREATE POLICY production_log_read ON production_log FOR SELECT USING (true)"),
          QStringLiteral("CREATE POLICY production_log_own ON production_log FOR INSERT WITH CHECK (%1)").arg(mine),
          QStringLiteral("ALTER TABLE production_claims ENABLE ROW LEVEL SECURITY"),
          QStringLiteral("CREATE POLICY production_claims_read ON production_claims FOR SELECT USING (true)"),
          QStringLiteral("CREATE POLICY production_claims_own ON production_claims FOR INSERT WITH CHECK (%1)")
              .arg(mine),
          QStringLiteral("CREATE POLICY production_claims_end ON production_claims FOR DELETE USING (%1)").arg(mine)})
        steps.append({4, StepDialect::Postgres, sql});
    // What each attempt read from the beacon before and after, and the image it runs (row format 3).
    for (const QString &sql : log_row::addedColumns(5, false))
        steps.append({5, StepDialect::Sqlite, sql});
    for (const QString &sql : log_row::addedColumns(5, true))
        steps.append({5, StepDialect::Postgres, sql});
    // A claim looks for the own MMSI a failed beacon was read back to hold.
    steps.append({5, StepDialect::Both,
                  QStringLiteral("CREATE INDEX production_log_own_mmsi_after ON production_log (own_mmsi_after)")});
    return steps;
}

// Qt keeps connections in one table for the whole process, and adding a second one under a used
// name replaces the first. The counter gives each ProductionLog its own name (the first gets the
// ending 1, the next 2), and being atomic it does so across threads too.
QString nextConnectionName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("orvane-production-log-%1").arg(counter.fetch_add(1) + 1);
}

} // namespace

// The station name selects the chain the rows go into. With no name given it is the host name, so
// a renamed machine starts a new chain at row 1. A null key is accepted here: such a log can be
// read, and beginWrite() refuses to write.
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

QString ProductionLog::shownAddress(const QString &address) {
    return address.contains(QStringLiteral("://")) ? address : QDir::toNativeSeparators(address);
}

// One file should have one address, however it was named: ../log.sqlite given in /data/a becomes
// /data/log.sqlite. The journal's records carry this text to say which log they belong to.
// Symbolic links are not resolved, so a link and its target count as two addresses. Anything with
// :// is kept as it is.
QString ProductionLog::addressOf(const QString &address) {
    return address.contains(QStringLiteral("://")) ? address : QDir::cleanPath(QFileInfo(address).absoluteFilePath());
}

// Returns false so that a bool method can fail in one statement. Each call replaces the message
// before it. The callers read the error text of a query before they roll back, because the
// rollback may take the statement's state with it.
bool ProductionLog::fail(const QString &context, const QString &detail) {
    m_error = detail.isEmpty() ? context : context + QStringLiteral(": ") + detail;
    return false;
}

// m_noLog tells a caller that there is no log at all, as opposed to one that could not be opened.
// m_openedAs is set before the attempt, so reopen() can try again after a failure. When a step
// fails the connection is closed, and open() may then be called once more on the same object.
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

// Qt wants no QSqlDatabase object left on a connection when it is removed, so m_db is emptied
// before removeDatabase(). For the same reason no query on it may be alive at this point. The test
// for validity makes a second call harmless, as from the destructor after a failed open().
void ProductionLog::closeConnection() {
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

// Uses the address as it was first given, and asks for an existing log: if the file or the tables
// have gone in the meantime this fails with m_noLog set, where ReadWrite would quietly start a
// new, empty log. The new connection is for writing even if the earlier one was for reading.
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
        return fail(QStringLiteral("there is no production log at %1").arg(QDir::toNativeSeparators(path)), {});
    }
    if (!file.dir().exists() && file.absoluteFilePath() == QFileInfo(defaultLocation()).absoluteFilePath()) {
        QDir().mkpath(file.dir().path());
    }
    if (!file.dir().exists()) {
        return fail(QStringLiteral("cannot open the production log %1").arg(QDir::toNativeSeparators(path)),
                    QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(file.dir().path())));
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
        return fail(QStringLiteral("cannot open the production log %1").arg(QDir::toNativeSeparators(path)),
                    m_db.lastError().text());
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
                return fail(QStringLiteral("cannot open the production log %1").arg(QDir::toNativeSeparators(path)),
                            reason);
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
            return fail(QStringLiteral("cannot use the production log %1").arg(QDir::toNativeSeparators(path)), error);
        }
        QThread::msleep(20);
    }
    if (!q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        return fail(QStringLiteral("cannot use the production log %1").arg(QDir::toNativeSeparators(path)),
                    q.lastError().text());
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

// Three answers: nullopt for a failed query, 0 for a database without a log, otherwise the stored
// version. The table is looked for first because reading a missing one is an error, and inside a
// PostgreSQL transaction an error would make the statements after it fail too. It does not roll
// back; prepareSchema() does.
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

// Access that must not create a log first looks without a write transaction, so that a missing or
// too new log is reported without taking a lock, and ReadOnly is finished there. The other modes
// read the version again inside the transaction, because another program may have changed it since
// the first look.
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
        // The version found, not the newest one known: columns(), publicKeyOf() and stations() go
        // by it when the log is still in an older form.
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
    // Under READ COMMITTED two programs could both find version 0 and both try to create the
    // tables. The second waits here until the first commits, and its next statement then sees the
    // finished version. SQLite needs nothing more, since its transaction already began with the
    // write lock.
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
    // Set after the commit, so that the object does not take the log for upgraded when the
    // migration was undone. commit() has already rolled back when it fails.
    m_version = kSchemaVersion;
    return true;
}

bool ProductionLog::migrate(int from) {
    QSqlQuery q(m_db);
    for (int version = from + 1; version <= kSchemaVersion; ++version) {
        for (const MigrationStep &step : migrations()) {
            const bool forUs = step.dialect == StepDialect::Both ||
                               (step.dialect == StepDialect::Sqlite) == (m_dialect == Dialect::Sqlite);
            if (step.version != version || !forUs) {
                continue;
            }
            if (!q.exec(step.sql)) {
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

// A COMMIT that fails can leave the transaction open, as SQLite does when it is busy. The rollback
// ends it, so that the next begin() works. On false nothing of the transaction has been kept, and
// callers need not roll back again.
bool ProductionLog::commit() {
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("COMMIT"))) {
        const QString error = q.lastError().text();
        rollback();
        return fail(QStringLiteral("cannot write to the production log"), error);
    }
    return true;
}

// The result is ignored and m_error is left alone, so the reason for the rollback stays readable.
// It may be called when the transaction has already ended: the database then refuses the statement
// and nothing changes.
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
    // Takes the first four bytes of the digest, highest first, as the signed 32-bit key PostgreSQL
    // expects: 80 00 00 01 becomes 0x80000001, which is -2147483647. The quint8 casts keep a
    // negative char from spreading its sign over the higher bytes. Two stations with the same key
    // by chance would merely wait for each other.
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

QString ProductionLog::columns() const {
    return log_row::selectColumns(m_version);
}

// nullopt means the query failed, an empty text that the log holds no key for the station. An
// older schema has no table of stations, so there the answer is empty without asking.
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

// The first key written for a station stays; another key under the same name is refused and not
// put in its place. Called with the station's lock held, so that two first writes of one
// PostgreSQL station do not both find the entry missing. The entry is kept or undone together with
// the row it is written for.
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

// On true a transaction is open, the station is locked and its key stands in the log, and the
// caller must end it with commit() or rollback(). On false no transaction is left open.
bool ProductionLog::beginWrite() {
    if (!m_db.isOpen()) {
        return fail(QStringLiteral("the production log is not open"), {});
    }
    if (!m_key) {
        return fail(QStringLiteral("cannot write to the production log"),
                    QStringLiteral("the station has no key to sign its rows with"));
    }
    // m_version stays below kClaimsVersion only when an older log was opened for reading, because
    // opening for writing migrates it first.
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

// beginWrite() has done the registering, and the commit keeps it without a row in the log. Running
// it again with the same key adds nothing.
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
    // An older log has no table of stations. That is answered with an empty list and not with an
    // error, so that verify() can still check the unsigned chains.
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
    log_row::takeAttempt(e, attempt);
    e.station = m_station;
    if (e.toolVersion.isEmpty())
        e.toolVersion = QStringLiteral(ORVANE_VERSION);
    if (e.operatorName.isEmpty())
        e.operatorName = loginName();
    for (const LogField &field : logFields())
        if (const auto *text = std::get_if<QString LogEntry::*>(&field.member))
            e.**text = storable(e.**text);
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
    e.rowFormat = 3;
    e.hash = entryHash(e);
    e.signature = QString::fromLatin1(m_key->sign(rowSignatureMessage(e.hash)).toHex());
    QSqlQuery insert(m_db);
    insert.prepare(log_row::insertStatement());
    for (const QVariant &value : log_row::values(e)) {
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

// Writes a row that belongs to no claim. The indexes that allow one done row per serial and own
// MMSI hold for it too, so it can be refused without a claim being involved.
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
        q.addBindValue(filter.sinceTime.isValid()
                           ? QDateTime(filter.since, filter.sinceTime, Qt::UTC).toString(Qt::ISODateWithMs)
                           : filter.since.toString(Qt::ISODate));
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
