/*
 * Reads the user's name from Windows and the program's rights from its own process token. Both
 * rights checks answer false when the token cannot be opened or queried.
 */
#include "platform/system_user.h"

#include <windows.h>

#include <iterator>

QString loginName() {
    wchar_t name[257] = {};
    DWORD size = DWORD(std::size(name));
    // On success the size counts the closing null: "Ann" gives 4, and 3 characters are copied.
    if (GetUserNameW(name, &size) && size > 1)
        return QString::fromWCharArray(name, int(size - 1));
    return qEnvironmentVariable("USERNAME");
}

bool runsAsSuperUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

bool runsAsLimitedAdministrator() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    // A limited token is the filtered half of an administrator's pair; its elevated half is one "Run as
    // administrator" away.
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    // An administrator whose token was never split has the type Default, and so does not count as
    // limited.
    const bool limited =
        GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) && type == TokenElevationTypeLimited;
    CloseHandle(token);
    return limited;
}
