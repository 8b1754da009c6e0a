/*
 * Builds the port list from three sources: the ports Qt reports, the by-id links that lend them a
 * stable name, and the announced beacons. The links go into a map keyed by device before the ports
 * are converted, so each port finds its own with one lookup. Every call reads the system again and
 * keeps nothing for the next.
 */
#include "platform/system_port_list.h"

#include "platform/announced_ports.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSerialPortInfo>

#include <algorithm>

QList<PortEntry> SystemPortList::entries() {
    QList<PortEntry> list;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    // The stable names udev gives USB adapters, by the device each one leads to.
    QHash<QString, QString> byId;
    const QDir folder(QStringLiteral("/dev/serial/by-id"));
    // System is needed because the links lead to device nodes, which Files alone leaves out; a
    // missing folder gives an empty list.
    for (const QFileInfo &link : folder.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        byId.insert(link.canonicalFilePath(), link.fileName());
    for (const QSerialPortInfo &info : infos) {
        PortEntry entry{info.portName(),
                        info.systemLocation(),
                        info.description(),
                        {},
                        {},
                        info.serialNumber(),
                        info.manufacturer(),
                        byId.value(QFileInfo(info.systemLocation()).canonicalFilePath())};
        if (info.hasVendorIdentifier())
            entry.vendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            entry.productId = info.productIdentifier();
        list.append(entry);
    }
    QCollator collator;
    collator.setNumericMode(true);
    // Sorted before the beacons are appended, which keeps them last, in the order announcedPorts()
    // gives.
    std::sort(list.begin(), list.end(),
              [&collator](const PortEntry &a, const PortEntry &b) { return collator.compare(a.path, b.path) < 0; });
    // Virtual beacons of this user, after the machine's ports.
    for (const QString &path : PortAnnouncement::announcedPorts())
        list.append({path, path, QStringLiteral("virtual beacon"), {}, {}, {}, {}, {}});
    return list;
}

bool SystemPortList::deviceExists(const QString &name) {
    return QFileInfo::exists(name);
}
