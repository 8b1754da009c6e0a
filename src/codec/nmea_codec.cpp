/*
 * Frames, checks and takes apart the beacon's comma-separated sentences. For a received line,
 * split() fills the fields and names the kind, and parseMmsi() or parseShipId() then reads the
 * fields by position. For a line to send, a build function makes the bare body, which still needs
 * addChecksum() around it. Both parsers convert numbers with textToInt32().
 */
#include "codec/nmea_codec.h"

#include <limits>

namespace nmea {

namespace {

QString checksumDigits(const QString &text, qsizetype from, qsizetype count) {
    std::uint8_t sum = 0;
    for (qsizetype i = from; i < from + count; ++i)
        sum ^= static_cast<std::uint8_t>(text.at(i).unicode() & 0xFF);
    static constexpr char hex[] = "0123456789ABCDEF";
    const QChar digits[2] = {QLatin1Char(hex[sum >> 4]), QLatin1Char(hex[sum & 0x0F])};
    return QString(digits, 2);
}

struct KindRow {
    int field;
    const char *literal;
    SentenceKind kind;
};

// Tested in this order; the first match wins ("LED" in field 2 comes before "$GPRMC" in field 0).
constexpr KindRow kKindTable[] = {
    {0, "!AIVDO", SentenceKind::Vdo},
    {0, "!AIVDM", SentenceKind::Vdm},
    {2, "LED", SentenceKind::Led},
    {0, "$GPRMC", SentenceKind::Rmc},
    {0, "$GPGGA", SentenceKind::Gga},
    {0, "$GPGSV", SentenceKind::Gsv},
    {0, "$GPGLL", SentenceKind::Gll},
    {0, "$GPZDA", SentenceKind::Zda},
    {2, "ADC", SentenceKind::Adc},
    {0, "$AISSD", SentenceKind::Ssd},
    {0, "$AIVSD", SentenceKind::Vsd},
    {0, "$AIVER", SentenceKind::Version},
    {0, "$AIALR", SentenceKind::AlarmReport},
    {0, "$AITXT", SentenceKind::Text},
    {2, "MMSI", SentenceKind::Mmsi},
    {2, "NMEASPD", SentenceKind::NmeaSpeed},
    {2, "ANCHOR", SentenceKind::Anchor},
    {2, "SWITCH", SentenceKind::Switch},
    {2, "MUX", SentenceKind::Mux},
    {2, "ALM", SentenceKind::Alarm},
    {2, "VSWR", SentenceKind::Vswr},
    {2, "DFILT", SentenceKind::DFilter},
    {2, "CPA", SentenceKind::Cpa},
    {2, "GPSCONF", SentenceKind::GpsConfig},
    {2, "SD", SentenceKind::Sd},
    {2, "SM", SentenceKind::Sm},
    {2, "NSHID", SentenceKind::ShipId},
};

} // namespace

QString addChecksum(const QString &body) {
    return QLatin1Char('$') + body + QLatin1Char('*') + checksumDigits(body, 0, body.size());
}

bool checksumOk(const QString &sentence) {
    const qsizetype length = sentence.size();
    // Four characters stay out of the sum: the leading mark, the '*' and the two digits. "$A*41"
    // leaves one, 'A', whose code is 0x41. Below five characters the count is 0, so nothing is
    // read past the end.
    const qsizetype innerCount = length < 5 ? 0 : length - 4;
    const QString expected = checksumDigits(sentence, 1, innerCount);
    const QString last = length < 2 ? sentence : sentence.right(2);
    return last == expected;
}

SentenceKind split(const QString &sentence, QStringList &fields) {
    fields.clear();
    if (sentence.isEmpty() || (sentence.at(0) != QLatin1Char('$') && sentence.at(0) != QLatin1Char('!')))
        return SentenceKind::Unknown;

    QString accumulator;
    // A field is stored when the ',' or '*' behind it is met, so the checksum digits never become
    // one. "$PZEO,SET,MMSI,123456789*" and its digits give four fields, the first with its '$'.
    // Two commas in a row give an empty field, which keeps later positions right.
    for (qsizetype i = 0; i + 1 < sentence.size(); ++i) {
        const QChar c = sentence.at(i);
        if (c == QLatin1Char(',') || c == QLatin1Char('*')) {
            fields.append(accumulator);
            accumulator.clear();
        } else {
            accumulator.append(c);
        }
    }
    // The kind table looks at fields 0 and 2, so at() needs three fields.
    if (fields.size() < 3)
        return SentenceKind::Unknown;

    SentenceKind kind = SentenceKind::Unknown;
    for (const KindRow &row : kKindTable) {
        if (fields.at(row.field) == QLatin1String(row.literal)) {
            kind = row.kind;
            break;
        }
    }
    // A bad checksum gives the same kind as an unrecognised sentence; the caller cannot tell them
    // apart by kind.
    if (kind != SentenceKind::Unknown && !checksumOk(sentence))
        kind = SentenceKind::Unknown;
    return kind;
}

QString buildSetMmsi(const BeaconIdentities &record) {
    return QStringLiteral("PZEO,SET,MMSI,") + record.own.text;
}

// `slot` must be 0..7, as at() throws otherwise. An empty slot 2 gives
// "PZEO,SET,NSHID,2,000000000".
QString buildSetShipId(const ShipIds &ships, int slot) {
    const QString &text = ships.at(static_cast<std::size_t>(slot));
    return QStringLiteral("PZEO,SET,NSHID,") + QString::number(slot) + QLatin1Char(',') +
           (text.isEmpty() ? QString(kEmptySlotOnLine) : text);
}

// A field that is no number still counts as success, with value 0 and the text kept as received.
bool parseMmsi(const QStringList &fields, MmsiRecord &mmsi) {
    if (fields.size() < 4)
        return false;
    mmsi.text = fields.at(3);
    mmsi.value = textToInt32(fields.at(3)).value_or(0);
    return true;
}

void parseShipId(const QStringList &fields, std::int32_t &slot, QString &text) {
    if (fields.size() >= 5) {
        if (const auto number = textToInt32(fields.at(3))) {
            slot = *number;
            text = fields.at(4);
            return;
        }
    }
    // Slot -1 marks a failed read. A slot that was read is not range-checked, so test it before
    // using it as an index.
    slot = -1;
    text.clear();
}

// Pads without checking for digits, and never shortens: "1234" becomes "000001234".
QString padMmsi(const QString &text) {
    const qsizetype n = text.size();
    if (n >= 9)
        return text;
    return QString(9 - n, QLatin1Char('0')) + text;
}

std::optional<std::int32_t> textToInt32(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i) == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    // Empty text, blanks alone and a lone sign end here.
    if (i == n)
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        // The limit is 2147483648, one above the maximum, because -2147483648 is valid. Stopping
        // here also keeps long digit strings from overflowing `value`.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // Rejects 2147483648 without a minus, which the loop lets through.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Characters outside Latin-1 are lost here and do not come back through fromWire().
QByteArray toWire(const QString &text) {
    return text.toLatin1();
}

QString fromWire(const QByteArray &bytes) {
    return QString::fromLatin1(bytes);
}

} // namespace nmea
