#pragma once

#include <QtGlobal>

// A window's traffic log keeps only its last lines, so that a beacon which floods the line cannot grow the program
// without bound.
inline constexpr qsizetype kMaxTrafficLogLines = 100000;
