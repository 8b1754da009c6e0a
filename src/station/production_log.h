#pragma once

#include "station/checkpoint.h"
#include "station/station_key.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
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
// The outcome of a text that attemptOutcomeText() gives; nothing for any other text.
std::optional<AttemptOutcome> attemptOutcomeFromText(const QString &text);

// What the batch runner hands over for one attempt on one beacon.
struct Attempt {
    QDateTime time; // invalid: the moment of writing; stored in UTC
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
    // The eight mothership slots written, joined by "," (an empty slot is empty); empty when none was written.
    QString ships;
    QString firmwareSha256; // hexadecimal SHA-256 of the update file sent; empty: no update file
    QString toolVersion;    // empty: this program's version
    QString operatorName;   // empty: the login name of the user running this program
    QString planSha256;     // hexadecimal SHA-256 of the plan file the row came from
    // What the beacon held before the attempt, as read from it; empty where it was not read. (The firmware before is
    // firmwareBefore.)
    QString ownMmsiBefore;
    QString serialBefore;
};

// The kinds of row, stored as these texts.
namespace row_kind {
inline constexpr const char *kAttempt = "attempt"; // a whole attempt in one row (every row from before claims)
inline constexpr const char *kClaim = "claim";     // a plan row claimed before its beacon is touched
inline constexpr const char *kEnd = "end";         // how the attempt of a claim ended
} // namespace row_kind

// The outcome text of a claim row.
inline constexpr const char *kClaimedOutcome = "claimed";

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
    QString outcome; // attemptOutcomeText() of the outcome, or kClaimedOutcome
    QString message;
    QString prevHash; // hexadecimal SHA-256 of the station's previous row, or kGenesisHash for its first row
    QString hash;     // hexadecimal SHA-256 of this row, see ProductionLog::entryHash
    // 1: a row from before rows were signed (its hash covers the fields above only); 2: a signed row.
    int rowFormat = 2;
    QString kind = QString::fromLatin1(row_kind::kAttempt);
    qint64 claimSeq = 0; // an end row: the seq of its claim row (same station); else 0
    QString ships;
    QString firmwareSha256;
    QString toolVersion;
    QString operatorName;
    QString planSha256;
    QString ownMmsiBefore;
    QString serialBefore;
    QString signature; // hexadecimal Ed25519 signature of the station over rowSignatureMessage(hash); format 2
};

struct LogFilter {
    QDate since;    // invalid: from the start; else rows from 00:00 UTC of that day on
    QString serial; // empty: every serial
};

enum class ChainBreakKind {
    Changed,    // the row's fields do not match its hash
    Missing,    // a seq is missing: the row was removed
    Unlinked,   // the row's previous hash is not the hash of the row before it
    Inserted,   // the row was stored after rows that follow it, or its seq appears twice
    Forged,     // the row's signature is not the station's over its hash (or the station has no key in the log)
    Truncated,  // a checkpoint names rows that are gone from the end (or the whole log is gone)
    Rewritten,  // the row a checkpoint names is not the one in the log
    KeyChanged, // the station's public key in the log is not the key of its checkpoint
    Unpinned,   // checkpoints were given, but none for this station: its rows and key stand only in the database
};

struct ChainBreak {
    QString station;
    qint64 seq = 0; // the row named; for Missing, the seq that is gone; for Truncated, the first row gone
    qint64 id = 0;  // the stored row where the break was seen; 0 where no row is
    ChainBreakKind kind = ChainBreakKind::Changed;
    QString reason; // a sentence for people
};

struct StationChain {
    QString station;
    qint64 rows = 0;
    QString headHash;      // hash of the station's last row; worth writing down elsewhere, see Checkpoint
    QString publicKey;     // hexadecimal; empty when the log holds no key for the station
    QString headSignature; // the last row's signature; empty when it is unsigned
    Checkpoint checkpoint() const;
};

struct VerifyReport {
    QList<StationChain> stations; // ordered by station
    // The first break of each station whose chain is broken, then what the checkpoints found.
    QList<ChainBreak> breaks;
    int checkpointsChecked = 0;
    bool intact() const { return breaks.isEmpty(); }
};

// A station and the public key it signs its rows with.
struct StationRecord {
    QString station;
    QString publicKey; // hexadecimal
    QString registeredAt;
};

// A serial and own MMSI that went into a beacon, as a row with the outcome Done says.
struct DoneIdentity {
    QString serial;
    QString ownMmsi;
    QString station;
};

// A plan row claimed by this station: its claim row.
struct Claim {
    qint64 seq = 0; // the claim row's seq in this station's chain
    QString serial;
    QString ownMmsi;
    QString port;
    int planLine = 0;
    QString time;
    QString message; // the claim row's message (a batch puts its run there)
};

struct ClaimResult {
    enum class Status {
        Claimed, // the row is this station's now: prepare the beacon, then endAttempt()
        Taken,   // another claim holds the serial or the own MMSI (`station` has it): take the next row
        Done,    // the serial or the own MMSI is done already (by `station`): never prepare it again
        Failed,  // the log could not be written or read: errorString(); touch no beacon
    };
    Status status = Status::Failed;
    Claim claim;     // Claimed
    QString station; // Taken, Done: the station that holds or finished it
    QString serial;  // Taken, Done: the serial and own MMSI of that claim or done row
    QString ownMmsi;
    QString message; // Taken, Done: a sentence for people
};

// An end written, or found already in the log.
struct EndedAttempt {
    LogEntry row;
    bool alreadyLogged = false; // the claim had ended so before; nothing was written
};

// What one transaction of endAndClaim() or claimFirst() did.
struct ClaimPass {
    bool committed = false;            // false: nothing was written (errorString() says why)
    std::optional<EndedAttempt> ended; // the end written (or found), when one was asked for
    // One result per candidate tried, in their order: Taken and Done for those passed over, then Claimed for the
    // one claimed (none when every candidate was passed over). A Failed one ends the list, and nothing was written.
    QList<ClaimResult> results;

    const ClaimResult *claimed() const {
        return !results.isEmpty() && results.last().status == ClaimResult::Status::Claimed ? &results.last() : nullptr;
    }
};

// The production log: rows about the attempts on beacons, in SQLite (a file) or PostgreSQL (shared by the stations of
// a factory), through Qt SQL.
//
// Rows are only ever added. Each station's rows form a hash chain, and each row carries the station's Ed25519
// signature over its hash, with the station's public key standing in the log (production_stations): a row that is
// changed, removed, inserted, forged or moved to another station shows up in verify(). What a chain cannot show by
// itself (its last rows removed, the whole log dropped, a station's key and rows replaced together, a made-up station)
// shows against checkpoints written down elsewhere (Checkpoint, verify(checkpoints)).
//
// A plan row goes into a beacon through a claim: claim() writes a claim row and takes the serial and the own MMSI in
// production_claims, whose unique keys let at most one claim per serial and per own MMSI be open across all stations;
// endAttempt() writes how it ended and frees the claim. Unique indexes on the log let at most one row with the
// outcome Done stand per serial and per own MMSI. A claim left open by a killed run stays open (openClaims()) until
// the station ends it.
//
// Each instance owns its own database connection; use it from the thread that opened it. Several instances, in one
// process or many, may write to the same database at once. Failures come back as false / nullopt with errorString()
// saying what went wrong.
class ProductionLog {
public:
    enum class Access {
        ReadWrite,     // creates the database if missing (its folder must exist), brings its schema up to date
        ReadOnly,      // the log must exist; nothing is written
        WriteExisting, // as ReadWrite, but the log must exist already: nothing is created
    };

    static constexpr int kSchemaVersion = 3;
    static constexpr const char *kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

    // Station name: this machine's host name unless given. Rows are signed with `key`; without one nothing can be
    // written.
    explicit ProductionLog(QString station = {}, std::shared_ptr<const StationKey> key = {});
    ~ProductionLog();
    ProductionLog(const ProductionLog &) = delete;
    ProductionLog &operator=(const ProductionLog &) = delete;

    // A file under the user's data folder; the folder is made when a log is opened there to be written.
    static QString defaultLocation();
    // Why `address` cannot hold a production log (empty, an SQLite database in memory that is lost at exit, or an
    // address of a kind other than postgresql://);
    // empty when it may.
    static QString addressProblem(const QString &address);

    // How long a write waits for another writer to finish before it fails; takes effect at open().
    void setLockTimeout(std::chrono::milliseconds timeout) { m_lockTimeout = timeout; }
    void setStationKey(std::shared_ptr<const StationKey> key) { m_key = std::move(key); }

    // address: a file path (SQLite), or postgresql://[user@][host][:port]/dbname[?host=/socket/folder] (PostgreSQL;
    // a host starting with "/" is the folder of a unix-domain socket; the password comes from ~/.pgpass or
    // PGPASSWORD, never from the address).
    bool open(const QString &address, Access access = Access::ReadWrite);
    bool isOpen() const { return m_db.isOpen(); }
    // After a failed open(): the address holds no production log (no file, or a database without the log's tables),
    // as opposed to one that cannot be reached or read.
    bool noLog() const { return m_noLog; }
    // The address as opened, in one form for one log (an SQLite file's absolute path), to remember it by.
    QString address() const { return m_address; }
    // The same form of an address before it is opened.
    static QString addressOf(const QString &address);
    QString station() const { return m_station; }
    QString errorString() const { return m_error; }

    // Puts this station's public key into the log, or checks that the key there is this station's. Every write does
    // the same; a batch calls it first to fail before any beacon is touched.
    bool registerStation();
    std::optional<QList<StationRecord>> stations();

    // Claims the attempt's serial and own MMSI for this station in one transaction, writing a claim row with the
    // attempt's fields (the outcome is ignored). See ClaimResult for what each status asks of the caller.
    ClaimResult claim(const Attempt &attempt);
    // Ends the claim with the attempt's outcome in a row of its own and frees the claim, in one transaction. The end
    // row carries the claim's serial and own MMSI (an attempt that names others is refused). Ending a claim that has
    // ended with the same outcome writes nothing and gives that row (a journal replayed twice); with another outcome
    // it fails.
    std::optional<EndedAttempt> endAttempt(const Claim &claim, const Attempt &attempt);
    // This station's claims that have no end row (left by a run that was killed or lost the database), oldest first.
    std::optional<QList<Claim>> openClaims();

    // In one transaction: ends `ending` (when given) as endAttempt() does, then claims the first of `candidates`
    // that is free, passing over those taken or done. So a port that has finished one beacon holds its next row with
    // one commit (one sync to disk) instead of two. Nothing is written when any part fails.
    ClaimPass endAndClaim(const Claim *ending, const Attempt &end, const QList<Attempt> &candidates);
    // The same without an end: the first of `candidates` that is free, in one transaction.
    ClaimPass claimFirst(const QList<Attempt> &candidates);

    // What one claim pass or end of an attempt cost: the port it was for, its time in the log (the whole
    // transaction), and how many candidates it passed over because another claim or a Done held them.
    struct WriteCost {
        QString port;
        qint64 ns = 0;
        int passedOver = 0;
    };
    // Told of every endAndClaim(), claimFirst() and endAttempt(), in the thread that made it; for measurements.
    void setWriteCostObserver(std::function<void(const WriteCost &)> observer) {
        m_writeCostObserver = std::move(observer);
    }

    // Rows whose serial is `serial` or whose own MMSI is `ownMmsi`, from every station, ordered by station and seq:
    // what the log knows of the identities a beacon holds.
    std::optional<QList<LogEntry>> rowsNaming(const QString &serial, const QString &ownMmsi);

    // Closes the connection and opens the same log again (it must exist): after the database server restarted, or
    // the file could not be written for a while.
    bool reopen();

    // Stores the attempt as the station's next row, not tied to a claim, and commits it before returning. The row
    // as stored, or nullopt.
    std::optional<LogEntry> append(const Attempt &attempt);

    // Rows ordered by station and seq.
    std::optional<QList<LogEntry>> list(const LogFilter &filter = {});

    // Checks every station's chain and every signature, and the log against the checkpoints given: rows a
    // checkpoint names must still stand as it says, with the key it names; with any checkpoint given, every station
    // of the log must have one.
    std::optional<VerifyReport> verify(const QList<Checkpoint> &checkpoints = {});
    // Only the checks against the checkpoints, without going through every row; for a batch's start.
    std::optional<QList<ChainBreak>> checkCheckpoints(const QList<Checkpoint> &checkpoints);
    // Every station's chain as it stands now, each with its last row's own signature; ordered by station.
    std::optional<QList<Checkpoint>> checkpoints();

    // Every serial and own MMSI written by an attempt whose outcome is Done, from every station of the log.
    std::optional<QList<DoneIdentity>> doneIdentities();
    // Every serial with an attempt whose outcome is Done, with the own MMSI its last such attempt wrote; from every
    // station of the log.
    std::optional<QHash<QString, QString>> doneSerials();

    // SHA-256 over a length-prefixed encoding of the row's fields and prevHash (those of its rowFormat); id, hash and
    // signature are not part of it.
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
    bool beginWrite();
    ClaimPass endAndClaimUnobserved(const Claim *ending, const Attempt &end, const QList<Attempt> &candidates);
    std::optional<EndedAttempt> endAttemptUnobserved(const Claim &claim, const Attempt &attempt);
    bool ensureRegistered();
    std::optional<QString> publicKeyOf(const QString &station);
    LogEntry entryOf(const Attempt &attempt) const;
    // Gives the row this station's next seq, its hash and signature, and inserts it; on failure the transaction is
    // rolled back.
    std::optional<LogEntry> insertRow(LogEntry entry);
    std::optional<LogEntry> rowAt(const QString &station, qint64 seq);
    // Inside a write transaction; on failure the transaction is rolled back.
    ClaimResult claimInTransaction(const Attempt &attempt);
    std::optional<EndedAttempt> endInTransaction(const Claim &claim, const Attempt &attempt);
    // Runs a SAVEPOINT command; on failure the transaction is rolled back.
    bool savepoint(const char *command);
    void closeConnection();
    std::optional<LogEntry> endOf(qint64 claimSeq);
    QString columns() const;

    QString m_station;
    std::shared_ptr<const StationKey> m_key;
    QString m_connection;
    QSqlDatabase m_db;
    Dialect m_dialect = Dialect::Sqlite;
    int m_version = 0;
    QString m_address;
    QString m_openedAs; // the address as given to open(), for reopen()
    bool m_noLog = false;
    std::chrono::milliseconds m_lockTimeout{10000};
    QString m_error;
    std::function<void(const WriteCost &)> m_writeCostObserver;
};
