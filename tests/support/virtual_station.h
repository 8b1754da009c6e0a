#pragma once

// A production station made of virtual beacons: each port is a fixed path (a symbolic link) that leads to the
// pseudo-terminal of the orvane-beacon-sim process connected there at the moment. Swapping a beacon takes the link
// away with the beacon, and after a pause points it at a fresh one, as a person at the station would. Every beacon
// writes what it holds to its own state file (--state-out), which outlives the process.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class StationPort {
public:
    StationPort(const QString &folder, int index)
        : m_folder(folder), m_index(index), m_link(QDir(folder).filePath(QStringLiteral("port%1").arg(index))) {}
    ~StationPort() { disconnectBeacon(); }

    static QString simProgram() { return qEnvironmentVariable("ORVANE_BEACON_SIM"); }

    QString path() const { return m_link; }
    // State files of every beacon connected here so far, oldest first.
    const QStringList &stateFiles() const { return m_stateFiles; }
    bool connected() const { return m_sim != nullptr; }

    // Starts a virtual beacon with these switches and points the port at it; false with a reason when it fails.
    bool connectBeacon(const QStringList &switches, QString *error) {
        disconnectBeacon();
        const QString state =
            QDir(m_folder).filePath(QStringLiteral("port%1-beacon%2.json").arg(m_index).arg(m_stateFiles.size() + 1));
        m_sim = std::make_unique<QProcess>();
        m_sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sim->start(simProgram(), switches + QStringList{QStringLiteral("--state-out"), state});
        QElapsedTimer clock;
        clock.start();
        while (!m_sim->canReadLine() && clock.elapsed() < 10000 && m_sim->state() != QProcess::NotRunning)
            m_sim->waitForReadyRead(100);
        const QString pty = QString::fromLocal8Bit(m_sim->readLine()).trimmed();
        if (!pty.startsWith(QStringLiteral("/dev/"))) {
            *error = QStringLiteral("the virtual beacon did not start: %1").arg(pty);
            m_sim.reset();
            return false;
        }
        // A new link under another name, then moved over the port's name in one step.
        const QString fresh = m_link + QStringLiteral(".new");
        QFile::remove(fresh);
        if (!QFile::link(pty, fresh) ||
            std::rename(fresh.toLocal8Bit().constData(), m_link.toLocal8Bit().constData())) {
            *error = QStringLiteral("cannot link %1 to %2").arg(m_link, pty);
            return false;
        }
        m_stateFiles.append(state);
        return true;
    }

    // Stops the beacon (its state file stays) and takes the port's path away.
    void disconnectBeacon() {
        QFile::remove(m_link);
        if (!m_sim)
            return;
        m_sim->terminate();
        if (!m_sim->waitForFinished(5000)) {
            m_sim->kill();
            m_sim->waitForFinished(5000);
        }
        m_sim.reset();
    }

    static QJsonObject readState(const QString &file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

private:
    QString m_folder;
    int m_index;
    QString m_link;
    std::unique_ptr<QProcess> m_sim;
    QStringList m_stateFiles;
};

// The station's ports, and the beacons still to be connected on each after the one there has been finished.
class VirtualStation {
public:
    explicit VirtualStation(const QString &folder) : m_folder(folder) {}

    StationPort &addPort() {
        m_ports.push_back(std::make_unique<StationPort>(m_folder, int(m_ports.size()) + 1));
        m_next.push_back({});
        return *m_ports.back();
    }
    StationPort &port(int index) { return *m_ports.at(static_cast<std::size_t>(index)); }
    int portCount() const { return int(m_ports.size()); }
    QStringList paths() const {
        QStringList list;
        for (const auto &p : m_ports)
            list.append(p->path());
        return list;
    }
    int indexOf(const QString &path) const {
        for (std::size_t i = 0; i < m_ports.size(); ++i)
            if (m_ports[i]->path() == path)
                return int(i);
        return -1;
    }
    // The switches of the beacons that follow on this port, in order.
    void queueBeacon(int portIndex, const QStringList &switches) {
        m_next.at(static_cast<std::size_t>(portIndex)).append(switches);
    }

    // How long a swap leaves a port empty.
    void setSwapPause(int pauseMs) { m_swapPauseMs = pauseMs; }

    // The beacon on this port was finished: take it away, and connect the next one (if any) a little later.
    void swap(int portIndex) {
        const int pauseMs = m_swapPauseMs;
        StationPort &p = port(portIndex);
        p.disconnectBeacon();
        auto &next = m_next.at(static_cast<std::size_t>(portIndex));
        if (next.isEmpty())
            return;
        const QStringList switches = next.takeFirst();
        // Bound to the station, so a swap still pending when the station goes is dropped with it.
        QTimer::singleShot(pauseMs, &m_context, [this, portIndex, switches] {
            QString error;
            if (!port(portIndex).connectBeacon(switches, &error))
                qWarning("%s", qPrintable(error));
        });
    }

private:
    QObject m_context;
    int m_swapPauseMs = 300;
    QString m_folder;
    std::vector<std::unique_ptr<StationPort>> m_ports;
    std::vector<QList<QStringList>> m_next;
};
