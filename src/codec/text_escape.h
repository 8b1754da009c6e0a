#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QStringView>

namespace codec {

// The text with every character that could steer a terminal or hide what follows written out visibly: backslash
// becomes "\\", CR, LF and TAB "\r", "\n", "\t", other C0 and C1 controls and DEL "\xHH", and the bidirectional
// overrides and isolates (which can reorder what a reader sees) "\u{HHHH}". Everything else is kept, so plain text
// reads as it was and the escaped form maps back to exactly one original. For texts that came from a beacon or a
// file before they are printed.
QString escapeControlCharacters(QStringView text);

// The same for a file's path, but a backslash stays one: a Windows path reads as Windows writes it ("C:\Users\x"),
// and every control character is still written out visibly.
QString escapePath(QStringView text);

// The document as JSON text in which the same characters are escaped: QJsonDocument writes the C0 controls as
// "\u001b" and the like itself, but DEL, the C1 controls and the bidirectional controls as they are; here they
// become "\u007f", "\u009b", "\u202e". A JSON reader gets the same values.
QByteArray escapedJson(const QJsonDocument &document, QJsonDocument::JsonFormat format = QJsonDocument::Compact);

} // namespace codec
