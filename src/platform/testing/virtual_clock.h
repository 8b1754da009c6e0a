#pragma once

#include "platform/clock.h"

#include <QDate>
#include <QtGlobal>

#include <functional>
#include <vector>

class FakeTimer;

// Virtual time for the logic's timers and pauses. Time moves only when a test (or a pause) moves it; timers fire
// from advance(), in deadline order, the earlier-armed first when two fall due together.
class VirtualClock : public Clock {
public:
    qint64 now() const { return m_now; }
    qint64 elapsedMs() const override { return m_now; }
    QDate today() const override { return m_today; }
    void setToday(const QDate &date) { m_today = date; }

    // Moves time forward by `ms`, firing every timer that falls due on the way, each at its own deadline.
    void advance(qint64 ms);
    void advanceTo(qint64 time);
    // Moves time without firing anything: a blocking pause.
    void block(qint64 ms) { m_now += ms; }
    // Advances until `done` holds or `limit` ms have passed; true when `done` held.
    bool runUntil(const std::function<bool()> &done, qint64 limit);

private:
    friend class FakeTimer;
    void attach(FakeTimer *timer);
    void detach(FakeTimer *timer);
    FakeTimer *earliestDue(qint64 until) const;

    qint64 m_now = 0;
    QDate m_today{2026, 12, 15};
    std::vector<FakeTimer *> m_timers;
};
