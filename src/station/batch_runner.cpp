#include "station/batch_runner.h"

#include "station/production_log.h"

#include <QEventLoop>
#include <QThread>

#include <algorithm>

namespace {

const bool kMetaTypesRegistered = [] {
    qRegisterMetaType<PlanRow>();
    qRegisterMetaType<BeaconProgress>();
    qRegisterMetaType<BeaconResult>();
    return true;
}();

} // namespace

QString beaconStepText(BeaconStep step) {
    switch (step) {
    case BeaconStep::Waiting:
        return QStringLiteral("waiting");
    case BeaconStep::Reading:
        return QStringLiteral("reading identities");
    case BeaconStep::Updating:
        return QStringLiteral("updating firmware");
    case BeaconStep::WritingRecord:
        return QStringLiteral("writing production record");
    case BeaconStep::ReadingDeviceInfo:
        return QStringLiteral("reading device information");
    case BeaconStep::WritingIdentities:
        return QStringLiteral("writing identities");
    case BeaconStep::Verifying:
        return QStringLiteral("verifying");
    case BeaconStep::RemoveBeacon:
        return QStringLiteral("remove the finished beacon");
    case BeaconStep::ConnectNext:
        return QStringLiteral("connect the next beacon");
    case BeaconStep::Finished:
        return QStringLiteral("finished");
    }
    return {};
}

Attempt attemptOf(const BeaconResult &result) {
    Attempt attempt;
    attempt.port = result.port;
    attempt.planLine = result.row.line;
    attempt.serial = result.row.serial;
    attempt.model = result.row.model;
    attempt.hwRevision = result.row.hwRevision;
    attempt.date = result.date;
    attempt.recordCrc = result.recordCrc;
    attempt.ownMmsi = result.row.ownMmsi;
    attempt.firmwareBefore = result.firmwareBefore;
    attempt.firmwareAfter = result.firmwareAfter;
    attempt.outcome = result.outcome;
    attempt.message = result.message;
    attempt.ships = result.row.shipsText();
    return attempt;
}

BatchRunner::BatchRunner(ProductionLog &log, const QStringList &ports, PortWorker::Factory factory, QObject *parent)
    : QObject(parent), m_log(log), m_factory(std::move(factory)) {
    Q_UNUSED(kMetaTypesRegistered);
    for (const QString &name : ports) {
        auto port = std::make_unique<Port>();
        port->name = name;
        m_ports.push_back(std::move(port));
    }
}

BatchRunner::~BatchRunner() {
    for (const auto &port : m_ports) {
        if (port->thread) {
            port->thread->quit();
            port->thread->wait();
            delete port->thread;
        }
    }
}

BatchRunner::Port *BatchRunner::portNamed(const QString &name) {
    for (const auto &port : m_ports)
        if (port->name == name)
            return port.get();
    return nullptr;
}

BatchSummary BatchRunner::run(const QList<PlanRow> &rows, const QSet<QString> &doneOwnMmsis) {
    m_summary = {};
    if (m_ports.empty())
        return m_summary;

    for (const auto &port : m_ports) {
        port->thread = new QThread;
        port->thread->setObjectName(QStringLiteral("port ") + port->name);
        port->worker = new PortWorker(port->name, m_factory, m_stop);
        port->worker->moveToThread(port->thread);
        connect(port->thread, &QThread::finished, port->worker, &QObject::deleteLater);
        connect(port->worker, &PortWorker::progressed, this, &BatchRunner::progressed);
        connect(port->worker, &PortWorker::identified, this, &BatchRunner::onIdentified);
        connect(port->worker, &PortWorker::finished, this, &BatchRunner::onFinished);
        connect(port->worker, &PortWorker::stoppedWaiting, this, &BatchRunner::onStoppedWaiting);
        port->thread->start();
    }

    QEventLoop loop;
    m_loop = &loop;
    // Every port looks at its beacon at the same time; the rows are dealt once all have answered.
    for (const auto &port : m_ports) {
        port->busy = true;
        Q_EMIT progressed(port->name, BeaconProgress{BeaconStep::Reading, {}, 0, 0});
        QMetaObject::invokeMethod(port->worker, "identify", Qt::QueuedConnection);
    }
    loop.exec();
    dealRows(rows, doneOwnMmsis);
    for (const auto &port : m_ports)
        dealNext(*port);
    bool anyBusy = false;
    for (const auto &port : m_ports)
        anyBusy = anyBusy || port->busy;
    if (anyBusy)
        loop.exec();
    m_loop = nullptr;

    for (const auto &port : m_ports) {
        port->thread->quit();
        port->thread->wait();
        delete port->thread;
        port->thread = nullptr;
        port->worker = nullptr;
    }
    return m_summary;
}

void BatchRunner::onIdentified(const QString &name, const QString &ownMmsi) {
    Port *port = portNamed(name);
    if (!port)
        return;
    port->connectedOwnMmsi = ownMmsi;
    port->busy = false;
    quitWhenIdle();
}

void BatchRunner::dealRows(const QList<PlanRow> &rows, const QSet<QString> &doneOwnMmsis) {
    QList<PlanRow> left = rows;
    for (const auto &port : m_ports) {
        const QString &own = port->connectedOwnMmsi;
        if (own.isEmpty())
            continue;
        if (doneOwnMmsis.contains(own)) {
            port->hadBeacon = true;
            port->lastOwnMmsi = own;
            continue;
        }
        const auto match =
            std::find_if(left.begin(), left.end(), [&](const PlanRow &row) { return row.ownMmsi == own; });
        if (match != left.end()) {
            port->rows.push_back(*match);
            left.erase(match);
        }
    }
    for (const PlanRow &row : left) {
        const auto fewest = std::min_element(m_ports.begin(), m_ports.end(), [](const auto &a, const auto &b) {
            return a->rows.size() < b->rows.size();
        });
        (*fewest)->rows.push_back(row);
    }
}

void BatchRunner::requestStop() {
    m_stop = true;
    m_summary.stopped = true;
}

void BatchRunner::requestAbort() {
    requestStop();
    for (const auto &port : m_ports)
        if (port->worker)
            QMetaObject::invokeMethod(port->worker, "abort", Qt::QueuedConnection);
}

void BatchRunner::dealNext(Port &port) {
    if (m_stop || port.rows.empty()) {
        m_summary.notStarted += static_cast<int>(port.rows.size());
        port.rows.clear();
        port.busy = false;
        Q_EMIT progressed(port.name, BeaconProgress{BeaconStep::Finished, {}, 0, 0});
        return;
    }
    const PlanRow row = port.rows.front();
    port.rows.pop_front();
    port.busy = true;
    Q_EMIT progressed(port.name, BeaconProgress{BeaconStep::Waiting, row.serial, 0, 0});
    QMetaObject::invokeMethod(port.worker, "prepare", Qt::QueuedConnection, Q_ARG(PlanRow, row),
                              Q_ARG(bool, port.hadBeacon), Q_ARG(QString, port.lastOwnMmsi));
}

void BatchRunner::onFinished(const BeaconResult &result) {
    Port *port = portNamed(result.port);
    if (!port)
        return;
    ++m_summary.attempted;
    if (result.done())
        ++m_summary.done;
    // Written and committed before this port gets its next row, so a killed run loses no finished beacon's row.
    const bool logged = m_log.append(attemptOf(result)).has_value();
    if (!logged) {
        ++m_summary.unlogged;
        if (!m_summary.logFailed) {
            m_summary.logFailed = true;
            m_stop = true;
            Q_EMIT logWriteFailed(m_log.errorString());
        }
    }
    Q_EMIT beaconFinished(result, logged);
    port->hadBeacon = true;
    port->lastOwnMmsi = result.lastOwnMmsi;
    dealNext(*port);
    quitWhenIdle();
}

void BatchRunner::onStoppedWaiting(const QString &name, const PlanRow &) {
    Port *port = portNamed(name);
    if (!port)
        return;
    ++m_summary.notStarted;
    dealNext(*port);
    quitWhenIdle();
}

void BatchRunner::quitWhenIdle() {
    for (const auto &port : m_ports)
        if (port->busy)
            return;
    if (m_loop)
        m_loop->quit();
}
