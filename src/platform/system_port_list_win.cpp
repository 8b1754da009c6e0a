#include "platform/system_port_list.h"

#include "platform/port_names.h"

#include <QCollator>
#include <QSerialPortInfo>
#include <QSet>

#include <windows.h>

#include <algorithm>

namespace {

QString describe(const QSerialPortInfo &info) {
    return windowsPortDescription(info.description(), info.portName(), info.manufacturer(),
                                  info.hasVendorIdentifier() ? info.vendorIdentifier() : 0,
                                  info.hasProductIdentifier() ? info.productIdentifier() : 0);
}

constexpr int kHighestComNumber = 64;

// Whether a COM name stands for a device now: one the system knows by that name, or one that opens for no access at
// all (which reads and writes nothing on its line), or that is refused as in use. Wine knows the ports linked into its
// prefix after it was made only the second way.
bool isComDevice(const QString &com) {
    wchar_t target[512];
    const std::wstring name = com.toStdWString();
    if (QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target))) > 0)
        return true;
    const HANDLE handle = CreateFileW(devicePath(com).toStdWString().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY;
}

// The COM ports QSerialPortInfo does not list: Wine's device map leaves out a port linked into the prefix after the
// prefix was made.
QStringList otherComNames(const QSet<QString> &listed) {
    QStringList names;
    for (int number = 1; number <= kHighestComNumber; ++number) {
        const QString com = QStringLiteral("COM%1").arg(number);
        if (!listed.contains(com) && isComDevice(com))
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
    for (const QString &com : otherComNames(listed))
        list.append({com, com, QString()});
    QCollator collator;
    collator.setNumericMode(true);
    std::sort(list.begin(), list.end(),
              [&collator](const PortEntry &a, const PortEntry &b) { return collator.compare(a.path, b.path) < 0; });
    return list;
}

bool SystemPortList::deviceExists(const QString &name) {
    const QString com = comPortName(name);
    return !com.isEmpty() && isComDevice(com);
}
