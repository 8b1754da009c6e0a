#pragma once

#include <QString>
#include <QStringView>

namespace codec {

// The text with every character that could steer a terminal or hide what follows written out visibly: backslash
// becomes "\\", CR, LF and TAB "\r", "\n", "\t", other C0 and C1 controls and DEL "\xHH", and the bidirectional
// overrides and isolates (which can reorder what a reader sees) "\u{HHHH}". Everything else is kept, so plain text
// reads as it was and the escaped form maps back to exactly one original. For texts that came from a beacon or a
// file before they are printed.
QString escapeControlCharacters(QStringView text);

} // namespace codec
