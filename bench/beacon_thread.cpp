/*
 * Runs the simulator in a thread with its own event loop. Once start() has made m_context there,
 * the other methods reach the simulator through blocking queued calls on it, so captured
 * references stay valid and results are ready on return. Calls must come from another thread, or
 * they would wait for themselves.
 */
#include "beacon_thread.h"

#include "sim/beacon_sim.h"

#include <QMetaObject>
#include <QObject>

BeaconThread::BeaconThread(const BeaconSimOptions &options) : m_options(options) {}

BeaconThread::~BeaconThread() {
    if (m_context)
        QMetaObject::invokeMethod(
            m_context, [this] { delete m_sim; }, Qt::BlockingQueuedConnection);
    // The simulator is gone by now; m_context is deleted only after the thread has ended, when no
    // event can be running on it.
    m_thread.quit();
    m_thread.wait();
    delete m_context;
}

bool BeaconThread::start(QString *error) {
    m_thread.start();
    // The simulator's notifiers and timers must be made in the thread whose event loop serves them.
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    bool started = false;
    QMetaObject::invokeMethod(
        m_context,
        [this, &started, error] {
            m_sim = new BeaconSim(m_options);
            started = m_sim->start(error);
            m_path = m_sim->slavePath();
        },
        Qt::BlockingQueuedConnection);
    return started;
}

QString BeaconThread::ownMmsi() const {
    QString own;
    QMetaObject::invokeMethod(
        m_context, [this, &own] { own = m_sim->ownMmsi(); }, Qt::BlockingQueuedConnection);
    return own;
}
