/*
 * Makes fake ports and timers that share the factory's clock, and notes each port for the test.
 */
#include "platform/testing/fake_port_factory.h"

#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"

std::unique_ptr<SerialPort> FakePortFactory::createPort(const QString &name) {
    auto port = std::make_unique<FakeSerialPort>(&m_clock);
    port->setPortName(name);
    if (m_openFailures.contains(name))
        port->failNextOpens(m_openFailures.value(name));
    // A second port for the same name replaces the first here, while m_created counts both.
    m_ports.insert(name, port.get());
    ++m_created;
    return port;
}

std::unique_ptr<Timer> FakePortFactory::createTimer() {
    return std::make_unique<FakeTimer>(m_clock);
}

Clock &FakePortFactory::clock() {
    return m_clock;
}
