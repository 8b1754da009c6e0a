#pragma once

#include "platform/port_list.h"

// A port list that returns the paths a test gives it.
class FixedPortList : public PortList {
public:
    explicit FixedPortList(QStringList ports = {}) : m_ports(std::move(ports)) {}
    void setPorts(const QStringList &ports) { m_ports = ports; }
    QStringList ports() const override { return m_ports; }

private:
    QStringList m_ports;
};
