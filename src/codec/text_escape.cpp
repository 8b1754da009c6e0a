#include "codec/text_escape.h"

namespace {

bool isBidiControl(char16_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// C0 and C1 controls and DEL.
bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

QString hex(char16_t c, int digits) {
    return QString::number(c, 16).toUpper().rightJustified(digits, u'0');
}

} // namespace

namespace codec {

namespace {

QString escape(QStringView text, bool doubleBackslashes) {
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == u'\\' && doubleBackslashes) {
            out += QStringLiteral("\\\\");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (isControl(c)) {
            out += QStringLiteral("\\x") + hex(c, 2);
        } else if (isBidiControl(c)) {
            out += QStringLiteral("\\u{") + hex(c, 4) + u'}';
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

QString escapeControlCharacters(QStringView text) {
    return escape(text, true);
}

QString escapePath(QStringView text) {
    return escape(text, false);
}

QByteArray escapedJson(const QJsonDocument &document, QJsonDocument::JsonFormat format) {
    const QByteArray raw = document.toJson(format);
    // Outside its strings JSON text is ASCII, and inside them QJsonDocument has escaped the C0 controls already (the
    // line ends and blanks of the indented form are not in strings): what is left to escape is never structure.
    const QString text = QString::fromUtf8(raw);
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if ((c >= 0x20 && isControl(c)) || isBidiControl(c))
            out += QStringLiteral("\\u") + hex(c, 4).toLower();
        else
            out += ch;
    }
    return out.toUtf8();
}

} // namespace codec
