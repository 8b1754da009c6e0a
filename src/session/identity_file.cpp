#include "session/identity_file.h"

#include "codec/nmea_codec.h"
#include "codec/text_escape.h"
#include "platform/regular_file.h"
#include "platform/whole_file.h"
#include "session/identity_outcome.h"
#include "session/outcome_text.h"
#include "session/scan_types.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>

namespace {

// The reader and the writer share these names. A key added here also has to go into the `known`
// list in parseIdentityFile, or a file that carries it is refused.
const QString kFormatKey = QStringLiteral("format");
const QString kOwnKey = QStringLiteral("own_mmsi");
const QString kShipsKey = QStringLiteral("ships");
const QString kFirmwareKey = QStringLiteral("firmware");
const QString kReadAtKey = QStringLiteral("read_at");

// Value appears only in the return type, so callers have to name it: refuse<QString>(...). `error`
// may be null, and the message is then lost.
template <typename Value> std::optional<Value> refuse(QString *error, const QString &message) {
    if (error)
        *error = message;
    return std::nullopt;
}

// Takes the array index, which is one less than the number the user reads: index 2 gives "ShipID
// #3".
QString shipField(int index) {
    return identityFieldName(shipItem(index));
}

// The window's rule for a typed entry: converted and written as nine digits; an empty ship slot is the empty text.
std::optional<QString> checkedMmsi(const QString &field, const QString &text, bool isShip, QString *error) {
    const mmsi::EntryCheck check = mmsi::checkEntry(text, isShip);
    if (check.result != mmsi::EntryCheck::Result::Ok)
        return refuse<QString>(error, QStringLiteral("%1 is %2.").arg(field, outcome_text::entryProblem(check.result)));
    return check.padded;
}

// Works on a copy: the nine identities are replaced by their padded form, while firmware and
// readAt pass through unchanged. The own MMSI is checked first, then the ships in order, and the
// first bad entry ends the check, so `error` names a single field.
std::optional<IdentityFile> checkedValues(const IdentityFile &given, QString *error) {
    IdentityFile checked = given;
    const auto own = checkedMmsi(identityFieldName(ScanItem::Mmsi), given.ownMmsi, false, error);
    if (!own)
        return std::nullopt;
    checked.ownMmsi = *own;
    for (int i = 0; i < nmea::kShipSlotCount; ++i) {
        const auto ship = checkedMmsi(shipField(i), given.ships[static_cast<std::size_t>(i)], true, error);
        if (!ship)
            return std::nullopt;
        checked.ships[static_cast<std::size_t>(i)] = *ship;
    }
    return checked;
}

QString quoted(const QString &key) {
    return QLatin1Char('"') + key + QLatin1Char('"');
}

// The file's bytes, at most kMaxBytes of them.
std::optional<QByteArray> readBounded(const QString &path, QString *error) {
    RegularFile file;
    // Stays empty whether opening or reading failed; the switch below tells the causes apart by
    // file.problem().
    std::optional<QByteArray> bytes;
    if (file.open(path, IdentityFile::kMaxBytes))
        bytes = file.readAll();
    if (bytes)
        return bytes;
    switch (file.problem()) {
    case RegularFile::Problem::NotRegular:
        return refuse<QByteArray>(error, QStringLiteral("Not a regular file."));
    case RegularFile::Problem::TooLarge:
        return refuse<QByteArray>(error, QStringLiteral("The file is larger than 64 KiB."));
    // These share the reason the file object gives. They are listed instead of using a default so
    // that a compiler can warn when Problem gains a value.
    case RegularFile::Problem::Missing:
    case RegularFile::Problem::CannotOpen:
    case RegularFile::Problem::CannotRead:
    case RegularFile::Problem::None:
        break;
    }
    return refuse<QByteArray>(error, file.reason() + QLatin1Char('.'));
}

// The first key that stands twice in one object of a JSON text that has parsed, or nothing. QJsonDocument keeps the
// last of two equal keys without a word, so a file with "own_mmsi" twice would write whichever came last.
std::optional<QString> duplicateKey(const QByteArray &json) {
    QList<std::optional<QSet<QString>>> open; // per open container: the keys seen in an object, nothing for an array
    // A plain scan is enough because the caller has already parsed the text: strings are closed
    // and brackets match.
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{') {
            open.append(QSet<QString>());
        } else if (c == '[') {
            open.append(std::nullopt);
        } else if ((c == '}' || c == ']') && !open.isEmpty()) {
            open.removeLast();
        } else if (c == '"') {
            qsizetype end = i + 1;
            // A backslash skips the character after it too, so the escaped quote in "a\"b" does
            // not end the string.
            while (end < json.size() && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            const QByteArray token = json.mid(i, end - i + 1);
            // Leaves i on the closing quote; the loop's own step then moves past it, so brackets
            // inside a string are not taken for structure.
            i = end;
            // A string directly inside an array is a value and cannot be a key.
            if (open.isEmpty() || !open.last())
                continue;
            // What follows the string decides whether it is a key. In {"a": "b"} the "a" is
            // followed by a colon and counts, while the "b" is followed by a brace and is passed
            // over.
            qsizetype next = end + 1;
            while (next < json.size() && QByteArrayView(" \t\r\n").contains(json.at(next)))
                ++next;
            if (next >= json.size() || json.at(next) != ':')
                continue;
            // The key as a reader sees it, with its escapes resolved ("own\u005fmmsi" is "own_mmsi").
            const QString key = QJsonDocument::fromJson("[" + token + "]").array().at(0).toString();
            if (open.last()->contains(key))
                return key;
            // The set belongs to the innermost open object, so the same key in an outer and a
            // nested object is no duplicate.
            open.last()->insert(key);
        }
    }
    return std::nullopt;
}

} // namespace

// The checks run from the outside in: size, syntax, object, repeated keys, version, unknown keys,
// then each field. Later steps rely on earlier ones; duplicateKey, for one, needs text that has
// parsed.
std::optional<IdentityFile> parseIdentityFile(const QByteArray &json, QString *error) {
    if (json.size() > IdentityFile::kMaxBytes)
        return refuse<IdentityFile>(error, QStringLiteral("The file is larger than 64 KiB."));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return refuse<IdentityFile>(
            error, QStringLiteral("Not JSON: %1 at offset %2.").arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return refuse<IdentityFile>(error, QStringLiteral("Not an identity file: not a JSON object."));
    if (const auto twice = duplicateKey(json))
        return refuse<IdentityFile>(error, QStringLiteral("Field %1 is given twice.").arg(quoted(*twice)));
    const QJsonObject object = document.object();

    // The version is looked at before the unknown keys, so a file of another version is reported
    // as such and not by the first key that is new in it.
    const QJsonValue format = object.value(kFormatKey);
    if (format.isUndefined())
        return refuse<IdentityFile>(error,
                                    QStringLiteral("Not an identity file: %1 is missing.").arg(quoted(kFormatKey)));
    // toInteger gives 0 for a number that is not whole, so 1.5 compares unequal and is refused,
    // while 1.0 passes as 1.
    if (!format.isDouble() || format.toDouble() != static_cast<double>(format.toInteger()))
        return refuse<IdentityFile>(error, QStringLiteral("%1 must be a whole number.").arg(quoted(kFormatKey)));
    if (format.toInteger() != IdentityFile::kFormat)
        return refuse<IdentityFile>(error, QStringLiteral("Unknown format version %1; this program reads version %2.")
                                               .arg(format.toInteger())
                                               .arg(IdentityFile::kFormat));

    const QStringList known{kFormatKey, kOwnKey, kShipsKey, kFirmwareKey, kReadAtKey};
    // Refusing unknown keys makes a misspelt optional key show up as an error instead of being
    // silently left out.
    for (const QString &key : object.keys())
        if (!known.contains(key))
            return refuse<IdentityFile>(error, QStringLiteral("Unknown field %1.").arg(quoted(key)));

    IdentityFile file;
    const QJsonValue own = object.value(kOwnKey);
    if (own.isUndefined())
        return refuse<IdentityFile>(error, QStringLiteral("%1 is missing.").arg(quoted(kOwnKey)));
    if (!own.isString())
        return refuse<IdentityFile>(error, QStringLiteral("%1 must be a text.").arg(quoted(kOwnKey)));
    file.ownMmsi = own.toString();

    const QJsonValue ships = object.value(kShipsKey);
    if (ships.isUndefined())
        return refuse<IdentityFile>(error, QStringLiteral("%1 is missing.").arg(quoted(kShipsKey)));
    if (!ships.isArray())
        return refuse<IdentityFile>(error, QStringLiteral("%1 must be a list of 8 texts.").arg(quoted(kShipsKey)));
    const QJsonArray shipList = ships.toArray();
    // The exact count is required before the loop below, which reads the list by slot number.
    if (shipList.size() != nmea::kShipSlotCount)
        return refuse<IdentityFile>(
            error, QStringLiteral("%1 has %2 entries; 8 expected.").arg(quoted(kShipsKey)).arg(shipList.size()));
    for (int i = 0; i < nmea::kShipSlotCount; ++i) {
        if (!shipList.at(i).isString())
            return refuse<IdentityFile>(
                error, QStringLiteral("%1 must be a text (\"\" for an empty slot).").arg(shipField(i)));
        file.ships[static_cast<std::size_t>(i)] = shipList.at(i).toString();
    }

    const QJsonValue firmware = object.value(kFirmwareKey);
    // A key that is left out keeps the field empty, but an explicit null is not undefined and is
    // refused as not being a text.
    if (!firmware.isUndefined()) {
        if (!firmware.isString())
            return refuse<IdentityFile>(error, QStringLiteral("%1 must be a text.").arg(quoted(kFirmwareKey)));
        file.firmware = firmware.toString();
    }

    const QJsonValue readAt = object.value(kReadAtKey);
    if (!readAt.isUndefined()) {
        // A value that is not a string becomes an invalid time, so it gets the same message as a
        // malformed date.
        const QDateTime time = readAt.isString() ? QDateTime::fromString(readAt.toString(), Qt::ISODate) : QDateTime();
        // Without an offset the time would be read as local time, which differs between machines.
        if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
            return refuse<IdentityFile>(error,
                                        QStringLiteral("%1 must be a date and time in ISO 8601 with its offset, e.g. "
                                                       "\"2026-12-16T09:30:00Z\".")
                                            .arg(quoted(kReadAtKey)));
        // "2026-12-16T10:30:00+01:00" is kept as 09:30 UTC.
        file.readAt = time.toUTC();
    }

    // Up to here the identities are the raw texts of the file; this converts them and refuses the
    // invalid ones.
    return checkedValues(file, error);
}

IdentityFile identityFileOf(const IdentityOutcome &outcome) {
    IdentityFile file;
    file.ownMmsi = outcome.identities.own.text;
    file.ships = outcome.identities.ships;
    file.firmware = outcome.firmware;
    file.readAt = QDateTime::currentDateTimeUtc();
    return file;
}

std::optional<IdentityFile> readIdentityFile(const QString &path, QString *error) {
    const auto bytes = readBounded(path, error);
    if (!bytes)
        return std::nullopt;
    return parseIdentityFile(*bytes, error);
}

std::optional<QByteArray> formatIdentityFile(const IdentityFile &file, QString *error) {
    const auto checked = checkedValues(file, error);
    if (!checked)
        return std::nullopt;
    QJsonArray ships;
    for (const QString &ship : checked->ships)
        ships.append(ship);
    // QJsonObject keeps its keys sorted, so the order given here is not the order in the file.
    QJsonObject object{{kFormatKey, IdentityFile::kFormat},
                       {kOwnKey, checked->ownMmsi},
                       {kShipsKey, ships},
                       {kFirmwareKey, checked->firmware}};
    // An unknown time is left out altogether, because the reader would refuse an empty "read_at".
    if (checked->readAt.isValid())
        object.insert(kReadAtKey, checked->readAt.toUTC().toString(Qt::ISODate));
    return codec::escapedJson(QJsonDocument(object), QJsonDocument::Indented);
}

bool writeIdentityFile(const QString &path, const IdentityFile &file, QString *error) {
    const auto text = formatIdentityFile(file, error);
    if (!text)
        return false;
    return writeWholeFile(path, *text, error);
}
