// Sentence split and classification together with the identity parsers, on arbitrary text. The first input byte
// chooses how the rest becomes text: one character per byte (as received from the line), or UTF-16 code units (what
// the codec may be handed from elsewhere, characters above 255 included).

#include "fuzz_support.h"

#include "codec/nmea_codec.h"

#include <charconv>
#include <cstring>

using fuzz::require;

namespace {

// Kept by hand: a kind added to the codec must be added here as well, or isKnownKind reports a
// correct result as a failure.
constexpr nmea::SentenceKind kKnownKinds[] = {
    nmea::SentenceKind::Vdm,       nmea::SentenceKind::Vdo,       nmea::SentenceKind::Rmc,
    nmea::SentenceKind::Gga,       nmea::SentenceKind::Gll,       nmea::SentenceKind::Gsv,
    nmea::SentenceKind::Zda,       nmea::SentenceKind::Ssd,       nmea::SentenceKind::Vsd,
    nmea::SentenceKind::Mmsi,      nmea::SentenceKind::NmeaSpeed, nmea::SentenceKind::Anchor,
    nmea::SentenceKind::Version,   nmea::SentenceKind::Switch,    nmea::SentenceKind::Mux,
    nmea::SentenceKind::Alarm,     nmea::SentenceKind::Vswr,      nmea::SentenceKind::AlarmReport,
    nmea::SentenceKind::Text,      nmea::SentenceKind::DFilter,   nmea::SentenceKind::Cpa,
    nmea::SentenceKind::GpsConfig, nmea::SentenceKind::Adc,       nmea::SentenceKind::Led,
    nmea::SentenceKind::Sd,        nmea::SentenceKind::Sm,        nmea::SentenceKind::ShipId,
    nmea::SentenceKind::Unknown,
};

bool isKnownKind(nmea::SentenceKind kind) {
    for (nmea::SentenceKind known : kKnownKinds)
        if (known == kind)
            return true;
    return false;
}

// The first byte given here is the mode byte and never part of the text. An empty input gives an
// empty text, which still goes through the checks.
QString textFrom(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return {};
    const bool wide = data[0] & 1;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const std::size_t restSize = size - 1;
    if (!wide)
        return QString::fromLatin1(rest, qsizetype(restSize));
    // An odd last byte is dropped: 7 bytes give 3 characters. The units are taken in the machine's
    // byte order without any validation, so unpaired surrogates occur.
    QString text(qsizetype(restSize / 2), Qt::Uninitialized);
    // Copied rather than read through a char16_t pointer, because the bytes start at an odd offset
    // into the input and may not be aligned for it.
    std::memcpy(text.data(), rest, (restSize / 2) * sizeof(char16_t));
    return text;
}

// The integer conversion written another way: blanks, then std::from_chars, which takes a "-" but no "+".
std::optional<std::int32_t> referenceInt(const QString &text) {
    // Only blanks are skipped, not tabs or other white space.
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == QLatin1Char(' '))
        ++i;
    QString rest = text.mid(i);
    if (rest.startsWith(QLatin1Char('+'))) {
        rest.remove(0, 1);
        // Once the plus is removed, from_chars would accept the minus and read "+-5" as -5, so
        // this case is turned down explicitly.
        if (rest.startsWith(QLatin1Char('-')))
            return std::nullopt;
    }
    for (QChar c : rest)
        if (c.unicode() > 0x7F)
            return std::nullopt;
    const QByteArray ascii = rest.toLatin1();
    if (ascii.isEmpty())
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), value);
    // The number must use up the whole text: "12a" stops before the a and is refused. Values
    // outside 32 bits, such as 2147483648, come back as an error.
    if (error != std::errc() || end != ascii.constData() + ascii.size())
        return std::nullopt;
    return value;
}

// Every "," or "*" before the last character closes a field; what follows the last separator is dropped.
QStringList referenceFields(const QString &sentence) {
    // The last character is cut off first, so a separator standing there closes nothing. "$A,B*4F"
    // becomes "$A,B*4", then "$A,B,4", and without its last piece the fields are "$A" and "B".
    // Expects a sentence that is not empty.
    QString walked = sentence.left(sentence.size() - 1);
    walked.replace(QLatin1Char('*'), QLatin1Char(','));
    QStringList fields = walked.split(QLatin1Char(','));
    fields.removeLast();
    return fields;
}

bool isUpperHexDigit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

void checkSplit(const QString &sentence) {
    // The list starts with a stale entry to show that split clears it, even when it rejects the
    // sentence.
    QStringList fields{QStringLiteral("stale")};
    const nmea::SentenceKind kind = nmea::split(sentence, fields);
    require(isKnownKind(kind), "split returns one of the kinds");

    const bool started =
        !sentence.isEmpty() && (sentence.at(0) == QLatin1Char('$') || sentence.at(0) == QLatin1Char('!'));
    // Sentences without a start character end here, so the two identity parsers below run only on
    // fields from a started sentence.
    if (!started) {
        require(kind == nmea::SentenceKind::Unknown, "a sentence without $ or ! is unknown");
        require(fields.isEmpty(), "a sentence without $ or ! leaves no fields");
        return;
    }
    require(fields == referenceFields(sentence), "fields are the text between separators, the last piece dropped");
    for (const QString &field : fields)
        require(!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('*')), "no field holds a separator");

    const bool checksumOk = nmea::checksumOk(sentence);
    if (checksumOk) {
        require(sentence.size() >= 2, "a passing checksum has two digits");
        require(isUpperHexDigit(sentence.at(sentence.size() - 1)) && isUpperHexDigit(sentence.at(sentence.size() - 2)),
                "a passing checksum is two upper-case hex digits");
    }
    // Holds in one direction only: a sentence with a good checksum and three fields may still be
    // Unknown.
    if (kind != nmea::SentenceKind::Unknown) {
        require(fields.size() >= 3, "a recognised sentence has three fields");
        require(checksumOk, "a recognised sentence passes its checksum");
    }
    if (kind == nmea::SentenceKind::Mmsi)
        require(fields.at(2) == QLatin1String("MMSI"), "MMSI kind comes from field 2");
    if (kind == nmea::SentenceKind::ShipId)
        require(fields.at(2) == QLatin1String("NSHID"), "NSHID kind comes from field 2");
    // The beacon's own address matches no field-0 row, so its subject alone decides.
    if (checksumOk && fields.size() >= 3 && fields.at(0) == QLatin1String("$PZEO")) {
        if (fields.at(2) == QLatin1String("MMSI"))
            require(kind == nmea::SentenceKind::Mmsi, "a good $PZEO MMSI sentence is recognised");
        if (fields.at(2) == QLatin1String("NSHID"))
            require(kind == nmea::SentenceKind::ShipId, "a good $PZEO NSHID sentence is recognised");
    }

    // The values put in beforehand are ones a failed parse would have to overwrite to go
    // unnoticed, which makes any change visible.
    nmea::MmsiRecord mmsi{-7, QStringLiteral("untouched")};
    const bool parsed = nmea::parseMmsi(fields, mmsi);
    require(parsed == (fields.size() >= 4), "ParseMMSI reads exactly when there is a field 3");
    if (parsed) {
        require(mmsi.text == fields.at(3), "text is field 3 unchanged");
        // Unreadable text is no failure for parseMmsi: field 3 "12a" gives the value 0, with the
        // text kept as "12a".
        require(mmsi.value == referenceInt(fields.at(3)).value_or(0), "value is field 3 as a number, else 0");
    } else {
        require(mmsi.value == -7 && mmsi.text == QLatin1String("untouched"), "a failed ParseMMSI changes nothing");
    }

    std::int32_t slot = 12345;
    QString text = QStringLiteral("stale");
    nmea::parseShipId(fields, slot, text);
    // parseShipId needs field 4 and a readable number in field 3. Unlike parseMmsi it resets its
    // outputs on failure, which is why they are preset to values other than -1 and empty.
    const std::optional<std::int32_t> number = fields.size() >= 5 ? referenceInt(fields.at(3)) : std::nullopt;
    if (number) {
        require(slot == *number && text == fields.at(4), "a readable NSHID reply gives field 3 and field 4");
    } else {
        require(slot == -1 && text.isEmpty(), "an unreadable NSHID reply gives slot -1 and an empty text");
    }
}

// The body is arbitrary and may itself contain $, *, commas or line ends. An empty body is allowed
// and gives four characters, so the index size - 3 below stays in range.
void checkFraming(const QString &body) {
    const QString framed = nmea::addChecksum(body);
    require(framed.size() == body.size() + 4, "framing adds $, * and two digits");
    require(framed.at(0) == QLatin1Char('$') && framed.at(framed.size() - 3) == QLatin1Char('*'),
            "framing puts $ in front and * before the digits");
    require(QStringView(framed).mid(1, body.size()) == body, "framing keeps the body unchanged");
    require(nmea::checksumOk(framed), "a framed body passes its checksum");

    // The "*" closes the body's last field; the digits never become one.
    QStringList fields;
    nmea::split(framed, fields);
    // A * inside the body separates fields just as a comma does, so both sides treat it alike.
    // Body "PZEO,A" gives "$PZEO" and "A"; an empty body gives the single field "$".
    QString expected = QLatin1Char('$') + body;
    expected.replace(QLatin1Char('*'), QLatin1Char(','));
    require(fields == expected.split(QLatin1Char(',')), "a framed body splits into the body's fields");
}

void checkNumbers(const QString &text) {
    require(nmea::textToInt32(text) == referenceInt(text), "integer conversion agrees with from_chars");
    // Padding only lengthens: "123" becomes "000000123", while a text of nine or more characters
    // must come back unchanged, whatever it contains.
    const QString padded = nmea::padMmsi(text);
    require(padded.size() == std::max<qsizetype>(9, text.size()), "padding gives at least nine characters");
    require(padded.endsWith(text), "padding keeps the text at the end");
    for (qsizetype i = 0; i < padded.size() - text.size(); ++i)
        require(padded.at(i) == QLatin1Char('0'), "padding adds zeros only");
}

} // namespace

// The second checkSplit covers a different case: with the CR last, the checksum digits are no
// longer the final two characters, so the kind must be Unknown. The fields can differ as well,
// since the CR is now the character cut off: "$A,B*" alone gives "$A", with the CR it gives "$A"
// and "B".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString text = textFrom(data, size);
    checkSplit(text);
    checkFraming(text);
    checkNumbers(text);
    // As the reply handler sees a line: the capture's CR still attached, and with it removed.
    checkSplit(text + QLatin1Char('\r'));
    return 0;
}
