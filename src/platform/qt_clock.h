/*
 * Counts elapsed milliseconds from the object's construction and takes the date from the system's
 * local time.
 */
#pragma once

#include "platform/clock.h"

#include <QElapsedTimer>

class QtClock : public Clock {
public:
    QtClock() { m_timer.start(); }
    qint64 elapsedMs() const override { return m_timer.elapsed(); }
    QDate today() const override { return QDate::currentDate(); }

private:
    QElapsedTimer m_timer;
};
