#pragma once

#include "platform/port_list.h"

// A port list that returns the paths (or the described ports) a test gives it.
class FixedPortList : public PortList {
public:
    explicit FixedPortList(QStringList ports = {}) : m_ports(std::move(ports)) {}
    explicit FixedPortList(QList<PortEntry> entries) : m_entries(std::move(entries)) {
        for (const PortEntry &entry : m_entries)
            m_ports.append(entry.path);
    }
    void setPorts(const QStringList &ports) {
        m_ports = ports;
        m_entries.clear();
    }
    QStringList ports() const override { return m_ports; }
    QList<PortEntry> described() const override { return m_entries.isEmpty() ? PortList::described() : m_entries; }

private:
    QStringList m_ports;
    QList<PortEntry> m_entries;
};
