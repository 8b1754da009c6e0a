/*
 * Runs fake timers on a clock that moves only when told. Timers attach themselves when constructed
 * and detach when destroyed; the clock picks the earliest one due, moves to its deadline and fires
 * it. It chooses afresh after every tick, because a handler may arm, stop or destroy timers.
 */
#include "platform/testing/virtual_clock.h"

#include "platform/testing/fake_timer.h"

#include <algorithm>

namespace {
quint64 g_armCounter = 0;
}

void VirtualClock::attach(FakeTimer *timer) {
    m_timers.push_back(timer);
}

void VirtualClock::detach(FakeTimer *timer) {
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
}

FakeTimer *VirtualClock::earliestDue(qint64 until) const {
    FakeTimer *best = nullptr;
    for (FakeTimer *timer : m_timers) {
        if (!timer->m_enabled || timer->m_deadline > until)
            continue;
        if (!best || timer->m_deadline < best->m_deadline ||
            (timer->m_deadline == best->m_deadline && timer->m_armOrder < best->m_armOrder))
            best = timer;
    }
    return best;
}

void VirtualClock::advanceTo(qint64 time) {
    while (FakeTimer *timer = earliestDue(time)) {
        // After block() a deadline can lie behind now, and time must not run back: with now 2500
        // and deadline 1000 the timer fires at 2500 and, at interval 1000, next at 3500.
        m_now = std::max(m_now, timer->m_deadline);
        timer->fire();
    }
    m_now = std::max(m_now, time);
}

void VirtualClock::advance(qint64 ms) {
    advanceTo(m_now + ms);
}

bool VirtualClock::runUntil(const std::function<bool()> &done, qint64 limit) {
    const qint64 end = m_now + limit;
    while (!done()) {
        FakeTimer *timer = earliestDue(end);
        // Nothing more is due within the limit, so time jumps to its end for one last check.
        if (!timer) {
            m_now = end;
            return done();
        }
        m_now = std::max(m_now, timer->m_deadline);
        timer->fire();
    }
    return true;
}

FakeTimer::FakeTimer(VirtualClock &clock, int intervalMs) : m_clock(clock), m_interval(intervalMs) {
    m_clock.attach(this);
}

FakeTimer::~FakeTimer() {
    m_clock.detach(this);
}

void FakeTimer::setInterval(int milliseconds) {
    if (milliseconds == m_interval)
        return;
    m_interval = milliseconds;
    if (m_enabled) {
        m_deadline = m_clock.now() + m_interval;
        m_armOrder = ++g_armCounter;
    }
}

void FakeTimer::setEnabled(bool enabled) {
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    if (enabled) {
        m_deadline = m_clock.now() + m_interval;
        m_armOrder = ++g_armCounter;
    }
}

// An interval of 0 still moves the deadline by 1 ms; otherwise advanceTo() would find the timer
// due forever. Re-arming comes before the tick, so that it cannot overwrite what the handler sets.
void FakeTimer::fire() {
    // A periodic timer: the next tick is one interval after this one, unless the handler re-arms it.
    m_deadline = m_clock.now() + std::max(1, m_interval);
    m_armOrder = ++g_armCounter;
    deliverTick();
}
