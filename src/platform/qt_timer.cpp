/*
 * Passes QTimer timeouts on as ticks, and ignores calls that would change nothing, so that a
 * running period is not begun anew.
 */
#include "platform/qt_timer.h"

QtTimer::QtTimer(int intervalMs, QObject *parent) : QObject(parent), m_interval(intervalMs) {
    // Qt's default coarse timer may be off by 5 percent, 50 ms on a 1000 ms interval.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { deliverTick(); });
}

void QtTimer::setInterval(int milliseconds) {
    if (milliseconds == m_interval)
        return;
    m_interval = milliseconds;
    // QTimer restarts an active timer itself when its interval changes.
    m_timer.setInterval(milliseconds);
}

void QtTimer::setEnabled(bool enabled) {
    // Without this check, enabling a running timer would restart its period and delay the next
    // tick.
    if (enabled == m_timer.isActive())
        return;
    if (enabled)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}
