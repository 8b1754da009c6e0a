#include "platform/port_access.h"

#include "platform/port_names.h"

#include <windows.h>

QStringList PortAccess::standardLockFolders() {
    return {};
}

PortAccess PortAccess::examine(const QString &port, const QStringList &) {
    PortAccess access;
    // Only COM names are opened as ports; anything else (NUL, a file, \\server\share) is none, and is not opened
    // to ask.
    const QString com = comPortName(port);
    if (com.isEmpty()) {
        access.state = State::NotSerial;
        return access;
    }
    // Windows says who may use a port only by opening it; a port in use is refused to everyone else alike, and which
    // program holds it is not told.
    const HANDLE handle = CreateFileW(devicePath(com).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        if (GetFileType(handle) != FILE_TYPE_CHAR)
            access.state = State::NotSerial;
        CloseHandle(handle);
        return access;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
        access.state = State::Missing;
    return access;
}
