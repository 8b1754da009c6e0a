#include "station/log_row.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace {

using Type = LogField::Type;
using From = LogField::FromAttempt;
using E = LogEntry;
using A = Attempt;

// clang-format off
constexpr std::array kFields = {
//  column             type          added old         C-order v1  v2  v3  name               heading       member             from          attempt member
    LogField{"station",         Type::Text,   1, nullptr,     true,   0,  0,   0, "station",         "station",    &E::station,        From::No,     {}},
    LogField{"seq",             Type::BigInt, 1, nullptr,     false,  1,  1,   1, "seq",             "seq",        &E::seq,            From::No,     {}},
    LogField{"logged_at",       Type::Text,   1, nullptr,     true,   2,  2,   2, "time",            "time (UTC)", &E::time,           From::Time,   {}},
    LogField{"port",            Type::Text,   1, nullptr,     false,  3,  5,   5, "port",            "port",       &E::port,           From::Text,   &A::port},
    LogField{"plan_line",       Type::Int,    1, nullptr,     false,  4,  6,   6, "plan_line",       "line",       &E::planLine,       From::Number, &A::planLine},
    LogField{"serial",          Type::Text,   1, nullptr,     false,  5,  7,   7, "serial",          "serial",     &E::serial,         From::Text,   &A::serial},
    LogField{"model",           Type::Text,   1, nullptr,     false,  6,  8,   8, "model",           "model",      &E::model,          From::Text,   &A::model},
    LogField{"hw_rev",          Type::Int,    1, nullptr,     false,  7,  9,   9, "hw_rev",          "hw",         &E::hwRevision,     From::Number, &A::hwRevision},
    LogField{"prod_date",       Type::Text,   1, nullptr,     false,  8, 10,  10, "date",            "date",       &E::date,           From::Text,   &A::date},
    LogField{"record_crc",      Type::Text,   1, nullptr,     false,  9, 11,  11, "record_crc",      "crc",        &E::recordCrc,      From::Text,   &A::recordCrc},
    LogField{"own_mmsi",        Type::Text,   1, nullptr,     false, 10, 12,  12, "own_mmsi",        "own mmsi",   &E::ownMmsi,        From::Text,   &A::ownMmsi},
    LogField{"firmware_before", Type::Text,   1, nullptr,     false, 11, 14,  14, "firmware_before", "fw before",  &E::firmwareBefore, From::Text,   &A::firmwareBefore},
    LogField{"firmware_after",  Type::Text,   1, nullptr,     false, 12, 15,  15, "firmware_after",  "fw after",   &E::firmwareAfter,  From::Text,   &A::firmwareAfter},
    LogField{"outcome",         Type::Text,   1, nullptr,     false, 13, 17,  17, "outcome",         "outcome",    &E::outcome,        From::Outcome, {}},
    LogField{"message",         Type::Text,   1, nullptr,     false, 14, 18,  18, "message",         "message",    &E::message,        From::Text,   &A::message},
    LogField{"prev_hash",       Type::Text,   1, nullptr,     false, 15, 24,  33, "prev_hash",       nullptr,      &E::prevHash,       From::No,     {}},
    LogField{"hash",            Type::Text,   1, nullptr,     false, -1, -1,  -1, "hash",            nullptr,      &E::hash,           From::No,     {}},
    LogField{"row_format",      Type::Int,    3, "1",         false, -1, -1,  -1, "row_format",      nullptr,      &E::rowFormat,      From::No,     {}},
    LogField{"kind",            Type::Text,   3, "'attempt'", false, -1,  3,   3, "kind",            nullptr,      &E::kind,           From::No,     {}},
    LogField{"claim_seq",       Type::BigInt, 3, "0",         false, -1,  4,   4, "claim_seq",       nullptr,      &E::claimSeq,       From::No,     {}},
    LogField{"ships",           Type::Text,   3, "''",        false, -1, 13,  13, "ships",           nullptr,      &E::ships,          From::Text,   &A::ships},
    LogField{"firmware_sha256", Type::Text,   3, "''",        false, -1, 16,  16, "firmware_sha256", nullptr,      &E::firmwareSha256, From::Text,   &A::firmwareSha256},
    LogField{"tool_version",    Type::Text,   3, "''",        false, -1, 19,  19, "tool_version",    nullptr,      &E::toolVersion,    From::Text,   &A::toolVersion},
    LogField{"operator_name",   Type::Text,   3, "''",        false, -1, 20,  20, "operator",        nullptr,      &E::operatorName,   From::Text,   &A::operatorName},
    LogField{"plan_sha256",     Type::Text,   3, "''",        false, -1, 21,  21, "plan_sha256",     nullptr,      &E::planSha256,     From::Text,   &A::planSha256},
    LogField{"own_mmsi_before", Type::Text,   3, "''",        false, -1, 22,  22, "own_mmsi_before", nullptr,      &E::ownMmsiBefore,  From::Text,   &A::ownMmsiBefore},
    LogField{"serial_before",   Type::Text,   3, "''",        false, -1, 23,  23, "serial_before",   nullptr,      &E::serialBefore,   From::Text,   &A::serialBefore},
    LogField{"signature",       Type::Text,   3, "''",        false, -1, -1,  -1, "signature",       nullptr,      &E::signature,      From::No,     {}},
    LogField{"firmware_file",   Type::Text,   5, "''",        false, -1, -1,  24, "firmware_file",   nullptr,      &E::firmwareFile,   From::Text,   &A::firmwareFile},
    LogField{"image_sha256",    Type::Text,   5, "''",        false, -1, -1,  25, "image_sha256",    nullptr,      &E::imageSha256,    From::Text,   &A::imageSha256},
    LogField{"bootloader_before", Type::Text, 5, "''",        false, -1, -1,  26, "bootloader_before", nullptr,    &E::bootloaderBefore, From::Text, &A::bootloaderBefore},
    LogField{"bootloader_after", Type::Text,  5, "''",        false, -1, -1,  27, "bootloader_after", nullptr,     &E::bootloaderAfter, From::Text,  &A::bootloaderAfter},
    LogField{"hw_rev_before",   Type::Text,   5, "''",        false, -1, -1,  28, "hw_rev_before",   nullptr,      &E::hwRevBefore,    From::Text,   &A::hwRevBefore},
    LogField{"hw_rev_after",    Type::Text,   5, "''",        false, -1, -1,  29, "hw_rev_after",    nullptr,      &E::hwRevAfter,     From::Text,   &A::hwRevAfter},
    LogField{"ships_before",    Type::Text,   5, "''",        false, -1, -1,  30, "ships_before",    nullptr,      &E::shipsBefore,    From::Text,   &A::shipsBefore},
    LogField{"own_mmsi_after",  Type::Text,   5, "''",        false, -1, -1,  31, "own_mmsi_after",  nullptr,      &E::ownMmsiAfter,   From::Text,   &A::ownMmsiAfter},
    LogField{"ships_after",     Type::Text,   5, "''",        false, -1, -1,  32, "ships_after",     nullptr,      &E::shipsAfter,     From::Text,   &A::shipsAfter},
};
// clang-format on

QVariant valueOf(const LogEntry &entry, const LogField &field) {
    return std::visit([&](auto member) { return QVariant(entry.*member); }, field.member);
}

void setValue(LogEntry &entry, const LogField &field, const QVariant &value) {
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(entry.*member)>;
            if constexpr (std::is_same_v<T, QString>)
                entry.*member = value.toString();
            else if constexpr (std::is_same_v<T, int>)
                entry.*member = value.toInt();
            else
                entry.*member = value.toLongLong();
        },
        field.member);
}

QString sqlType(const LogField &field, bool postgres) {
    switch (field.type) {
    case Type::Text:
        return postgres && field.byteOrder ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
    case Type::Int:
        return QStringLiteral("INTEGER");
    case Type::BigInt:
        return postgres ? QStringLiteral("BIGINT") : QStringLiteral("INTEGER");
    }
    return {};
}

void appendField(QByteArray &out, const QByteArray &bytes) {
    out += QByteArray::number(bytes.size());
    out += ':';
    out += bytes;
    out += ',';
}

QString timeText(const QDateTime &time) {
    return (time.isValid() ? time : QDateTime::currentDateTimeUtc()).toUTC().toString(Qt::ISODateWithMs);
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

std::span<const LogField> logFields() {
    return kFields;
}

QString log_row::text(const LogEntry &entry, const LogField &field) {
    return valueOf(entry, field).toString();
}

QByteArray log_row::signedBytes(const LogEntry &entry) {
    const auto position = [format = entry.rowFormat](const LogField &field) {
        return format == 1 ? field.signedAt1 : format == 2 ? field.signedAt2 : field.signedAt3;
    };
    QList<const LogField *> order;
    for (const LogField &field : kFields)
        if (position(field) >= 0)
            order.append(&field);
    std::sort(order.begin(), order.end(),
              [&position](const LogField *a, const LogField *b) { return position(*a) < position(*b); });
    QByteArray bytes;
    appendField(bytes, QByteArrayLiteral("orvane-production-log-") + QByteArray::number(entry.rowFormat));
    for (const LogField *field : order)
        appendField(bytes, text(entry, *field).toUtf8());
    return bytes;
}

bool log_row::holdsUnsignedValues(const LogEntry &entry) {
    if (entry.rowFormat != 2)
        return false;
    return std::any_of(kFields.begin(), kFields.end(), [&entry](const LogField &field) {
        return field.signedAt2 < 0 && field.signedAt3 >= 0 && !text(entry, field).isEmpty();
    });
}

QString log_row::selectColumns(int schemaVersion) {
    QStringList columns{QStringLiteral("id")};
    for (const LogField &field : kFields)
        columns.append(QString::fromLatin1(field.addedIn <= schemaVersion ? field.column : field.oldValue));
    return columns.join(QStringLiteral(", "));
}

QString log_row::insertStatement() {
    QStringList columns;
    QStringList marks;
    for (const LogField &field : kFields) {
        columns.append(QString::fromLatin1(field.column));
        marks.append(QStringLiteral("?"));
    }
    return QStringLiteral("INSERT INTO production_log (%1) VALUES (%2) RETURNING id")
        .arg(columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
}

QList<QVariant> log_row::values(const LogEntry &entry) {
    QList<QVariant> values;
    for (const LogField &field : kFields)
        values.append(valueOf(entry, field));
    return values;
}

LogEntry log_row::fromValues(const std::function<QVariant(int)> &value) {
    LogEntry entry;
    entry.id = value(0).toLongLong();
    for (qsizetype i = 0; i < qsizetype(kFields.size()); ++i)
        setValue(entry, kFields[i], value(int(i) + 1));
    return entry;
}

QString log_row::createTable(bool postgres) {
    QStringList columns{postgres ? QStringLiteral("id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY")
                                 : QStringLiteral("id INTEGER PRIMARY KEY")};
    for (const LogField &field : kFields)
        if (field.addedIn == 1)
            columns.append(
                QStringLiteral("%1 %2 NOT NULL").arg(QString::fromLatin1(field.column), sqlType(field, postgres)));
    columns.append(QStringLiteral("UNIQUE (station, seq)"));
    return QStringLiteral("CREATE TABLE production_log (%1)").arg(columns.join(QStringLiteral(", ")));
}

QStringList log_row::addedColumns(int version, bool postgres) {
    QStringList statements;
    for (const LogField &field : kFields)
        if (field.addedIn == version && version > 1)
            statements.append(QStringLiteral("ALTER TABLE production_log ADD COLUMN %1 %2 NOT NULL DEFAULT %3")
                                  .arg(QString::fromLatin1(field.column), sqlType(field, postgres),
                                       QString::fromLatin1(field.oldValue)));
    return statements;
}

QJsonObject log_row::json(const LogEntry &entry) {
    QJsonObject object{{QStringLiteral("id"), entry.id}};
    for (const LogField &field : kFields)
        object.insert(QString::fromLatin1(field.name), QJsonValue::fromVariant(valueOf(entry, field)));
    return object;
}

QStringList log_row::csvHeader() {
    QStringList header;
    for (const LogField &field : kFields)
        header.append(QString::fromLatin1(field.name));
    return header;
}

QStringList log_row::csvCells(const LogEntry &entry) {
    QStringList cells;
    for (const LogField &field : kFields)
        cells.append(text(entry, field));
    return cells;
}

QStringList log_row::tableHeadings() {
    QStringList headings;
    for (const LogField &field : kFields)
        if (field.heading)
            headings.append(QString::fromLatin1(field.heading));
    return headings;
}

QStringList log_row::tableCells(const LogEntry &entry) {
    QStringList cells;
    for (const LogField &field : kFields)
        if (field.heading)
            cells.append(text(entry, field));
    return cells;
}

void log_row::takeAttempt(LogEntry &entry, const Attempt &attempt) {
    for (const LogField &field : kFields) {
        switch (field.fromAttempt) {
        case From::No:
            break;
        case From::Time:
            setValue(entry, field, timeText(attempt.time));
            break;
        case From::Outcome:
            setValue(entry, field, attemptOutcomeText(attempt.outcome));
            break;
        case From::Text:
        case From::Number:
            std::visit(
                [&](auto member) {
                    if constexpr (!std::is_same_v<decltype(member), std::monostate>)
                        setValue(entry, field, QVariant(attempt.*member));
                },
                field.attemptMember);
            break;
        }
    }
}

QJsonObject log_row::attemptJson(const Attempt &attempt) {
    LogEntry entry;
    takeAttempt(entry, attempt);
    QJsonObject object;
    for (const LogField &field : kFields)
        if (field.fromAttempt != From::No)
            object.insert(QString::fromLatin1(field.name), QJsonValue::fromVariant(valueOf(entry, field)));
    return object;
}

std::optional<Attempt> log_row::attemptFrom(const QJsonObject &object) {
    Attempt attempt;
    for (const LogField &field : kFields) {
        const QJsonValue value = object.value(QString::fromLatin1(field.name));
        switch (field.fromAttempt) {
        case From::No:
            break;
        case From::Time:
            attempt.time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
            if (!attempt.time.isValid())
                return std::nullopt;
            break;
        case From::Outcome:
            if (const auto outcome = attemptOutcomeFromText(value.toString()))
                attempt.outcome = *outcome;
            else
                return std::nullopt;
            break;
        case From::Text:
        case From::Number:
            std::visit(
                [&](auto member) {
                    using M = decltype(member);
                    if constexpr (std::is_same_v<M, QString Attempt::*>)
                        attempt.*member = value.toString();
                    else if constexpr (std::is_same_v<M, int Attempt::*>)
                        attempt.*member = value.toInt();
                },
                field.attemptMember);
            break;
        }
    }
    return attempt;
}
