/*
 * Builds ports and timers that the caller owns; a port comes back with its name set, and opening
 * it is left to the caller.
 */
#include "platform/qt_port_factory.h"

#include "platform/qt_timer.h"
#include "platform/system_serial_port.h"

std::unique_ptr<SerialPort> QtPortFactory::createPort(const QString &name) {
    auto port = std::make_unique<SystemSerialPort>();
    port->setPortName(name);
    return port;
}

std::unique_ptr<Timer> QtPortFactory::createTimer() {
    return std::make_unique<QtTimer>();
}
