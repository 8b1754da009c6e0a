/*
 * Runs one port's requests on its preparer and answers with signals that carry the port's name.
 * Each request gets the preparer through preparer(), which makes it once and keeps it for later
 * calls. The stop flag is held by reference and must outlive the worker.
 */
#include "station/port_worker.h"

#include <QElapsedTimer>

PortWorker::PortWorker(QString port, Factory factory, const std::atomic_bool &stopWaiting, WritingNote note)
    : m_port(std::move(port)), m_factory(std::move(factory)), m_note(std::move(note)), m_stopWaiting(stopWaiting) {}

PortWorker::~PortWorker() = default;

BeaconPreparer &PortWorker::preparer() {
    if (!m_preparer) {
        m_preparer = m_factory(m_port);
        m_preparer->setProgressHandler([this](const BeaconProgress &p) { Q_EMIT progressed(m_port, p); });
    }
    return *m_preparer;
}

void PortWorker::look() {
    Q_EMIT looked(m_port, preparer().look(m_stopWaiting), true);
}

void PortWorker::prepare(const PlanRow &row, const BeaconLook &before, qint64 claimSeq) {
    QElapsedTimer clock;
    clock.start();
    BeaconPreparer &beacon = preparer();
    // Set again for each attempt, so that the note names this claim and not the one before.
    if (m_note)
        beacon.setWritingNote([this, claimSeq](QString *error) { return m_note(claimSeq, error); });
    BeaconResult result = beacon.prepare(row, before);
    result.port = m_port;
    result.row = row;
    result.elapsedMs = clock.elapsed();
    Q_EMIT finished(result);
}

void PortWorker::awaitSwap(const BeaconLook &last) {
    BeaconPreparer &beacon = preparer();
    const BeaconPreparer::Swap swap = beacon.awaitNextBeacon(last, m_stopWaiting);
    // A stopped wait is answered by this signal alone; no look follows.
    if (swap == BeaconPreparer::Swap::Stopped) {
        Q_EMIT stoppedWaiting(m_port);
        return;
    }
    Q_EMIT looked(m_port, beacon.look(m_stopWaiting), swap == BeaconPreparer::Swap::AfterQuiet);
}

void PortWorker::abort() {
    preparer().abort();
}
