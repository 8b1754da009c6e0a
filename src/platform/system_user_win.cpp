#include "platform/system_user.h"

#include <windows.h>

#include <iterator>

QString loginName() {
    wchar_t name[257] = {};
    DWORD size = DWORD(std::size(name));
    if (GetUserNameW(name, &size) && size > 1)
        return QString::fromWCharArray(name, int(size - 1));
    return qEnvironmentVariable("USERNAME");
}
