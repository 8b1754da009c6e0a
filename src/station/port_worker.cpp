#include "station/port_worker.h"

#include <QElapsedTimer>

PortWorker::PortWorker(QString port, Factory factory, const std::atomic_bool &stop)
    : m_port(std::move(port)), m_factory(std::move(factory)), m_stop(stop) {}

PortWorker::~PortWorker() = default;

BeaconPreparer &PortWorker::preparer() {
    if (!m_preparer) {
        m_preparer = m_factory(m_port);
        m_preparer->setProgressHandler([this](const BeaconProgress &p) { Q_EMIT progressed(m_port, p); });
    }
    return *m_preparer;
}

void PortWorker::identify() {
    Q_EMIT identified(m_port, preparer().connectedOwnMmsi().value_or(QString()));
}

void PortWorker::prepare(const PlanRow &row, bool afterBeacon, const QString &lastOwnMmsi) {
    BeaconPreparer &beacon = preparer();
    if (afterBeacon && !beacon.awaitNextBeacon(lastOwnMmsi, row.serial, m_stop)) {
        Q_EMIT stoppedWaiting(m_port, row);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    BeaconResult result = beacon.prepare(row);
    result.port = m_port;
    result.row = row;
    result.elapsedMs = clock.elapsed();
    Q_EMIT finished(result);
}

void PortWorker::abort() {
    preparer().abort();
}
