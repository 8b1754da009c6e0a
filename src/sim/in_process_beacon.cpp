#include "sim/in_process_beacon.h"

struct InProcessBeacon::Shared {
    explicit Shared(const BeaconSimOptions &beaconOptions) : options(beaconOptions), behaviour(beaconOptions) {}

    BeaconSimOptions options;
    BeaconBehaviour behaviour;
    ReactionObserver observer;
};

InProcessBeacon::InProcessBeacon(const BeaconSimOptions &options) : m_shared(std::make_shared<Shared>(options)) {}

InProcessBeacon::~InProcessBeacon() {
    // Ports that outlive this object still answer, but nobody is told any more.
    m_shared->observer = nullptr;
}

const BeaconBehaviour &InProcessBeacon::behaviour() const {
    return m_shared->behaviour;
}

void InProcessBeacon::setReactionObserver(ReactionObserver observer) {
    m_shared->observer = std::move(observer);
}

std::unique_ptr<SerialPort> InProcessBeacon::createPort() {
    return std::make_unique<InProcessBeaconPort>(m_shared);
}

InProcessBeaconPort::InProcessBeaconPort(std::shared_ptr<InProcessBeacon::Shared> beacon)
    : m_beacon(std::move(beacon)) {
    m_pumpTimer.setSingleShot(true);
    m_pumpTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pumpTimer, &QTimer::timeout, this, &InProcessBeaconPort::pump);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_idleTimer, &QTimer::timeout, this, &InProcessBeaconPort::onIdle);
    m_clock.start();
}

InProcessBeaconPort::~InProcessBeaconPort() = default;

bool InProcessBeaconPort::open(QString *error) {
    // The closed state lies in the shared behaviour, so it bars every port of this beacon.
    if (m_beacon->behaviour.deviceClosed()) {
        if (error)
            *error = QStringLiteral("the virtual beacon has closed its port");
        return false;
    }
    m_open = true;
    return true;
}

void InProcessBeaconPort::close() {
    // Everything written reached the beacon already; what it would still answer is lost.
    m_open = false;
    m_queue.clear();
    m_pumpTimer.stop();
    m_idleTimer.stop();
}

void InProcessBeaconPort::write(const QByteArray &bytes) {
    if (!m_open || bytes.isEmpty())
        return;
    // With the line rate emulated, the bytes are on the line until they have all gone (10 bits per byte), and no
    // reply leaves before that.
    if (const int baud = m_beacon->options.baud; baud > 0)
        m_rxWireEndNs = qMax(m_rxWireEndNs, m_clock.nsecsElapsed()) + bytes.size() * 10 * 1000000000LL / baud;
    apply(m_beacon->behaviour.receive(bytes));
    if (m_open && m_beacon->behaviour.expectsMore())
        m_idleTimer.start(m_beacon->options.idleGapMs);
}

void InProcessBeaconPort::onIdle() {
    if (m_open)
        apply(m_beacon->behaviour.lineIdle());
}

void InProcessBeaconPort::apply(const BeaconReaction &reaction) {
    if (m_beacon->observer)
        m_beacon->observer(reaction);
    if (reaction.closeDevice) {
        // Reported from the event loop, not from inside the caller's write().
        QMetaObject::invokeMethod(this, &InProcessBeaconPort::closeDevice, Qt::QueuedConnection);
        return;
    }
    const qint64 now = m_clock.elapsed();
    for (const BeaconReply &reply : reaction.replies) {
        // Replies leave in the order they were made, a late one holding back the rest.
        const qint64 due = qMax(qMax(now + reply.delayMs, (m_rxWireEndNs + 999999) / 1000000), m_lastDueMs);
        m_lastDueMs = due;
        m_queue.append(Pending{reply.bytes, due});
    }
    if (!m_queue.isEmpty() && !m_pumpTimer.isActive())
        m_pumpTimer.start(int(qMax<qint64>(0, m_queue.first().dueMs - now)));
}

void InProcessBeaconPort::pump() {
    const qint64 now = m_clock.elapsed();
    QByteArray due;
    // Everything due goes out as one block of bytes.
    while (!m_queue.isEmpty() && m_queue.first().dueMs <= now)
        due += m_queue.takeFirst().bytes;
    // The timer is set before delivery, so that a close() called by the receiver can still stop
    // it.
    if (!m_queue.isEmpty())
        m_pumpTimer.start(int(qMax<qint64>(0, m_queue.first().dueMs - now)));
    if (m_open && !due.isEmpty())
        deliverReceived(due);
}

void InProcessBeaconPort::closeDevice() {
    // The call was queued, so the port may have been closed in the meantime; then no loss is
    // reported.
    if (!m_open)
        return;
    close();
    deliverDeviceLost(QStringLiteral("the virtual beacon closed its port"));
}
