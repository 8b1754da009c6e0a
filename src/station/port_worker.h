#pragma once

#include "station/beacon_preparer.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

// Lives in the thread of one port and runs that port's preparer there, one row per call. The preparer is made on
// the first call, in this thread, so its serial port and timers belong to this thread's event loop.
class PortWorker : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<BeaconPreparer>(const QString &port)>;

    PortWorker(QString port, Factory factory, const std::atomic_bool &stop);
    ~PortWorker() override;

    QString port() const { return m_port; }

public Q_SLOTS:
    // Asks the beacon connected now for its own MMSI; answers with `identified` (an empty MMSI: none answered).
    void identify();
    // `afterBeacon`: a beacon was prepared on this port before; wait until the operator has swapped it.
    void prepare(const PlanRow &row, bool afterBeacon, const QString &lastOwnMmsi);
    // Stops what the preparer does now and everything it would still do.
    void abort();

Q_SIGNALS:
    void identified(const QString &port, const QString &ownMmsi);
    void progressed(const QString &port, const BeaconProgress &progress);
    void finished(const BeaconResult &result);
    // The wait for the next beacon ended because the batch stops; the row was not started.
    void stoppedWaiting(const QString &port, const PlanRow &row);

private:
    BeaconPreparer &preparer();

    QString m_port;
    Factory m_factory;
    const std::atomic_bool &m_stop;
    std::unique_ptr<BeaconPreparer> m_preparer;
};
