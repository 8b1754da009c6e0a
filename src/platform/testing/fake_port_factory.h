#pragma once

#include "platform/port_factory.h"

#include <QMap>
#include <QString>

class FakeSerialPort;
class VirtualClock;

// Fake serial ports and timers on one virtual clock. The factory remembers the last port it made for every name, so
// that a test can inject replies and read what was written; those pointers are valid only as long as the object that
// asked for the port keeps it.
class FakePortFactory : public PortFactory {
public:
    explicit FakePortFactory(VirtualClock &clock) : m_clock(clock) {}

    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    std::unique_ptr<Timer> createTimer() override;
    Clock &clock() override;

    // Every port made for `name` from now on refuses to open with `reason`.
    void failOpen(const QString &name, const QString &reason) { m_openFailures.insert(name, reason); }
    // The last port made for `name`, or nullptr.
    FakeSerialPort *port(const QString &name) const { return m_ports.value(name); }
    int portsCreated() const { return m_created; }

private:
    VirtualClock &m_clock;
    QMap<QString, QString> m_openFailures;
    QMap<QString, FakeSerialPort *> m_ports;
    int m_created = 0;
};
