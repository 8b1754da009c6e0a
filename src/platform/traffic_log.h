#pragma once

#include <QString>
#include <QStringList>

// A window's traffic log keeps only its last lines, so that a beacon which floods the line cannot grow the program
// without bound.
inline constexpr qsizetype kMaxTrafficLogLines = 100000;

// Appends the line and drops the oldest lines beyond the bound.
inline void appendToTrafficLog(QStringList &log, const QString &line) {
    log.append(line);
    if (log.size() > kMaxTrafficLogLines)
        log.remove(0, log.size() - kMaxTrafficLogLines);
}
