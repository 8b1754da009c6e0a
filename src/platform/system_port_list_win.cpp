#include "platform/system_port_list.h"

#include "platform/port_names.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>

namespace {

constexpr int kHighestProbed = 64;

// COM number to description.
using Found = std::map<int, QString>;

int comNumber(const QString &name) {
    const QString com = comPortName(name);
    return com.isEmpty() ? 0 : com.mid(3).toInt();
}

// The ports Windows' serial drivers have registered: value names are the driver's devices, values the COM names.
void readSerialComm(Found &found) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        wchar_t device[256];
        DWORD deviceLength = DWORD(std::size(device));
        wchar_t data[64] = {};
        DWORD dataBytes = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, device, &deviceLength, nullptr, &type,
                                             reinterpret_cast<BYTE *>(data), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const int number = comNumber(QString::fromWCharArray(data, int(dataBytes / sizeof(wchar_t))).remove(QChar()));
        if (number > 0)
            found.emplace(number, QString::fromWCharArray(device, int(deviceLength)));
    }
    RegCloseKey(key);
}

// A COM name that the system knows, or that opens (or is held by another program), is a port: its description, or
// nothing when it is not there.
std::optional<QString> probe(int number) {
    const std::wstring name = QStringLiteral("COM%1").arg(number).toStdWString();
    wchar_t target[512];
    if (QueryDosDeviceW(name.c_str(), target, DWORD(std::size(target))) > 0)
        return QString::fromWCharArray(target);
    const std::wstring path = devicePath(QString::fromStdWString(name)).toStdWString();
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return QString();
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY)
        return QStringLiteral("in use");
    return std::nullopt;
}

} // namespace

QList<PortEntry> SystemPortList::entries() {
    Found found;
    readSerialComm(found);
    for (int number = 1; number <= kHighestProbed; ++number)
        if (!found.count(number))
            if (const std::optional<QString> description = probe(number))
                found.emplace(number, *description);
    QList<PortEntry> list;
    for (const auto &[number, description] : found) {
        const QString name = QStringLiteral("COM%1").arg(number);
        list.append({name, name, description, {}, {}, {}, {}, {}});
    }
    return list;
}

bool SystemPortList::deviceExists(const QString &name) {
    const int number = comNumber(name);
    return number > 0 && probe(number).has_value();
}
