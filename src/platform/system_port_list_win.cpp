#include "platform/system_port_list.h"

#include "platform/port_names.h"

#include <QCollator>
#include <QSerialPortInfo>
#include <QSet>

#include <windows.h>

#include <algorithm>
#include <vector>

namespace {

// What Windows' Device Manager says of a port: "USB Serial Port (COM5), FTDI, USB 0403:6001".
QString describe(const QSerialPortInfo &info) {
    QStringList parts;
    if (!info.description().isEmpty())
        parts.append(QStringLiteral("%1 (%2)").arg(info.description(), info.portName()));
    if (!info.manufacturer().isEmpty())
        parts.append(info.manufacturer());
    if (info.hasVendorIdentifier() && info.hasProductIdentifier())
        parts.append(QStringLiteral("USB %1:%2")
                         .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                         .arg(info.productIdentifier(), 4, 16, QLatin1Char('0')));
    return parts.join(QStringLiteral(", "));
}

// The COM names among the system's device names. Wine names every port linked into its prefix here, also one linked
// after the prefix was made, which its device map (and so QSerialPortInfo) leaves out.
QStringList dosComNames() {
    std::vector<wchar_t> buffer(64 * 1024);
    const DWORD length = QueryDosDeviceW(nullptr, buffer.data(), DWORD(buffer.size()));
    QStringList names;
    for (DWORD start = 0; start < length && buffer[start] != 0;) {
        const QString name = QString::fromWCharArray(buffer.data() + start);
        start += DWORD(name.size()) + 1;
        const QString com = comPortName(name);
        if (!com.isEmpty() && com.compare(name, Qt::CaseInsensitive) == 0)
            names.append(com);
    }
    return names;
}

} // namespace

QList<PortEntry> SystemPortList::entries() {
    QList<PortEntry> list;
    QSet<QString> listed;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        const QString com = comPortName(info.portName());
        if (com.isEmpty() || listed.contains(com))
            continue;
        listed.insert(com);
        list.append({com, com, describe(info)});
    }
    for (const QString &com : dosComNames()) {
        if (!listed.contains(com)) {
            listed.insert(com);
            list.append({com, com, QString()});
        }
    }
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(list.begin(), list.end(),
              [&collator](const PortEntry &a, const PortEntry &b) { return collator.compare(a.path, b.path) < 0; });
    return list;
}

bool SystemPortList::deviceExists(const QString &name) {
    const QString com = comPortName(name);
    if (com.isEmpty())
        return false;
    wchar_t target[512];
    return QueryDosDeviceW(com.toStdWString().c_str(), target, DWORD(std::size(target))) > 0;
}
