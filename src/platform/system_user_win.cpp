/*
 * Asks Windows for the account name and for the elevation of the process token.
 */
#include "platform/system_user.h"

#include <windows.h>

#include <iterator>

QString loginName() {
    wchar_t name[257] = {};
    DWORD size = DWORD(std::size(name));
    // On success size counts the terminating null: "Ann" gives 4, of which 3 are converted, and 1
    // would be an empty name.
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
