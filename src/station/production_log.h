#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <optional>

// How one attempt at preparing a beacon ended. Stored as its text (attemptOutcomeText), so the log stays readable
// without this program.
enum class AttemptOutcome {
    Done,          // every step confirmed and the beacon reports what was written
    PortNotOpened, // the port could not be opened
    NoAnswer,      // the beacon stayed silent
    Mismatch,      // the beacon reports something other than what was written
    BeaconError,   // the bootloader answered "Error"
    NotConfirmed,  // no confirmation after the last step
    DeviceLost,    // the port's device went away
    Aborted,       // the run was stopped before the beacon was finished
};

QString attemptOutcomeText(AttemptOutcome outcome);

// What the batch runner hands over for one attempt on one beacon.
struct Attempt {
    QDateTime time; // invalid: the moment of append; stored in UTC
    QString port;
    int planLine = 0; // line of the plan file the row came from
    QString serial;
    QString model;
    int hwRevision = 0;
    QString date;      // DDMMYY as the production record holds it
    QString recordCrc; // 8 hexadecimal digits; empty when no record was written
    QString ownMmsi;
    QString firmwareBefore;
    QString firmwareAfter;
    AttemptOutcome outcome = AttemptOutcome::Aborted;
    QString message;
};

// One row of the log exactly as stored; the texts may come from a beacon or a file (escape them before printing).
struct LogEntry {
    qint64 id = 0;
    QString station;
    qint64 seq = 0; // 1, 2, 3 ... per station
    QString time;   // ISO 8601 in UTC with milliseconds, e.g. "2024-05-01T12:00:00.000Z"
    QString port;
    int planLine = 0;
    QString serial;
    QString model;
    int hwRevision = 0;
    QString date;
    QString recordCrc;
    QString ownMmsi;
    QString firmwareBefore;
    QString firmwareAfter;
    QString outcome; // attemptOutcomeText() of the outcome
    QString message;
    QString prevHash; // hexadecimal SHA-256 of the station's previous row, or kGenesisHash for its first row
    QString hash;     // hexadecimal SHA-256 of this row, see ProductionLog::entryHash
};

struct LogFilter {
    QDate since;    // invalid: from the start; else rows from 00:00 UTC of that day on
    QString serial; // empty: every serial
};

enum class ChainBreakKind {
    Changed,  // the row's fields do not match its hash
    Missing,  // a seq is missing: the row was removed
    Unlinked, // the row's previous hash is not the hash of the row before it
    Inserted, // the row was stored after rows that follow it, or its seq appears twice
};

struct ChainBreak {
    QString station;
    qint64 seq = 0; // the row named; for Missing, the seq that is gone
    qint64 id = 0;  // the stored row where the break was seen
    ChainBreakKind kind = ChainBreakKind::Changed;
    QString reason; // a sentence for people
};

struct StationChain {
    QString station;
    qint64 rows = 0;
    QString headHash; // hash of the station's last row; worth writing down elsewhere, see verify()
};

struct VerifyReport {
    QList<StationChain> stations; // ordered by station
    QList<ChainBreak> breaks;     // the first break of each station whose chain is broken
    bool intact() const { return breaks.isEmpty(); }
};

// The production log: one row per attempt on a beacon, in SQLite (a file) or PostgreSQL (shared by the stations of a
// factory), through Qt SQL. Each station's rows form a hash chain, so a row that is changed, removed or inserted
// afterwards shows up in verify(). An unkeyed chain cannot show a station's chain rewritten from some row to its end,
// nor its last rows removed; comparing the head hashes that verify() reports with ones written down earlier can.
//
// Each instance owns its own database connection; use it from the thread that opened it. Several instances, in one
// process or many, may append to the same database at once. Failures come back as false / nullopt with
// errorString() saying what went wrong.
class ProductionLog {
public:
    enum class Access {
        ReadWrite, // creates the database if missing (its folder must exist), brings its schema up to date
        ReadOnly,  // the log must exist; nothing is written
    };

    static constexpr int kSchemaVersion = 2;
    static constexpr const char *kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

    // Station name: this machine's host name unless given.
    explicit ProductionLog(QString station = {});
    ~ProductionLog();
    ProductionLog(const ProductionLog &) = delete;
    ProductionLog &operator=(const ProductionLog &) = delete;

    // A file under the user's data folder (the folder is created).
    static QString defaultLocation();

    // How long an append waits for another appender to finish before it fails; takes effect at open().
    void setLockTimeout(std::chrono::milliseconds timeout) { m_lockTimeout = timeout; }

    // address: a file path (SQLite), or postgresql://[user@][host][:port]/dbname[?host=/socket/folder] (PostgreSQL;
    // a host starting with "/" is the folder of a unix-domain socket; the password comes from ~/.pgpass or
    // PGPASSWORD, never from the address).
    bool open(const QString &address, Access access = Access::ReadWrite);
    bool isOpen() const { return m_db.isOpen(); }
    QString station() const { return m_station; }
    QString errorString() const { return m_error; }

    // Stores the attempt as the station's next row and commits it before returning. The row as stored, or nullopt.
    std::optional<LogEntry> append(const Attempt &attempt);

    // Rows ordered by station and seq.
    std::optional<QList<LogEntry>> list(const LogFilter &filter = {});

    std::optional<VerifyReport> verify();

    // Every serial with an attempt whose outcome is Done, with the own MMSI its last such attempt wrote; from every
    // station of the log.
    std::optional<QHash<QString, QString>> doneSerials();

    // SHA-256 over a length-prefixed encoding of the row's fields and prevHash; id and hash are not part of it.
    static QString entryHash(const LogEntry &entry);

private:
    enum class Dialect { Sqlite, Postgres };

    bool fail(const QString &context, const QString &detail);
    bool openSqlite(const QString &path, Access access);
    bool openPostgres(const QString &address);
    bool prepareSchema(Access access);
    bool migrate(int from);
    std::optional<int> schemaVersion();
    bool begin();
    bool commit();
    void rollback();
    bool lockStation();

    QString m_station;
    QString m_connection;
    QSqlDatabase m_db;
    Dialect m_dialect = Dialect::Sqlite;
    std::chrono::milliseconds m_lockTimeout{10000};
    QString m_error;
};
