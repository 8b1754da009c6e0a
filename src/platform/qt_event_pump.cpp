/*
 * Waits in a local event loop that wake() ends, so that the condition is tested again.
 */
#include "platform/qt_event_pump.h"

#include <QEventLoop>

void QtEventPump::runUntil(const std::function<bool()> &done) {
    QEventLoop loop;
    // The outer loop is put back at the end, so a nested call leaves the outer wait wakeable.
    QEventLoop *outer = std::exchange(m_loop, &loop);
    while (!done())
        loop.exec();
    m_loop = outer;
}

void QtEventPump::wake() {
    if (m_loop)
        m_loop->quit();
}
