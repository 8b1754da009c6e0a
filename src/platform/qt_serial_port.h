#pragma once

#include "platform/serial_port.h"

#include <QObject>
#include <QSerialPort>
#include <QTimer>

// The serial port over QSerialPort. Opening sets the line settings and switches DTR and RTS off (devices without
// modem lines, such as pseudo-terminals, refuse that; it is not an error). The first read or resource error after
// the device went away closes the port and reports the loss once, with the reason the descriptor gives at that
// moment; QSerialPort would otherwise repeat it in a loop. Where the system does not always fail a read when the
// device goes away (Windows), the open port also asks every serial_line::watchIntervalMs() whether the device is still
// there, so that a loss is seen within that time.
//
// Reading is bounded: the port buffers at most kReadBufferBytes (beyond that the device waits), and each pass of the
// event loop hands at most kDeliveryBytes to the receive handler and returns; what is left follows in the next pass.
// So a device that sends faster than the line rate costs bounded memory, and timers and other events still run in
// between. Bytes that arrive while the receive handler runs (a box it opens runs an event loop) are handed over after
// it has returned.
class QtSerialPort : public QObject, public SerialPort {
    Q_OBJECT
public:
    explicit QtSerialPort(QObject *parent = nullptr);
    ~QtSerialPort() override;

    QString portName() const override;
    void setPortName(const QString &name) override;
    SerialSettings settings() const override { return m_settings; }
    void setSettings(const SerialSettings &settings) override;

    bool open(QString *error = nullptr) override;
    void close() override;
    bool isOpen() const override;
    void write(const QByteArray &bytes) override;

    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    static constexpr qint64 kDeliveryBytes = 16 * 1024;
    // Longest time close() waits for queued output to reach the line; closing takes no longer than that, whatever
    // the device does (QSerialPort's own close cancels what is pending without waiting for it).
    static constexpr int kDrainLimitMs = 5000;

    // Bytes the last write handed over that the line has not taken yet (0 when closed).
    qint64 bytesToWrite() const;
    // Received bytes waiting to be handed to the receive handler (0 when closed).
    qint64 bytesBuffered() const { return m_port.isOpen() ? m_port.bytesAvailable() : 0; }

private:
    void onReadyRead();
    void scheduleRead();
    void onError(QSerialPort::SerialPortError error);
    QString lossReason();
    void checkDevice();
    void lose();
    void drain();
    void applySettings();

    QSerialPort m_port;
    QTimer m_watch;
    SerialSettings m_settings;
    QString m_name;
    bool m_delivering = false;
    bool m_readScheduled = false;
};
