#pragma once

#include "platform/serial_port.h"

#include <memory>

// The serial port the programs open by name: the port served inside this process under that name (the demo's
// virtual beacon, see InProcessPort) or else the system's serial port of that name (QtSerialPort). Which of the two
// is chosen when it opens; received bytes and the loss of the device come from the one that is open.
class SystemSerialPort : public SerialPort {
public:
    SystemSerialPort();
    ~SystemSerialPort() override;
    SystemSerialPort(const SystemSerialPort &) = delete;
    SystemSerialPort &operator=(const SystemSerialPort &) = delete;

    QString portName() const override { return m_name; }
    void setPortName(const QString &name) override { m_name = name; }
    SerialSettings settings() const override { return m_settings; }
    void setSettings(const SerialSettings &settings) override;

    bool open(QString *error = nullptr) override;
    void close() override;
    bool isOpen() const override;
    void write(const QByteArray &bytes) override;

    // The system's serial port object for a device, closed.
    static std::unique_ptr<SerialPort> createDevicePort();

private:
    void take(std::unique_ptr<SerialPort> port);

    QString m_name;
    SerialSettings m_settings;
    std::unique_ptr<SerialPort> m_port;
    // The name m_port serves in this process; empty for a device port.
    QString m_servedName;
    // The port object before the last change of kind: kept, since its own handler may be what opened this port.
    std::unique_ptr<SerialPort> m_previous;
};
