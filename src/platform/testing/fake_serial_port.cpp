/*
 * Plays a serial port in memory, storing what is written and handing injected bytes to the receive
 * handler.
 */
#include "platform/testing/fake_serial_port.h"

#include "platform/testing/virtual_clock.h"

bool FakeSerialPort::open(QString *error) {
    // The reason stays set, so opening keeps failing until an empty one replaces it.
    if (!m_failReason.isEmpty()) {
        if (error)
            *error = m_failReason;
        return false;
    }
    m_open = true;
    return true;
}

void FakeSerialPort::close() {
    if (m_open)
        ++m_closeCount;
    m_open = false;
}

void FakeSerialPort::write(const QByteArray &bytes) {
    if (!m_open)
        return;
    // Stored before the observer runs, so a scripted peer already finds this write in writes().
    m_writes.append({m_clock ? m_clock->now() : 0, bytes});
    if (m_observer)
        m_observer(bytes);
}

void FakeSerialPort::inject(const QByteArray &bytes) {
    if (m_open)
        deliverReceived(bytes);
}

void FakeSerialPort::loseDevice(const QString &reason) {
    if (!m_open)
        return;
    // Closed first, so the loss handler sees a closed port and may open it again.
    m_open = false;
    deliverDeviceLost(reason);
}

QByteArray FakeSerialPort::takeWritten() {
    QByteArray all;
    for (const Write &w : m_writes)
        all += w.bytes;
    m_writes.clear();
    return all;
}
