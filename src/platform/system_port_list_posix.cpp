/*
 * Lists the serial ports that Qt reports, followed by the announced virtual beacons, and takes a
 * device name as a file path.
 */
#include "platform/system_port_list.h"

#include "platform/announced_ports.h"

#include <QCollator>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>

QList<PortEntry> SystemPortList::entries() {
    QList<PortEntry> list;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        list.append({info.portName(), info.systemLocation(), info.description()});
    QCollator collator;
    // Digit runs compare as numbers, so 9 sorts before 10; a comparison by characters would put 10
    // first.
    collator.setNumericMode(true);
    std::sort(list.begin(), list.end(),
              [&collator](const PortEntry &a, const PortEntry &b) { return collator.compare(a.path, b.path) < 0; });
    // Virtual beacons of this user, after the machine's ports.
    for (const QString &path : PortAnnouncement::announcedPorts())
        list.append({path, path, QStringLiteral("virtual beacon")});
    return list;
}

bool SystemPortList::deviceExists(const QString &name) {
    // The path is followed through links, so a dangling link does not count.
    return QFileInfo::exists(name);
}
