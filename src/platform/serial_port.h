#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Line settings of a serial port. The beacon speaks 19200 8N1 without flow control, DTR and RTS off.
struct SerialSettings {
    enum class Parity { None, Even, Odd, Mark, Space };
    enum class StopBits { One, OneAndHalf, Two };
    enum class FlowControl { None, Hardware, Software };

    qint32 baudRate = 19200;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    FlowControl flowControl = FlowControl::None;

    // The bits one byte takes on the line: start bit, data bits, parity bit and stop bits, one and a half counted as
    // two so that a wait for the line is never too short.
    constexpr int bitsPerByte() const {
        return 1 + dataBits + (parity == Parity::None ? 0 : 1) + (stopBits == StopBits::One ? 1 : 2);
    }

    bool operator==(const SerialSettings &) const = default;
};

// The serial port object the logic talks to. Writes are queued and return at once; received bytes and the loss of
// the device are reported through the handlers, always from the event loop.
class SerialPort {
public:
    using ReceiveHandler = std::function<void(const QByteArray &)>;
    using DeviceLostHandler = std::function<void(const QString &reason)>;

    virtual ~SerialPort() = default;

    virtual QString portName() const = 0;
    virtual void setPortName(const QString &name) = 0;
    virtual SerialSettings settings() const = 0;
    virtual void setSettings(const SerialSettings &settings) = 0;

    // False with a reason when the port cannot be opened.
    virtual bool open(QString *error = nullptr) = 0;
    // Sends everything already handed over before the line is released.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Text and raw frames alike: the bytes go out unchanged. Nothing happens while the port is closed.
    virtual void write(const QByteArray &bytes) = 0;

    void setReceiveHandler(ReceiveHandler handler) { m_receive = std::move(handler); }
    void setDeviceLostHandler(DeviceLostHandler handler) { m_deviceLost = std::move(handler); }

protected:
    void deliverReceived(const QByteArray &bytes) {
        if (m_receive)
            m_receive(bytes);
    }
    // Called once per loss; the implementation has closed the port before.
    void deliverDeviceLost(const QString &reason) {
        if (m_deviceLost)
            m_deviceLost(reason);
    }

private:
    ReceiveHandler m_receive;
    DeviceLostHandler m_deviceLost;
};
