#include "codec/mmsi.h"

#include "codec/nmea_codec.h"

#include <algorithm>

namespace mmsi {

bool isNineDigits(const QString &text) {
    return text.size() == 9 && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

EntryCheck checkEntry(const QString &text, bool shipSlot) {
    EntryCheck check;
    if (text.isEmpty() && shipSlot)
        return check;
    const auto value = nmea::textToInt32(text);
    if (!value) {
        check.result = EntryCheck::Result::NotANumber;
        return check;
    }
    if (*value < 0 || *value > 999999999) {
        check.result = EntryCheck::Result::OutOfRange;
        return check;
    }
    // The number is what was checked, so the number is what is written: " +1234" and "0000001234" alike.
    if (*value == 0 && shipSlot)
        return check;
    check.padded = QStringLiteral("%1").arg(*value, 9, 10, QLatin1Char('0'));
    return check;
}

} // namespace mmsi
