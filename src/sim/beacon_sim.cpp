#include "sim/beacon_sim.h"

#include "platform/whole_file.h"

#include <QJsonDocument>
#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr qint64 kNsPerMs = 1000000;
constexpr qint64 kNsPerSecond = 1000000000;
constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit

} // namespace

BeaconSim::BeaconSim(const BeaconSimOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_beacon(options) {
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_idleTimer, &QTimer::timeout, this, &BeaconSim::onIdle);
    m_pumpTimer.setSingleShot(true);
    m_pumpTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pumpTimer, &QTimer::timeout, this, &BeaconSim::pump);
    // Unlike the two timers above, this one and the chatter timer repeat until stop().
    m_floodTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_floodTimer, &QTimer::timeout, this, &BeaconSim::onFloodTick);
    m_chatterTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_chatterTimer, &QTimer::timeout, this, &BeaconSim::onChatterTick);
}

BeaconSim::~BeaconSim() {
    stop();
}

bool BeaconSim::start(QString *error) {
    // Makes a second start() a clean reopening of the line; the beacon's own state is kept, as it
    // is set up in the constructor.
    stop();
    if (!m_pty.open(error))
        return false;
    m_clock.start();
    // These times are measured on m_clock, so they have to go back to zero whenever it restarts.
    m_rxWireEndNs = m_txFreeNs = m_lastDueNs = 0;
    m_readNotifier = std::make_unique<QSocketNotifier>(m_pty.masterFd(), QSocketNotifier::Read);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, &BeaconSim::onReadable);
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_pty.masterFd(), QSocketNotifier::Write);
    // An idle terminal is nearly always writable, so this notifier would fire without end if it
    // were on with nothing to write.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, &BeaconSim::onWritable);
    if (m_pty.watchFd() >= 0) {
        m_watchNotifier = std::make_unique<QSocketNotifier>(m_pty.watchFd(), QSocketNotifier::Read);
        connect(m_watchNotifier.get(), &QSocketNotifier::activated, this, &BeaconSim::onUsersChanged);
    }
    if (m_options.floodMs > 0)
        m_floodTimer.start(m_options.floodMs);
    if (m_options.chatterMs > 0)
        m_chatterTimer.start(m_options.chatterMs);
    onUsersChanged();
    writeState();
    return true;
}

void BeaconSim::stop() {
    // The notifiers go before the terminal is closed, so that none of them watches a closed
    // descriptor. Calling this when nothing is open is expected: start() and the destructor both
    // do.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    m_watchNotifier.reset();
    m_idleTimer.stop();
    m_pumpTimer.stop();
    m_floodTimer.stop();
    m_chatterTimer.stop();
    m_queue.clear();
    m_writeBuffer.clear();
    m_pty.close();
}

bool BeaconSim::writeOutputs(QString *error) {
    bool ok = true;
    if (!m_options.imageOut.isEmpty() && !m_beacon.image().isEmpty())
        ok = writeWholeFile(m_options.imageOut, m_beacon.image(), error) && ok;
    if (!m_options.recordOut.isEmpty() && !m_beacon.record().isEmpty())
        ok = writeWholeFile(m_options.recordOut, m_beacon.record(), error) && ok;
    return writeState(error) && ok;
}

bool BeaconSim::writeState(QString *error) {
    if (m_options.stateOut.isEmpty())
        return true;
    const QByteArray state = QJsonDocument(m_beacon.state()).toJson(QJsonDocument::Indented);
    if (state == m_writtenState)
        return true;
    // Replaced as a whole, so that a reader never sees half a file.
    if (!writeWholeFile(m_options.stateOut, state, error))
        return false;
    m_writtenState = state;
    return true;
}

void BeaconSim::onFloodTick() {
    if (!isRunning())
        return;
    onUsersChanged();
    if (nobodyListens())
        return;
    apply(m_beacon.floodReply());
}

void BeaconSim::onChatterTick() {
    if (!isRunning())
        return;
    onUsersChanged();
    if (nobodyListens())
        return;
    BeaconReaction chatter;
    chatter.replies.append(BeaconReply{BeaconBehaviour::unrelatedLine(), 0});
    // Goes through the queue like a reply, so it keeps the line speed and cannot cut into a reply
    // being sent.
    apply(chatter);
}

void BeaconSim::topUpFlood() {
    // A few kilobytes at a time: the rest follows as soon as the pseudo-terminal has taken them, and the event loop
    // runs in between.
    constexpr qsizetype kFloodChunk = 8192;
    if (!flooding())
        return;
    const QByteArray &line = BeaconBehaviour::unrelatedLine();
    // Bypasses the queue and the line speed. Whole lines are added, so the buffer may end slightly
    // above the chunk size; the line must not be empty, or this loop would not end.
    while (m_writeBuffer.size() < kFloodChunk)
        m_writeBuffer += line;
}

// At 9600 baud a byte takes 10 * 1000000000 / 9600 = 1041666 ns. Zero means that the line speed is
// not simulated.
qint64 BeaconSim::byteNs() const {
    return m_options.baud > 0 ? kBitsPerByte * kNsPerSecond / m_options.baud : 0;
}

void BeaconSim::onUsersChanged() {
    if (m_pty.updateUsers() || nobodyListens()) {
        m_queue.clear();
        m_writeBuffer.clear();
        m_pumpTimer.stop();
    }
    // Starts the flood: once the terminal can take bytes, onWritable() leads to topUpFlood().
    if (m_writeNotifier && flooding())
        m_writeNotifier->setEnabled(true);
}

QByteArray BeaconSim::readAvailable() {
    QByteArray received;
    char buffer[4096];
    for (;;) {
        // Reads until nothing is left, which needs a non-blocking descriptor, or the last read
        // would wait. Errors other than EINTR end the loop and keep what was read so far.
        const ssize_t n = ::read(m_pty.masterFd(), buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return received;
}

void BeaconSim::onReadable() {
    // The open notice of a tool that has just written is already waiting; take it first, or its reply would be
    // thrown away as meant for nobody.
    onUsersChanged();
    handleReceived(readAvailable());
}

void BeaconSim::handleReceived(const QByteArray &received) {
    if (received.isEmpty())
        return;
    // The terminal delivers a batch at once, while a real line would still be carrying it. At
    // 38400 baud, 1560 bytes move the end of reception about 406 ms ahead, and replies wait for
    // it.
    if (m_options.baud > 0)
        m_rxWireEndNs = qMax(m_rxWireEndNs, m_clock.nsecsElapsed()) + received.size() * byteNs();
    apply(m_beacon.receive(received));
    // A slot connected to the signals of apply() may have stopped the simulator. Restarting the
    // timer with each batch measures the gap from the latest bytes.
    if (isRunning() && m_beacon.expectsMore())
        m_idleTimer.start(m_options.idleGapMs);
}

void BeaconSim::onIdle() {
    // A busy event loop can hold back the rest of a frame that is already waiting; that is no pause on the line.
    const QByteArray late = readAvailable();
    if (!late.isEmpty()) {
        handleReceived(late);
        return;
    }
    apply(m_beacon.lineIdle());
}

void BeaconSim::apply(const BeaconReaction &reaction) {
    for (const QString &sentence : reaction.sentences)
        Q_EMIT sentenceReceived(sentence);
    QString error;
    if (!writeState(&error))
        Q_EMIT outputFailed(error);
    if (reaction.closeDevice) {
        // Queued: this runs inside the read notifier's signal, and closing deletes that notifier.
        QMetaObject::invokeMethod(this, &BeaconSim::closeDevice, Qt::QueuedConnection);
        return;
    }
    const qint64 now = m_clock.nsecsElapsed();
    for (const BeaconReply &reply : reaction.replies) {
        qint64 due = now + reply.delayMs * kNsPerMs;
        if (m_options.baud > 0)
            due = qMax(due, m_rxWireEndNs);
        // Replies leave in the order they were made, a late device-information line holding back the rest.
        due = qMax(due, m_lastDueNs);
        m_lastDueNs = due;
        m_queue.append(Pending{reply.bytes, due});
    }
    if (!reaction.replies.isEmpty())
        pump();
    if (reaction.imageCompleted) {
        if (!m_options.imageOut.isEmpty() && !writeWholeFile(m_options.imageOut, m_beacon.image(), &error))
            Q_EMIT outputFailed(error);
        Q_EMIT imageCompleted();
    }
    if (reaction.recordStored) {
        if (!m_options.recordOut.isEmpty() && !writeWholeFile(m_options.recordOut, m_beacon.record(), &error))
            Q_EMIT outputFailed(error);
        Q_EMIT recordStored();
    }
}

void BeaconSim::pump() {
    if (!isRunning())
        return;
    onUsersChanged();
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 perByte = byteNs();
    while (!m_queue.isEmpty()) {
        Pending &head = m_queue.first();
        if (perByte == 0) {
            if (head.dueNs > now)
                break;
            m_writeBuffer += head.bytes;
            m_queue.removeFirst();
            continue;
        }
        // A line starts when it is due and the previous bytes have passed, whichever is later.
        const qint64 lineStart = qMax(head.dueNs, m_txFreeNs);
        if (lineStart > now)
            break;
        // Every byte whose start bit is due by now goes out; the line is busy until the last one has passed.
        const qint64 count = qMin<qint64>(head.bytes.size(), 1 + (now - lineStart) / perByte);
        m_writeBuffer += head.bytes.left(count);
        head.bytes.remove(0, count);
        // Counted from lineStart and not from now, so a late timer costs no speed. At 9600 baud, 3
        // ms after lineStart, 1 + 3000000 / 1041666 = 3 bytes go out and the line is busy until
        // 3124998 ns.
        m_txFreeNs = lineStart + count * perByte;
        if (head.bytes.isEmpty())
            m_queue.removeFirst();
    }
    flushWrites();
    if (!m_queue.isEmpty()) {
        const qint64 next = qMax(m_queue.first().dueNs, perByte > 0 ? m_txFreeNs : 0);
        // Rounded up to whole milliseconds, since waking early would find nothing due: 124998 ns
        // left become 1 ms.
        m_pumpTimer.start(static_cast<int>(qMax<qint64>(0, (next - now + kNsPerMs - 1) / kNsPerMs)));
    }
}

void BeaconSim::flushWrites() {
    topUpFlood();
    while (!m_writeBuffer.isEmpty() && isRunning()) {
        const ssize_t n = ::write(m_pty.masterFd(), m_writeBuffer.constData(), m_writeBuffer.size());
        if (n > 0) {
            // The terminal may take just a part; the rest stays in front for the next round.
            m_writeBuffer.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full terminal keeps the buffer for onWritable(). After other errors it is dropped, or
        // the write notifier would retry the same bytes over and over.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            m_writeBuffer.clear();
        break;
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_writeBuffer.isEmpty() || flooding());
}

void BeaconSim::onWritable() {
    flushWrites();
}

void BeaconSim::closeDevice() {
    // Stops before the signal, so that a slot finds the line closed and may call start() again.
    stop();
    Q_EMIT deviceClosed();
}
