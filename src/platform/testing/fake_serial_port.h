#pragma once

#include "platform/serial_port.h"

#include <QList>

#include <functional>

class VirtualClock;

// A serial port that records every write with the virtual time it happened at and lets a test inject received bytes.
class FakeSerialPort : public SerialPort {
public:
    struct Write {
        qint64 at;
        QByteArray bytes;
    };

    explicit FakeSerialPort(VirtualClock *clock = nullptr) : m_clock(clock) {}

    QString portName() const override { return m_name; }
    void setPortName(const QString &name) override { m_name = name; }
    SerialSettings settings() const override { return m_settings; }
    void setSettings(const SerialSettings &settings) override { m_settings = settings; }

    bool open(QString *error = nullptr) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    void write(const QByteArray &bytes) override;

    // The next open() fails with this reason (empty: opens normally).
    void failNextOpens(const QString &reason) { m_failReason = reason; }
    // Bytes arriving from the beacon; delivered only while open.
    void inject(const QByteArray &bytes);
    // The device disappears: the port closes and reports the loss.
    void loseDevice(const QString &reason = QStringLiteral("device removed"));
    // Called after every write, for a scripted peer.
    void setWriteObserver(std::function<void(const QByteArray &)> observer) { m_observer = std::move(observer); }

    const QList<Write> &writes() const { return m_writes; }
    QByteArray takeWritten();
    void clearWrites() { m_writes.clear(); }
    int closeCount() const { return m_closeCount; }

private:
    VirtualClock *m_clock;
    QString m_name;
    SerialSettings m_settings;
    bool m_open = false;
    QString m_failReason;
    QList<Write> m_writes;
    std::function<void(const QByteArray &)> m_observer;
    int m_closeCount = 0;
};
