#pragma once

#include <QString>

namespace mmsi {

// Nine decimal digits and nothing else: the only form in which an MMSI is taken from a file, a plan or a beacon.
bool isNineDigits(const QString &text);

// The one rule for an MMSI typed into the window's own-MMSI field, its grid cells or the command-line tool: the text
// is converted to a number (blanks and a sign allowed, as the beacon tools always did), range-checked, and the
// number is what gets written, as nine digits.
struct EntryCheck {
    enum class Result { Ok, NotANumber, OutOfRange };
    Result result = Result::Ok;
    // The value as nine digits; for a ship slot, the empty text stands for the empty slot (0 or nothing typed).
    QString padded;
};

// `shipSlot`: a cell of the ship grid, where an empty text and 0 both mean the empty slot.
EntryCheck checkEntry(const QString &text, bool shipSlot);

} // namespace mmsi
