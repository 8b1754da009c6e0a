/*
 * Pauses by blocking the calling thread, so its events wait until processPendingEventsOnce() or an
 * event loop runs.
 */
#include "platform/real_time_prompts.h"

#include <QCoreApplication>
#include <QThread>

void RealTimePrompts::pause(int milliseconds) {
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void RealTimePrompts::processPendingEventsOnce() {
    QCoreApplication::processEvents();
}
