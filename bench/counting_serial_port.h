#pragma once

#include "platform/serial_port.h"

#include <QElapsedTimer>
#include <QList>

// Passes everything through to a real port and keeps a record of the traffic: when each write was handed over and
// how many bytes it held, and how many bytes came back. The benchmarks take wire times and idle gaps from it.
class CountingSerialPort : public SerialPort {
public:
    struct Write {
        qint64 atNs;
        qint64 bytes;
        // The identity writes, which the identity session follows with its pause.
        bool identityWrite;
    };

    CountingSerialPort(SerialPort &inner, const QElapsedTimer &clock);
    ~CountingSerialPort() override;
    CountingSerialPort(const CountingSerialPort &) = delete;
    CountingSerialPort &operator=(const CountingSerialPort &) = delete;

    QString portName() const override { return m_inner.portName(); }
    void setPortName(const QString &name) override { m_inner.setPortName(name); }
    SerialSettings settings() const override { return m_inner.settings(); }
    void setSettings(const SerialSettings &settings) override { m_inner.setSettings(settings); }
    bool open(QString *error = nullptr) override { return m_inner.open(error); }
    void close() override { m_inner.close(); }
    bool isOpen() const override { return m_inner.isOpen(); }
    void write(const QByteArray &bytes) override;

    const QList<Write> &writes() const { return m_writes; }
    qint64 bytesSent() const;
    qint64 identityWriteBytes() const;
    qint64 bytesReceived() const { return m_received; }
    void resetCounts();

private:
    SerialPort &m_inner;
    const QElapsedTimer &m_clock;
    QList<Write> m_writes;
    qint64 m_received = 0;
};
