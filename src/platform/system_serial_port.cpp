/*
 * Forwards to one inner port object, which open() chooses by name and take() installs. The name
 * and settings are kept here too, so they can be set before an inner port exists and are handed
 * over at opening. Until the first open(), writes are dropped and close() does nothing.
 */
#include "platform/system_serial_port.h"

#include "platform/in_process_port.h"
#include "platform/qt_serial_port.h"

std::unique_ptr<SerialPort> SystemSerialPort::createDevicePort() {
    return std::make_unique<QtSerialPort>();
}

SystemSerialPort::SystemSerialPort() = default;

SystemSerialPort::~SystemSerialPort() = default;

void SystemSerialPort::setSettings(const SerialSettings &settings) {
    m_settings = settings;
    if (m_port && m_port->isOpen())
        m_port->setSettings(settings);
}

bool SystemSerialPort::open(QString *error) {
    if (isOpen())
        return true;
    // The same object as before while the name stands for the same kind of port.
    if (std::unique_ptr<SerialPort> served = InProcessPort::create(m_name)) {
        take(std::move(served));
        m_servedName = m_name;
    } else if (!m_port || !m_servedName.isEmpty()) {
        // A device object is reused between openings; a new one is made only for the first, or
        // after a served port.
        take(createDevicePort());
        m_servedName.clear();
    }
    m_port->setPortName(m_name);
    m_port->setSettings(m_settings);
    return m_port->open(error);
}

void SystemSerialPort::take(std::unique_ptr<SerialPort> port) {
    port->setReceiveHandler([this](const QByteArray &bytes) { deliverReceived(bytes); });
    port->setDeviceLostHandler([this](const QString &reason) { deliverDeviceLost(reason); });
    // This destroys the object parked in m_previous before, so at most one old port stays alive.
    m_previous = std::move(m_port);
    m_port = std::move(port);
}

void SystemSerialPort::close() {
    if (m_port)
        m_port->close();
}

bool SystemSerialPort::isOpen() const {
    return m_port && m_port->isOpen();
}

void SystemSerialPort::write(const QByteArray &bytes) {
    if (m_port)
        m_port->write(bytes);
}
