/*
 * Stands between a session and a real port: received bytes are counted and handed on, and writes
 * are noted with time and size before they go out. The inner port and the clock are held by
 * reference and must outlive this object.
 */
#include "counting_serial_port.h"

CountingSerialPort::CountingSerialPort(SerialPort &inner, const QElapsedTimer &clock) : m_inner(inner), m_clock(clock) {
    m_inner.setReceiveHandler([this](const QByteArray &bytes) {
        m_received += bytes.size();
        deliverReceived(bytes);
    });
    m_inner.setDeviceLostHandler([this](const QString &reason) { deliverDeviceLost(reason); });
}

CountingSerialPort::~CountingSerialPort() {
    // Both handlers capture this, so the inner port, which lives on, must not keep them.
    m_inner.setReceiveHandler(nullptr);
    m_inner.setDeviceLostHandler(nullptr);
}

void CountingSerialPort::write(const QByteArray &bytes) {
    // Writes that are empty or meet a closed port are left out, since they would distort the wire
    // time.
    if (m_inner.isOpen() && !bytes.isEmpty())
        m_writes.append(Write{m_clock.nsecsElapsed(), bytes.size(),
                              bytes.startsWith("$PZEO,SET,MMSI,") || bytes.startsWith("$PZEO,SET,NSHID,")});
    m_inner.write(bytes);
}

qint64 CountingSerialPort::bytesSent() const {
    qint64 total = 0;
    for (const Write &w : m_writes)
        total += w.bytes;
    return total;
}

qint64 CountingSerialPort::identityWriteBytes() const {
    qint64 total = 0;
    for (const Write &w : m_writes)
        total += w.identityWrite ? w.bytes : 0;
    return total;
}

void CountingSerialPort::resetCounts() {
    m_writes.clear();
    m_received = 0;
}
