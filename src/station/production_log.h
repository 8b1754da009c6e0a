#pragma once

#include "station/checkpoint.h"
#include "station/log_row.h"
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

struct LogFilter {
    QDate since;     // invalid: from the start; else rows from 00:00 UTC of that day on
    QString serial;  // empty: every serial
    QTime sinceTime; // with since: rows from this time (UTC) of that day on; invalid: 00:00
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
    // The scrap rows: beacons declared destroyed, by whom and why (their rows are checked like every other).
    QList<LogEntry> scrapped;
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
    // Left open by a run: its attempt had begun to write the beacon's identity (StationHome::noteWriting), so the
    // beacon it was on may hold the row.
    bool mayHaveWritten = false;
};

struct ClaimResult {
    enum class Status {
        Claimed, // the row is this station's now: prepare the beacon, then endAttempt()
        Taken,   // another claim holds the serial or the own MMSI (`station` has it): take the next row
        Done,    // the serial or the own MMSI is done already (by `station`): never prepare it again
        // An attempt on the serial or the own MMSI ended without Done after writing into its beacon (on `port` of
        // `station`): only that beacon takes the row again, until it is declared scrapped (ProductionLog::scrap).
        Held,
        Failed, // the log could not be written or read: errorString(); touch no beacon
    };
    Status status = Status::Failed;
    Claim claim;     // Claimed
    QString station; // Taken, Done: the station that holds or finished it
    QString serial;  // Taken, Done: the serial and own MMSI of that claim or done row
    QString ownMmsi;
    QString port;    // Held: where the beacon was
    QString message; // Taken, Done, Held: a sentence for people
};

// What ProductionLog::scrap() did.
struct ScrapResult {
    enum class Status {
        Scrapped, // `row` is the signed scrap row; the serial and own MMSI may go to a fresh beacon now
        Refused,  // `message`: nothing holds the serial, it is done, or another station's claim holds it
        Failed,   // the log could not be written or read (`message`)
    };
    Status status = Status::Failed;
    LogEntry row;
    QString message;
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

    static constexpr int kSchemaVersion = 5;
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
    // An address as messages show it: a file's path with the system's separators.
    static QString shownAddress(const QString &address);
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

    // Declares the beacon that holds `serial` destroyed, in a signed row of its own that names the operator (empty:
    // the login name) and the reason: an attempt that may have written into it (one that failed after its record, or
    // one of this station left open, which is ended here) no longer keeps its row from a fresh beacon.
    ScrapResult scrap(const QString &serial, const QString &reason, const QString &operatorName = {});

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
    // A station whose values in the log make no well-formed line is left out (`skipped` names it and why).
    std::optional<QList<Checkpoint>> checkpoints(QStringList *skipped = nullptr);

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
