#pragma once

#include "platform/serial_port.h"

#include <QObject>

#include <memory>

// The serial port on Windows, over the Win32 API: the port ("COM5", also "\\.\COM5") is opened for overlapped I/O,
// and the event loop learns of finished reads and writes through QWinEventNotifier, so that nothing waits in the
// program's thread. Opening sets the line settings from SerialSettings (a DCB) and switches DTR and RTS off; a driver
// that refuses that (Wine's on a pseudo-terminal) keeps them as they are, which the beacon does not mind. A port that
// cannot be opened fails with the system's words for it (FormatMessage).
//
// Reading is the same as QtSerialPort's: one read waits for the first byte, the next one takes what the driver holds;
// the port buffers at most kReadBufferBytes (beyond that no read is started and the driver holds the rest), and each
// delivery hands at most kDeliveryBytes to the receive handler, the rest following in a later pass of the event loop.
// Bytes that arrive while the receive handler runs are handed over after it has returned.
//
// Writes go to the driver at once, one after the other. close() first waits, at most kDrainLimitMs in all, for the
// writes handed over and for the driver to send them (FlushFileBuffers). A read or write that fails while the port is
// open (the USB adapter pulled out) closes the port and reports the loss once, with the system's words.
class WinSerialPort : public QObject, public SerialPort {
    Q_OBJECT
public:
    explicit WinSerialPort(QObject *parent = nullptr);
    ~WinSerialPort() override;

    QString portName() const override { return m_name; }
    void setPortName(const QString &name) override { m_name = name; }
    SerialSettings settings() const override { return m_settings; }
    void setSettings(const SerialSettings &settings) override;

    bool open(QString *error = nullptr) override;
    void close() override;
    bool isOpen() const override;
    void write(const QByteArray &bytes) override;

    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    static constexpr qint64 kDeliveryBytes = 16 * 1024;
    // Longest time close() waits for queued output to reach the line.
    static constexpr int kDrainLimitMs = 5000;

private:
    struct Io;

    bool applySettings(QString *error);
    void startRead();
    void onReadFinished();
    void startWrite();
    void onWriteFinished();
    bool finishWrite();
    void deliver();
    void scheduleDelivery();
    void lose(unsigned long error);
    void loseLater(unsigned long error);
    void drain();
    void release();

    std::unique_ptr<Io> m_io;
    QString m_name;
    SerialSettings m_settings;
    // Received, not yet handed to the receive handler.
    QByteArray m_received;
    // Handed over by write(), behind the write the driver has now.
    QByteArray m_toWrite;
    bool m_delivering = false;
    bool m_deliveryScheduled = false;
    // Counts the openings, so that a loss reported later concerns the opening it happened in.
    quint64 m_opening = 0;
};
