#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>
#include <span>
#include <variant>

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
    QString date; // DDMMYY as the production record holds it
    // 8 hexadecimal digits of the record sent (or whose sending was begun); empty when no record went to the beacon
    QString recordCrc;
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
    // The batch's update file (as given) and the SHA-256 of the image the beacon runs after the attempt, as far as
    // the station knows it: the update file's, once the beacon took it or reported its version already; empty when
    // the beacon runs another version, or no update file was given.
    QString firmwareFile;
    QString imageSha256;
    // As the beacon reported them in its device information (without the field's prefix) before the attempt and
    // after the production record; empty where they were not read.
    QString bootloaderBefore;
    QString bootloaderAfter;
    QString hwRevBefore;
    QString hwRevAfter;
    // The eight mothership slots read before the attempt, and the own MMSI and slots read at its last Load (joined
    // as `ships`); empty where they were not read.
    QString shipsBefore;
    QString ownMmsiAfter;
    QString shipsAfter;
};

// The kinds of row, stored as these texts.
namespace row_kind {
inline constexpr const char *kAttempt = "attempt"; // a whole attempt in one row (every row from before claims)
inline constexpr const char *kClaim = "claim";     // a plan row claimed before its beacon is touched
inline constexpr const char *kEnd = "end";         // how the attempt of a claim ended
inline constexpr const char *kScrap = "scrap";     // the beacon that holds a claim's serial is destroyed
} // namespace row_kind

// The outcome text of a claim row.
inline constexpr const char *kClaimedOutcome = "claimed";
// The outcome text of a scrap row.
inline constexpr const char *kScrappedOutcome = "scrapped";

// One row of the log exactly as stored; the texts may come from a beacon or a file (escape them before printing).
// Its fields stand in logFields() below, and everything that stores, signs, reads or prints a row goes through that.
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
    QString outcome; // attemptOutcomeText() of the outcome, kClaimedOutcome or kScrappedOutcome
    QString message;
    QString prevHash; // hexadecimal SHA-256 of the station's previous row, or kGenesisHash for its first row
    QString hash;     // hexadecimal SHA-256 of this row, see ProductionLog::entryHash
    // 1: a row from before rows were signed (its hash covers the fields above only); 2: a signed row; 3: a signed row
    // that also holds what was read from the beacon before and after (the fields after `signature`).
    int rowFormat = 3;
    QString kind = QString::fromLatin1(row_kind::kAttempt);
    qint64 claimSeq = 0; // an end or scrap row: the seq of its claim row (same station); else 0
    QString ships;
    QString firmwareSha256;
    QString toolVersion;
    QString operatorName;
    QString planSha256;
    QString ownMmsiBefore;
    QString serialBefore;
    QString signature; // hexadecimal Ed25519 signature of the station over rowSignatureMessage(hash); format 2 and 3
    QString firmwareFile;
    QString imageSha256;
    QString bootloaderBefore;
    QString bootloaderAfter;
    QString hwRevBefore;
    QString hwRevAfter;
    QString shipsBefore;
    QString ownMmsiAfter;
    QString shipsAfter;
};

// One field of a log row: its column, how it is signed, printed and kept in the journal.
struct LogField {
    enum class Type { Text, Int, BigInt };
    // What part of an Attempt the field is made from.
    enum class FromAttempt { No, Text, Number, Time, Outcome };
    using Member = std::variant<QString LogEntry::*, int LogEntry::*, qint64 LogEntry::*>;
    using AttemptMember = std::variant<std::monostate, QString Attempt::*, int Attempt::*>;

    const char *column;
    Type type;
    // The schema version that added the column, and its value in rows from before (SQL).
    int addedIn;
    const char *oldValue;
    // PostgreSQL: compared and sorted in byte order ("C"), whatever the cluster's locale.
    bool byteOrder;
    // Where the field stands in the signed bytes of row format 1, 2 and 3; -1: not in them.
    int signedAt1;
    int signedAt2;
    int signedAt3;
    // The name in CSV headers, JSON and the journal; the heading of the `log` table (nullptr: not in the table).
    const char *name;
    const char *heading;
    Member member;
    FromAttempt fromAttempt;
    AttemptMember attemptMember;
};

// Every field of a row but its id, in the order of the table's columns and of the CSV header. Never change a field's
// column, type, addedIn or signed positions: stored rows and their hashes rest on them. A new field gets a new schema
// version, and a new row format if it is to be signed.
std::span<const LogField> logFields();

namespace log_row {
// The bytes a row's hash covers: the fields of its rowFormat in their signed order, each length-prefixed UTF-8, and
// prevHash. id, hash, rowFormat (named by the leading tag) and signature are not part of them.
QByteArray signedBytes(const LogEntry &entry);
// A row of format 2 with a value in a field that only format 3 signs: written there afterwards.
bool holdsUnsignedValues(const LogEntry &entry);
// The row's columns for SELECT, id first, in the order of logFields(); those added after `schemaVersion` as the
// values rows from before them have.
QString selectColumns(int schemaVersion);
// INSERT of every field but id; bind with values().
QString insertStatement();
QList<QVariant> values(const LogEntry &entry);
// The row from a query over selectColumns().
LogEntry fromValues(const std::function<QVariant(int)> &value);
// The CREATE TABLE of `addedIn` == 1, and ALTER TABLE ... ADD COLUMN for the fields of `version` (> 1).
QString createTable(bool postgres);
QStringList addedColumns(int version, bool postgres);

// The field's value as text (numbers in decimal).
QString text(const LogEntry &entry, const LogField &field);
// Every field as JSON (numbers as numbers), with the row's id.
QJsonObject json(const LogEntry &entry);
// The CSV header, and every field's text in its order.
QStringList csvHeader();
QStringList csvCells(const LogEntry &entry);
// The `log` table's headings, and the texts of those fields.
QStringList tableHeadings();
QStringList tableCells(const LogEntry &entry);

// An attempt as the journal keeps it: its fields by name (an invalid time is the moment of writing), and back.
QJsonObject attemptJson(const Attempt &attempt);
std::optional<Attempt> attemptFrom(const QJsonObject &object);
// The row's fields that come from the attempt (texts as given; nothing made storable, no defaults).
void takeAttempt(LogEntry &entry, const Attempt &attempt);
} // namespace log_row
