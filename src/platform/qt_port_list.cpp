/*
 * Collects the device paths from Qt, sorts them, and puts the announced ports behind them in the
 * order they come.
 */
#include "platform/qt_port_list.h"

#include "platform/announced_ports.h"

#include <QCollator>
#include <QSerialPortInfo>

#include <algorithm>

QStringList QtPortList::ports() const {
    QStringList paths;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        paths.append(info.systemLocation());
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(paths.begin(), paths.end(), collator);
    // Virtual beacons of this user, after the machine's ports.
    paths += PortAnnouncement::announcedPorts();
    // The first occurrence stays, so a path found both ways keeps its sorted place.
    paths.removeDuplicates();
    return paths;
}
