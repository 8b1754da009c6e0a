#pragma once

#include "station/beacon_result.h"
#include "station/port_worker.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <deque>
#include <memory>

class ProductionLog;
class QEventLoop;
class QThread;

struct BatchSummary {
    int attempted = 0;
    int done = 0;
    // Beacons whose log row could not be written (done ones included); the next run prepares them again.
    int unlogged = 0;
    // Rows dealt to a port that were not started (the log failed, or the batch was stopped).
    int notStarted = 0;
    bool logFailed = false;
    bool stopped = false;

    bool allDone() const { return attempted == done && unlogged == 0 && notStarted == 0; }
};

// Prepares plan rows on several ports at once. Each port has its own thread with its own event loop and its own
// preparer; this object stays in the calling thread, owns the only connection to the production log and writes
// every attempt there before that port is given its next row. So the rows of one station go into its hash chain one
// at a time, no second connection competes for the database's write lock, and a row that cannot be written stops
// the dealing of new rows at one place.
class BatchRunner : public QObject {
    Q_OBJECT
public:
    BatchRunner(ProductionLog &log, const QStringList &ports, PortWorker::Factory factory, QObject *parent = nullptr);
    ~BatchRunner() override;

    // First asks the beacon on every port for its own MMSI: a beacon that holds the own MMSI of one of `rows` (an
    // earlier run stopped after preparing it, before its log row) gets that row first; a beacon that holds one of
    // `doneOwnMmsis` (finished and logged, not yet taken away) is waited on as a finished one. The other rows are
    // dealt in plan order, each to the port with the fewest rows so far (row k to port k mod n when no beacon was
    // recognised). Returns when every port is through its rows. On each port, a row after a prepared beacon waits
    // until the operator has swapped it.
    BatchSummary run(const QList<PlanRow> &rows, const QSet<QString> &doneOwnMmsis = {});

    // No new rows: ports waiting for a beacon give up, beacons being prepared are finished and logged.
    void requestStop();
    // No new rows, and the beacons being prepared are stopped where they are (and logged as such).
    void requestAbort();

Q_SIGNALS:
    void progressed(const QString &port, const BeaconProgress &progress);
    // After the log was written (or failed to be).
    void beaconFinished(const BeaconResult &result, bool logged);
    // The log could not be written: no new rows are started.
    void logWriteFailed(const QString &reason);

private:
    struct Port {
        QString name;
        QThread *thread = nullptr;
        PortWorker *worker = nullptr;
        std::deque<PlanRow> rows;
        bool busy = false;
        bool hadBeacon = false;
        QString lastOwnMmsi;
        QString connectedOwnMmsi;
    };

    void onIdentified(const QString &port, const QString &ownMmsi);
    void dealRows(const QList<PlanRow> &rows, const QSet<QString> &doneOwnMmsis);

    void onFinished(const BeaconResult &result);
    void onStoppedWaiting(const QString &port, const PlanRow &row);
    void dealNext(Port &port);
    Port *portNamed(const QString &name);
    void quitWhenIdle();

    ProductionLog &m_log;
    PortWorker::Factory m_factory;
    std::vector<std::unique_ptr<Port>> m_ports;
    std::atomic_bool m_stop{false};
    BatchSummary m_summary;
    QEventLoop *m_loop = nullptr;
};
