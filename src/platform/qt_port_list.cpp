#include "platform/qt_port_list.h"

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
    paths.removeDuplicates();
    return paths;
}
