#pragma once

#include <QDate>
#include <QtGlobal>

// Monotonic time and today's date, for the few places where the logic needs them (a bounded wait, the production
// date). Real time in the programs, virtual time in the tests.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 elapsedMs() const = 0;
    virtual QDate today() const = 0;
};
