#pragma once

// The virtual beacon's own behaviour on the virtual clock: what the logic writes to a FakeSerialPort goes to
// BeaconBehaviour, and its replies come back through the port after a line latency, from a timer of their own, so
// they arrive through the "event loop" like real ones (never inside the write, and not during a blocking pause).
// The fault switches are the behaviour's own (BeaconSimOptions); the line adds a cut and a flood.

#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "sim/beacon_behaviour.h"
#include "sim/beacon_sim_options.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>
#include <memory>

class VirtualBeacon {
public:
    VirtualBeacon(VirtualClock &clock, FakeSerialPort &port, const BeaconSimOptions &options = {}, int latencyMs = 10)
        : m_clock(clock), m_port(port), m_options(options), m_behaviour(std::make_unique<BeaconBehaviour>(options)),
          m_replyTimer(clock, 1), m_floodTimer(clock, 1000), m_latency(latencyMs) {
        m_port.setWriteObserver([this](const QByteArray &bytes) { onWrite(bytes); });
        m_replyTimer.setTickHandler([this] { deliverDue(); });
        m_floodTimer.setTickHandler([this] { flood(); });
    }
    ~VirtualBeacon() { m_port.setWriteObserver({}); }
    VirtualBeacon(const VirtualBeacon &) = delete;
    VirtualBeacon &operator=(const VirtualBeacon &) = delete;

    const BeaconBehaviour &behaviour() const { return *m_behaviour; }
    QString ownMmsi() const { return m_behaviour->ownMmsi(); }
    const std::array<QString, 8> &ships() const { return m_behaviour->ships(); }

    // Every sentence with a good checksum the logic wrote, without CR LF.
    QStringList received;

    // Each reply passes through this on its way to the line, e.g. to tell a value in another form than it was given.
    std::function<QByteArray(const QByteArray &)> rewriteReply;

    // The line from the beacon is cut (true) or whole again: what the beacon answers meanwhile is lost.
    void setSilent(bool silent) { m_silent = silent; }

    // The same beacon with other switches: it keeps the identities it holds now.
    void reconfigure(BeaconSimOptions options) {
        options.ownMmsi = m_behaviour->ownMmsi();
        options.ships = m_behaviour->ships();
        m_options = options;
        m_behaviour = std::make_unique<BeaconBehaviour>(options);
    }

    // Every `everyMs` the beacon answers a "GET MMSI" that nobody sent, a valid reply on a line that never rests;
    // 0 stops it.
    void floodEvery(int everyMs) {
        m_floodTimer.setEnabled(false);
        if (everyMs <= 0)
            return;
        m_floodTimer.setInterval(everyMs);
        m_floodTimer.setEnabled(true);
    }

    // A line from the beacon at once, as if it volunteered it (CR LF appended).
    void say(const QString &sentence) { m_port.inject(sentence.toLatin1() + "\r\n"); }

private:
    void onWrite(const QByteArray &bytes) {
        const BeaconReaction reaction = m_behaviour->receive(bytes);
        received += reaction.sentences;
        if (m_silent)
            return;
        for (const BeaconReply &reply : reaction.replies) {
            const qint64 due = m_clock.now() + m_latency + reply.delayMs;
            auto at = m_queue.begin();
            while (at != m_queue.end() && at->first <= due)
                ++at;
            m_queue.insert(at, {due, rewriteReply ? rewriteReply(reply.bytes) : reply.bytes});
        }
        schedule();
    }

    void flood() {
        const BeaconReaction reaction =
            m_behaviour->receive(BeaconBehaviour::sentenceLine(QStringLiteral("PZEO,GET,MMSI")));
        for (const BeaconReply &reply : reaction.replies)
            m_port.inject(reply.bytes);
    }

    void schedule() {
        if (m_queue.isEmpty())
            return;
        m_replyTimer.setEnabled(false);
        m_replyTimer.setInterval(static_cast<int>(qMax<qint64>(1, m_queue.first().first - m_clock.now())));
        m_replyTimer.setEnabled(true);
    }

    void deliverDue() {
        m_replyTimer.setEnabled(false);
        while (!m_queue.isEmpty() && m_queue.first().first <= m_clock.now())
            m_port.inject(m_queue.takeFirst().second);
        schedule();
    }

    VirtualClock &m_clock;
    FakeSerialPort &m_port;
    BeaconSimOptions m_options;
    std::unique_ptr<BeaconBehaviour> m_behaviour;
    FakeTimer m_replyTimer;
    FakeTimer m_floodTimer;
    int m_latency;
    bool m_silent = false;
    QList<QPair<qint64, QByteArray>> m_queue;
};
