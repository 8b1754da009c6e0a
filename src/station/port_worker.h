#pragma once

#include "station/beacon_preparer.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

// Lives in the thread of one port and runs that port's preparer there, one request per call. The preparer is made on
// the first call, in this thread, so its serial port and timers belong to this thread's event loop.
class PortWorker : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<BeaconPreparer>(const QString &port)>;

    // `stopWaiting`: set by the runner when this port is to give up waiting for a beacon.
    // Notes that the attempt of a claim begins to write a beacon's identity (RunnerSettings::noteWriting).
    using WritingNote = std::function<bool(qint64 claimSeq, QString *error)>;

    PortWorker(QString port, Factory factory, const std::atomic_bool &stopWaiting, WritingNote note = {});
    ~PortWorker() override;

    QString port() const { return m_port; }

public Q_SLOTS:
    // Looks at the beacon connected now; answers with `looked`.
    void look();
    // Prepares the beacon that `before` found; answers with `finished`.
    void prepare(const PlanRow &row, const BeaconLook &before, qint64 claimSeq = 0);
    // Waits until the beacon `last` found has been swapped, then looks at the next one (`looked`); `stoppedWaiting`
    // when the runner ends the wait first.
    void awaitSwap(const BeaconLook &last);
    // Stops what the preparer does now and everything it would still do.
    void abort();

Q_SIGNALS:
    // `afterQuiet`: the port had gone quiet (or this is its first look); else the beacon that answers reports another
    // own MMSI than the one before, which may be that one with identities changed by its attempt.
    void looked(const QString &port, const BeaconLook &look, bool afterQuiet);
    void progressed(const QString &port, const BeaconProgress &progress);
    void finished(const BeaconResult &result);
    void stoppedWaiting(const QString &port);

private:
    BeaconPreparer &preparer();

    QString m_port;
    Factory m_factory;
    WritingNote m_note;
    const std::atomic_bool &m_stopWaiting;
    std::unique_ptr<BeaconPreparer> m_preparer;
};
