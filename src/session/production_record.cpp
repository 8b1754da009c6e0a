#include "session/production_record.h"

#include "codec/crc.h"
#include "codec/nmea_codec.h"

#include <algorithm>

namespace {

// The Config grid's labels, which the messages name.
constexpr QStringView kHwRevisionRow = u"Hardware-Revision";

// `row` is the grid row reported with a problem; row 0, the hardware revision, is a number and is
// checked apart from these. `length` is an exact length, not a maximum.
struct TextField {
    int row;
    QStringView label;
    qsizetype length;
};
constexpr std::array<TextField, 3> kTextFields = {{
    {1, u"Serial-Number", ProductionRecord::kSerialLength},
    {2, u"Model-Number", ProductionRecord::kModelLength},
    {3, u"Date of production", ProductionRecord::kDateLength},
}};

// Each character must fit one byte, since putText() keeps only the low eight bits: a euro sign,
// U+20AC, would be stored as 0xAC.
bool isLatin1(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
}

// Expects six characters. The digit test comes first because toInt() also takes a sign or leading
// blanks. Years are 2000 to 2099: 290224 passes as 29 February 2024, while 290223 fails.
bool isRealDay(const QString &ddmmyy) {
    if (!std::all_of(ddmmyy.cbegin(), ddmmyy.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return false;
    const int day = ddmmyy.left(2).toInt();
    const int month = ddmmyy.mid(2, 2).toInt();
    const int year = 2000 + ddmmyy.mid(4, 2).toInt();
    return QDate::isValid(year, month, day);
}

// The text must hold at least N characters, as at() does not allow an index past the end. The
// length check in checkProductionEntries() ensures this.
template <std::size_t N> void putText(std::array<std::uint8_t, N> &field, const QString &text) {
    for (std::size_t i = 0; i < N; ++i)
        field[i] = std::uint8_t(text.at(qsizetype(i)).unicode());
}

// The zero bytes after the serial, the model and the date belong to the layout and are covered by
// the CRC, so changing one changes the checksum too.
QByteArray bytesBeforeCrc(const ProductionRecord &record) {
    QByteArray bytes;
    bytes.reserve(ProductionRecord::kSize);
    bytes.append(char(record.hwRevision));
    for (std::uint8_t b : record.serialNo)
        bytes.append(char(b));
    bytes.append('\0');
    for (std::uint8_t b : record.modelNo)
        bytes.append(char(b));
    bytes.append('\0');
    for (std::uint8_t b : record.prodDate)
        bytes.append(char(b));
    bytes.append(2, '\0');
    return bytes;
}

// Does not read record.crc, so it can run before that field is set.
std::uint32_t crcOf(const ProductionRecord &record) {
    const QByteArray bytes = bytesBeforeCrc(record);
    crc::State state;
    crc::usePreset(state, crc::Preset::Crc32_04C11DB7);
    crc::feed(state, bytes.constData(), std::int32_t(bytes.size()));
    return crc::finish(state);
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QList<ProductionEntryProblem> productionEntryProblems(const ProductionEntries &entries) {
    QList<ProductionEntryProblem> problems;
    const std::optional<std::int32_t> hwRevision = nmea::textToInt32(entries.hwRevision);
    if (!hwRevision) {
        problems.append({ProductionEntryProblem::Kind::NotAnInteger, 0,
                         QStringLiteral("'%1' is not a valid integer value").arg(entries.hwRevision)});
    } else if (*hwRevision < 0 || *hwRevision > 255) {
        problems.append({ProductionEntryProblem::Kind::Invalid, 0,
                         kHwRevisionRow.toString() + QStringLiteral(" must be from 0 to 255.")});
    }
    const std::array<const QString *, 3> texts = {&entries.serialNo, &entries.modelNo, &entries.prodDate};
    bool dateShaped = true;
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
        const TextField &field = kTextFields[i];
        const QString &text = *texts[i];
        const auto problem = [&field](const QString &what) {
            return ProductionEntryProblem{ProductionEntryProblem::Kind::Invalid, field.row,
                                          field.label.toString() + what};
        };
        if (!isLatin1(text))
            problems.append(problem(QStringLiteral(" holds a character outside ISO 8859-1.")));
        else if (text.size() != field.length)
            problems.append(problem(QStringLiteral(" needs %1 characters.").arg(field.length)));
        else
            continue;
        if (texts[i] == &entries.prodDate)
            dateShaped = false;
    }
    if (dateShaped && !isRealDay(entries.prodDate)) {
        // Six digits that name no day (31 February) are called that; anything else is not written as a date.
        const bool digits = std::all_of(entries.prodDate.cbegin(), entries.prodDate.cend(),
                                        [](QChar c) { return c >= u'0' && c <= u'9'; });
        problems.append({ProductionEntryProblem::Kind::Invalid, 3,
                         digits ? QStringLiteral("Date of production %1 does not exist.").arg(entries.prodDate)
                                : QStringLiteral("Date of production is not a day written DDMMYY.")});
    }
    return problems;
}

std::optional<ProductionEntryProblem> checkProductionEntries(const ProductionEntries &entries) {
    const QList<ProductionEntryProblem> problems = productionEntryProblems(entries);
    if (problems.isEmpty())
        return std::nullopt;
    return problems.first();
}

// An empty result carries no reason; a caller that wants one asks checkProductionEntries() with
// the same entries.
std::optional<ProductionRecord> buildProductionRecord(const ProductionEntries &entries) {
    if (checkProductionEntries(entries))
        return std::nullopt;
    ProductionRecord record;
    record.hwRevision = std::uint8_t(*nmea::textToInt32(entries.hwRevision));
    putText(record.serialNo, entries.serialNo);
    putText(record.modelNo, entries.modelNo);
    putText(record.prodDate, entries.prodDate);
    // Comes last because the checksum covers the fields filled above.
    record.crc = crcOf(record);
    return record;
}

QString productionDateText(const QDate &date) {
    return twoDigits(date.day()) + twoDigits(date.month()) + twoDigits(date.year() % 100);
}

QByteArray productionRecordBytes(const ProductionRecord &record) {
    QByteArray bytes = bytesBeforeCrc(record);
    // Appends the CRC with its lowest byte first: 0x12345678 goes out as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((record.crc >> shift) & 0xFF));
    return bytes;
}

// Pads to eight digits, so 0xAB12 reads "0000AB12".
QString productionCrcText(std::uint32_t crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

// Each offset is the length of the prefix, so "HW:05" gives "05". A text too short for its offset
// gives an empty value, not an error.
std::array<QString, 4> productionFieldsFromDevice(const DeviceInfo &device) {
    // The beacon puts "HW:", "SNR:", "PN:" and "DATE:" in front of the values.
    return {device.hwRev.mid(3, 2), device.serial.mid(4, ProductionRecord::kSerialLength),
            device.partNo.mid(3, ProductionRecord::kModelLength), device.date.mid(5, ProductionRecord::kDateLength)};
}

QStringList recordDifferences(const ProductionRecord &record, const DeviceInfo &device) {
    const std::array<QString, 4> shown = productionFieldsFromDevice(device);
    const auto text = [](const auto &bytes) {
        // Reverses putText(). The size is passed because the arrays have no terminating zero.
        return QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    };
    QStringList differences;
    const auto compare = [&](const QString &name, const QString &actual, const QString &expected) {
        if (actual != expected)
            differences.append(QStringLiteral("%1 reads %2, written %3").arg(name, actual, expected));
    };
    // Only two characters of the revision are taken from the device, so one of 100 or more cannot
    // be compared and is left out. Smaller ones are padded to match: 5 is compared as "05".
    if (record.hwRevision <= 99)
        compare(QStringLiteral("hardware revision"), shown[0],
                QStringLiteral("%1").arg(record.hwRevision, 2, 10, QLatin1Char('0')));
    compare(QStringLiteral("serial"), shown[1], text(record.serialNo));
    compare(QStringLiteral("model"), shown[2], text(record.modelNo));
    compare(QStringLiteral("date"), shown[3], text(record.prodDate));
    return differences;
}
