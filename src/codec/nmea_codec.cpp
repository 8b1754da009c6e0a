#include "codec/nmea_codec.h"

#include <limits>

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
    TSentenceKind kind;
};

// Tested in this order; the first match wins ("LED" in field 2 comes before "$GPRMC" in field 0).
constexpr KindRow kKindTable[] = {
    {0, "!AIVDO", SEN_VDO},    {0, "!AIVDM", SEN_VDM},    {2, "LED", SEN_LED},     {0, "$GPRMC", SEN_RMC},
    {0, "$GPGGA", SEN_GGA},    {0, "$GPGSV", SEN_GSV},    {0, "$GPGLL", SEN_GLL},  {0, "$GPZDA", SEN_ZDA},
    {2, "ADC", SEN_ADC},       {0, "$AISSD", SEN_SSD},    {0, "$AIVSD", SEN_VSD},  {0, "$AIVER", SEN_VER},
    {0, "$AIALR", SEN_ALR},    {0, "$AITXT", SEN_TXT},    {2, "MMSI", SEN_MMSI},   {2, "NMEASPD", SEN_NMEASPD},
    {2, "ANCHOR", SEN_ANCHOR}, {2, "SWITCH", SEN_SWITCH}, {2, "MUX", SEN_MUX},     {2, "ALM", SEN_ALM},
    {2, "VSWR", SEN_VSWR},     {2, "DFILT", SEN_DFILT},   {2, "CPA", SEN_CPA},     {2, "GPSCONF", SEN_GPSCONF},
    {2, "SD", SEN_SD},         {2, "SM", SEN_SM},         {2, "NSHID", SEN_NSHID},
};

} // namespace

QString NMEA_AddChecksum(const QString &body) {
    return QLatin1Char('$') + body + QLatin1Char('*') + checksumDigits(body, 0, body.size());
}

bool NMEA_ChecksumOK(const QString &sentence) {
    const qsizetype length = sentence.size();
    const qsizetype innerCount = length < 5 ? 0 : length - 4;
    const QString expected = checksumDigits(sentence, 1, innerCount);
    const QString last = length < 2 ? sentence : sentence.right(2);
    return last == expected;
}

TSentenceKind NMEA_Split(const QString &sentence, QStringList &fields) {
    fields.clear();
    if (sentence.isEmpty() || (sentence.at(0) != QLatin1Char('$') && sentence.at(0) != QLatin1Char('!')))
        return SEN_UNKNOWN;

    QString accumulator;
    for (qsizetype i = 0; i + 1 < sentence.size(); ++i) {
        const QChar c = sentence.at(i);
        if (c == QLatin1Char(',') || c == QLatin1Char('*')) {
            fields.append(accumulator);
            accumulator.clear();
        } else {
            accumulator.append(c);
        }
    }
    if (fields.size() < 3)
        return SEN_UNKNOWN;

    TSentenceKind kind = SEN_UNKNOWN;
    for (const KindRow &row : kKindTable) {
        if (fields.at(row.field) == QLatin1String(row.literal)) {
            kind = row.kind;
            break;
        }
    }
    if (kind != SEN_UNKNOWN && !NMEA_ChecksumOK(sentence))
        kind = SEN_UNKNOWN;
    return kind;
}

QString NMEA_BuildSetMMSI(const TNMEA_ORVANE &record) {
    return QStringLiteral("PZEO,SET,MMSI,") + record.MMSI_Own.sMMSI;
}

QString NMEA_BuildSetNSHID(const TNMEA_SHIPID &ships, int slot) {
    const QString &text = ships.at(static_cast<std::size_t>(slot));
    return QStringLiteral("PZEO,SET,NSHID,") + QString::number(slot) + QLatin1Char(',') +
           (text.isEmpty() ? QStringLiteral("000000000") : text);
}

bool NMEA_ParseMMSI(const QStringList &fields, TNMEA_MMSI &mmsi) {
    if (fields.size() < 4)
        return false;
    mmsi.sMMSI = fields.at(3);
    mmsi.iMMSI = NMEA_TextToInt32(fields.at(3)).value_or(0);
    return true;
}

void NMEA_ParseNSHID(const QStringList &fields, std::int32_t &slot, QString &text) {
    if (fields.size() >= 5) {
        if (const auto number = NMEA_TextToInt32(fields.at(3))) {
            slot = *number;
            text = fields.at(4);
            return;
        }
    }
    slot = -1;
    text.clear();
}

QString NMEA_PadMMSI(const QString &text) {
    const qsizetype n = text.size();
    if (n >= 9)
        return text;
    return QString(9 - n, QLatin1Char('0')) + text;
}

std::optional<std::int32_t> NMEA_TextToInt32(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i) == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == n)
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

QByteArray NMEA_ToWire(const QString &text) {
    return text.toLatin1();
}

QString NMEA_FromWire(const QByteArray &bytes) {
    return QString::fromLatin1(bytes);
}
