/*
 * Turns the bytes of a plan into checked rows, and compares those rows with what the production
 * log already holds. Parsing runs in stages: CSV records with their line numbers, UTF-8 cells, the
 * header, then the rows. A failure in an early stage ends the parse at once, while problems of
 * rows are gathered over the whole file so that they can be mended in one go. A plan is returned
 * only when that list stays empty. The log comparisons come afterwards and need such a plan.
 */
#include "station/batch_plan.h"

#include "station/beacon_result.h"

#include "codec/nmea_codec.h"
#include "codec/text_escape.h"
#include "session/outcome_text.h"
#include "session/production_record.h"
#include "station/bounded_file.h"

#include <QCryptographicHash>
#include <QDate>
#include <QSet>
#include <QStringDecoder>
#include <QStringList>

#include <csv.h>

#include <algorithm>

namespace {

// The order is part of the format: readHeader compares these by position and checkRow fetches the
// cells by fixed index 0 to 3. The names are in lower case because the header cells are lowered
// before the comparison.
const QStringList kRequiredColumns = {QStringLiteral("serial"), QStringLiteral("model"), QStringLiteral("hw_rev"),
                                      QStringLiteral("own_mmsi")};
const QString kDateColumn = QStringLiteral("date");

constexpr int kMaxErrorsShown = 20;

// A record read by libcsv, with the line its first byte stood on.
struct CsvRecord {
    int line = 0;
    QList<QByteArray> fields;
};

// The state shared by the two libcsv callbacks and the loop that feeds them. `line` is where the
// byte being fed stands, while current.line is where the open record began; they differ once a
// quoted field contains a line break.
struct CsvReader {
    QList<CsvRecord> records;
    CsvRecord current;
    int line = 1;
    bool awaitingRecord = true;

    // Called at the end of a field. The bytes are copied, because libcsv reuses its buffer for the
    // next field.
    static void onField(void *data, size_t length, void *self) {
        auto *reader = static_cast<CsvReader *>(self);
        reader->current.fields.append(QByteArray(static_cast<const char *>(data), static_cast<qsizetype>(length)));
    }
    static void onRecord(int, void *self) {
        auto *reader = static_cast<CsvReader *>(self);
        // The record is moved out, so `current` is set to a fresh one before the next field is
        // appended to it.
        reader->records.append(std::move(reader->current));
        reader->current = {};
        reader->awaitingRecord = true;
    }
};

// Splits the bytes into records. libcsv is fed one byte at a time so that each record knows its line, which the
// error messages name. Nothing, with a reason, when the text is not CSV (a stray quote, an unterminated field).
std::optional<QList<CsvRecord>> splitRecords(const QByteArray &bytes, QString *error) {
    csv_parser parser;
    // By default libcsv tolerates stray quotes and accepts an unclosed quoted field at the end.
    // The first flag makes csv_parse fail on the former, the second makes csv_fini fail on the
    // latter.
    if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) {
        *error = QStringLiteral("cannot read CSV: out of memory");
        return std::nullopt;
    }
    CsvReader reader;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (reader.awaitingRecord && c != '\r' && c != '\n') {
            reader.current.line = reader.line;
            reader.awaitingRecord = false;
        }
        // csv_parse returns the number of bytes it took, so for a single byte anything other than
        // 1 is an error. The line counter moves on only after this call, so an error at a "\n"
        // still names the line it ends.
        if (csv_parse(&parser, &c, 1, CsvReader::onField, CsvReader::onRecord, &reader) != 1) {
            *error = QStringLiteral("line %1: not CSV (%2)").arg(reader.line).arg(csv_strerror(csv_error(&parser)));
            csv_free(&parser);
            return std::nullopt;
        }
        if (c == '\n')
            ++reader.line;
    }
    // This also delivers the last record when the file does not end in a line break. The error
    // names the line where the record began, because an open quote swallows the rest of the file
    // and reader.line would point to its end.
    if (csv_fini(&parser, CsvReader::onField, CsvReader::onRecord, &reader) != 0) {
        *error = QStringLiteral("line %1: not CSV (a quoted field is not closed)").arg(reader.current.line);
        csv_free(&parser);
        return std::nullopt;
    }
    csv_free(&parser);
    return reader.records;
}

bool hasControlCharacter(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        // Covers the range below the space, DEL and the block after it: U+0085 counts as a control
        // character, U+00A0 does not.
        return u < 0x20 || (u >= 0x7F && u < 0xA0);
    });
}

// The first character of `text` that the device line cannot carry back, described for a message: the line is
// comma-separated, "*" opens its checksum and "$" a sentence, and it carries printable ASCII only. (Control
// characters have a message of their own.)
std::optional<QString> unsendable(const QString &text) {
    // Characters below 0x20 pass through here without a finding, so checkRow asks
    // hasControlCharacter first.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u',' || u == u'*' || u == u'$')
            return QStringLiteral("\"%1\"").arg(c);
        if (u > 0x7E)
            return QStringLiteral("\"%1\" (outside printable ASCII)").arg(c);
    }
    return std::nullopt;
}

// Quoted for a message, with control characters written out so that a hostile plan cannot steer the terminal.
QString quoted(const QString &text) {
    return QLatin1Char('"') + codec::escapeControlCharacters(text) + QLatin1Char('"');
}

struct Header {
    bool hasDate = false;
    int ships = 0;
    qsizetype columns = 0;
};

// Matches the names strictly from left to right; `ok` turns false at the first mismatch and stops
// the loops. For serial,model,hw_rev,own_mmsi,ship1,ship2 the result is no date, two ships and six
// columns. A header that goes from own_mmsi straight to ship2 is refused, since the first ship
// column has to be ship1.
std::optional<Header> readHeader(const QStringList &names, QString *error) {
    QStringList expected = kRequiredColumns;
    Header header;
    header.columns = names.size();
    bool ok = names.size() >= kRequiredColumns.size();
    for (qsizetype i = 0; ok && i < kRequiredColumns.size(); ++i)
        ok = names.at(i).trimmed().toLower() == kRequiredColumns.at(i);
    qsizetype next = kRequiredColumns.size();
    if (ok && next < names.size() && names.at(next).trimmed().toLower() == kDateColumn) {
        header.hasDate = true;
        ++next;
    }
    for (; ok && next < names.size(); ++next) {
        ++header.ships;
        ok = header.ships <= BatchPlan::kShipColumns &&
             names.at(next).trimmed().toLower() == QStringLiteral("ship%1").arg(header.ships);
    }
    if (!ok) {
        *error = QStringLiteral("line 1: the header must be serial,model,hw_rev,own_mmsi followed by date and "
                                "ship1 to ship8 where wanted, in this order; found %1")
                     .arg(quoted(names.join(QLatin1Char(','))));
        return std::nullopt;
    }
    return header;
}

// Every problem of one row, each a sentence; the row when there is none.
std::optional<PlanRow> checkRow(const Header &header, int line, const QStringList &cells, QStringList *problems) {
    // The cells are fetched by index from here on, so a row of another length has to end here. An
    // empty cell still counts as a field: a row may leave ships blank but may not drop their
    // commas.
    if (cells.size() != header.columns) {
        problems->append(
            QStringLiteral("line %1: %2 fields, the header has %3").arg(line).arg(cells.size()).arg(header.columns));
        return std::nullopt;
    }
    // The list is shared by all rows of the plan, so this row is judged by whether the list grew,
    // not by whether it is empty.
    const qsizetype before = problems->size();
    const auto problem = [&](const QString &text) {
        problems->append(QStringLiteral("line %1: %2").arg(line).arg(text));
    };

    PlanRow row;
    row.line = line;
    row.serial = cells.at(0);
    row.model = cells.at(1);
    // Walks the optional columns. With a date column the date is cell 4 and ship1 is cell 5;
    // without one ship1 is cell 4.
    qsizetype next = kRequiredColumns.size();
    if (header.hasDate)
        row.date = cells.at(next++);

    // The record's own rule, as the window and write-config apply it; an empty date stands for the day of the work.
    const ProductionEntries entries{cells.at(2), row.serial, row.model,
                                    row.date.isEmpty() ? productionDateText(QDate::currentDate()) : row.date};
    // The character checks below run only on entries that passed the record's own check, so a
    // serial or model refused there is not reported a second time.
    if (const auto recordProblem = checkProductionEntries(entries)) {
        problem(recordProblem->message);
    } else {
        row.hwRevision = nmea::textToInt32(cells.at(2)).value_or(0);
        // A line break or escape in a quoted field is a slip of the keyboard, not a serial number.
        for (const auto &[label, text] : {std::pair{QStringLiteral("Serial-Number"), row.serial},
                                          std::pair{QStringLiteral("Model-Number"), row.model}}) {
            if (hasControlCharacter(text))
                problem(QStringLiteral("%1 %2 holds a control character.").arg(label, quoted(text)));
            else if (const auto character = unsendable(text))
                problem(QStringLiteral("%1 %2 holds %3, which the device line cannot carry.")
                            .arg(label, quoted(text), *character));
        }
    }

    // The own MMSI is the beacon's identity at sea: it is taken as typed, never completed with zeros.
    const mmsi::EntryCheck own = mmsi::checkEntry(cells.at(3), false);
    // The digit test looks at the cell as typed and not at own.padded, so that a number which is
    // too short is refused instead of being filled up.
    if (own.result != mmsi::EntryCheck::Result::Ok)
        problem(QStringLiteral("own_mmsi %1: %2").arg(quoted(cells.at(3)), outcome_text::entryProblem(own.result)));
    else if (!mmsi::isNineDigits(cells.at(3)))
        problem(
            QStringLiteral("own_mmsi %1: an own MMSI is nine digits, written out in full").arg(quoted(cells.at(3))));
    else if (own.padded == QLatin1String("000000000"))
        problem(
            QStringLiteral("own_mmsi %1: 000000000 marks an empty slot, it is no own MMSI").arg(quoted(cells.at(3))));
    else
        row.ownMmsi = own.padded;

    // The slots start empty, so a slot that no cell fills, or that has no column, is written empty
    // once the row names any ship.
    std::array<QString, BatchPlan::kShipColumns> ships;
    bool named = false;
    for (int slot = 0; slot < header.ships; ++slot, ++next) {
        const QString &cell = cells.at(next);
        if (cell.isEmpty())
            continue;
        // Set for "0" as well, which makes clearing differ from leaving alone. A row with "0" in
        // ship1 and blanks after it yields eight empty slots to be written; a row with only blanks
        // yields no ships, and the beacon keeps what it has.
        named = true;
        const mmsi::EntryCheck ship = mmsi::checkEntry(cell, true);
        if (ship.result != mmsi::EntryCheck::Result::Ok)
            problem(QStringLiteral("ship%1 %2: %3")
                        .arg(slot + 1)
                        .arg(quoted(cell), outcome_text::entryProblem(ship.result)));
        // "0" and 000000000 empty the slot; anything else is a ship's MMSI, nine digits as typed, like the own.
        else if (cell == QLatin1String("0") || ship.padded == QLatin1String("000000000"))
            continue;
        else if (!mmsi::isNineDigits(cell))
            problem(QStringLiteral("ship%1 %2: a ship's MMSI is nine digits, written out in full (0 or an empty cell "
                                   "empties the slot)")
                        .arg(slot + 1)
                        .arg(quoted(cell)));
        else
            ships[static_cast<std::size_t>(slot)] = ship.padded;
    }
    if (named)
        row.ships = ships;
    // Returning nothing keeps a half-filled row out of the duplicate checks in parse.
    if (problems->size() != before)
        return std::nullopt;
    return row;
}

} // namespace

std::optional<BatchPlan> BatchPlan::read(const QString &path, QString *error) {
    const std::optional<QByteArray> bytes =
        readBoundedFile(path, {kMaxFileSize, QStringLiteral("plan file"), QStringLiteral("a plan")}, error);
    if (!bytes)
        return std::nullopt;
    // Parse errors go into a text of their own because they do not know the path. An error from
    // reading the file goes straight to the caller's `error`.
    QString detail;
    auto plan = parse(*bytes, &detail);
    if (!plan) {
        // Every line names the file, so each can be read on its own.
        QStringList lines = detail.split(QLatin1Char('\n'));
        for (QString &line : lines)
            line = QStringLiteral("%1: %2").arg(codec::escapeControlCharacters(path), line);
        *error = lines.join(QLatin1Char('\n'));
    }
    return plan;
}

std::optional<BatchPlan> BatchPlan::parse(const QByteArray &raw, QString *error) {
    QByteArray bytes = raw;
    // A byte order mark would become part of the first header cell, which then would not equal
    // "serial". Only the working copy loses it.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    if (bytes.contains('\0')) {
        *error = QStringLiteral("line %1: not CSV (a zero byte: this is not a text file)")
                     .arg(bytes.left(bytes.indexOf('\0')).count('\n') + 1);
        return std::nullopt;
    }
    const auto records = splitRecords(bytes, error);
    if (!records)
        return std::nullopt;
    if (records->isEmpty()) {
        *error = QStringLiteral("line 1: the plan is empty; it needs the header serial,model,hw_rev,own_mmsi");
        return std::nullopt;
    }

    const auto decode = [](const QByteArray &field, bool *ok) {
        // Stateless: a sequence cut off at the end of the cell is an error, not a character still to come.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString text = utf8(field);
        *ok = !utf8.hasError();
        return text;
    };
    // First used for decoding errors and, once it is known to be empty, for the problems of the
    // rows.
    QStringList problems;
    QList<QStringList> cellsOfRecord;
    for (const CsvRecord &record : *records) {
        QStringList cells;
        bool valid = true;
        for (const QByteArray &field : record.fields) {
            bool ok = true;
            cells.append(decode(field, &ok));
            valid = valid && ok;
        }
        if (!valid)
            problems.append(QStringLiteral("line %1: not UTF-8 text").arg(record.line));
        // Appended for undecodable records too, so that cellsOfRecord and records keep the same
        // indexes; the row loop takes the line from one and the cells from the other.
        cellsOfRecord.append(cells);
    }
    // Only the first is reported: a file saved in another encoding would repeat this message for
    // many rows.
    if (!problems.isEmpty()) {
        *error = problems.first();
        return std::nullopt;
    }

    const auto header = readHeader(cellsOfRecord.first(), error);
    if (!header)
        return std::nullopt;
    if (records->size() == 1) {
        *error = QStringLiteral("line 2: the plan has no rows below its header");
        return std::nullopt;
    }

    BatchPlan plan;
    // Hashed over `raw`, including a byte order mark, so the sum equals that of the file itself.
    plan.m_sha256 = QString::fromLatin1(QCryptographicHash::hash(raw, QCryptographicHash::Sha256).toHex());
    QHash<QString, int> serialLines;
    QHash<QString, int> mmsiLines;
    for (qsizetype i = 1; i < records->size(); ++i) {
        const int line = records->at(i).line;
        const auto row = checkRow(*header, line, cellsOfRecord.at(i), &problems);
        // A row with problems of its own is not entered in the maps below. A later row with the
        // same serial is therefore reported as a duplicate only after the first one has been
        // corrected.
        if (!row)
            continue;
        if (const auto seen = serialLines.constFind(row->serial); seen != serialLines.constEnd())
            problems.append(QStringLiteral("line %1: serial %2 is already on line %3")
                                .arg(line)
                                .arg(quoted(row->serial))
                                .arg(*seen));
        else
            serialLines.insert(row->serial, line);
        // Two units sending the same identity could not be told apart at sea.
        if (const auto seen = mmsiLines.constFind(row->ownMmsi); seen != mmsiLines.constEnd())
            problems.append(
                QStringLiteral("line %1: own_mmsi %2 is already on line %3").arg(line).arg(row->ownMmsi).arg(*seen));
        else
            mmsiLines.insert(row->ownMmsi, line);
        plan.m_rows.append(*row);
    }
    if (!problems.isEmpty()) {
        if (problems.size() > kMaxErrorsShown) {
            // Has to be computed before the list is cut: of 23 problems, 20 are shown and the last
            // line says 3 more.
            const qsizetype more = problems.size() - kMaxErrorsShown;
            problems.resize(kMaxErrorsShown);
            problems.append(QStringLiteral("... and %1 more").arg(more));
        }
        *error = problems.join(QLatin1Char('\n'));
        return std::nullopt;
    }
    return plan;
}

QString PlanRow::shipsText() const {
    return ships ? shipSlotsText(*ships) : QString();
}

// The join gives seven commas whatever the slots hold, with ships in slots 1 and 3 as "A,,B,,,,,".
// Eight cleared slots thus remain distinct from the empty text of a row that names no ships.
QString shipSlotsText(const std::array<QString, 8> &ships) {
    return QStringList(ships.cbegin(), ships.cend()).join(QLatin1Char(','));
}

// Looks up each row in both directions, by serial and by MMSI, and one row may fail both. If the
// log has S1 with M1, a row S1 with M2 fails the first test and a row S2 with M1 the second.
// Should `done` list a serial or an MMSI more than once, the last entry counts.
QString BatchPlan::conflictsWithLog(const QList<DoneIdentity> &done) const {
    QHash<QString, QString> mmsiOfSerial;
    QHash<QString, QString> serialOfMmsi;
    for (const DoneIdentity &identity : done) {
        mmsiOfSerial.insert(identity.serial, identity.ownMmsi);
        serialOfMmsi.insert(identity.ownMmsi, identity.serial);
    }
    QStringList problems;
    for (const PlanRow &row : m_rows) {
        const auto written = mmsiOfSerial.constFind(row.serial);
        if (written != mmsiOfSerial.constEnd() && *written != row.ownMmsi)
            problems.append(QStringLiteral("line %1: serial %2 is already done with own MMSI %3, the plan says %4")
                                .arg(row.line)
                                .arg(quoted(row.serial), quoted(*written), row.ownMmsi));
        const auto holder = serialOfMmsi.constFind(row.ownMmsi);
        if (holder != serialOfMmsi.constEnd() && *holder != row.serial)
            problems.append(QStringLiteral("line %1: own MMSI %2 is already done under serial %3, the plan gives it "
                                           "to serial %4")
                                .arg(row.line)
                                .arg(row.ownMmsi, quoted(*holder), quoted(row.serial)));
    }
    return problems.join(QLatin1Char('\n'));
}

// Compares serials only. Call conflictsWithLog first, or a row whose serial was done with another
// MMSI would quietly count as done.
QList<PlanRow> BatchPlan::rowsNotDone(const QList<DoneIdentity> &done) const {
    QSet<QString> doneSerials;
    for (const DoneIdentity &identity : done)
        doneSerials.insert(identity.serial);
    QList<PlanRow> rows;
    for (const PlanRow &row : m_rows)
        if (!doneSerials.contains(row.serial))
            rows.append(row);
    return rows;
}
