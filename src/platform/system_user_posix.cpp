/*
 * Asks the system for the user's name and rights, the rights going by the effective user id.
 */
#include "platform/system_user.h"

#include <pwd.h>
#include <unistd.h>

QString loginName() {
    char name[256] = {};
    if (::getlogin_r(name, sizeof name) == 0 && name[0] != '\0')
        return QString::fromLocal8Bit(name);
    // getlogin_r fails without a controlling terminal, as in a service.
    if (const passwd *user = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(user->pw_name);
    return qEnvironmentVariable("USER");
}

bool runsAsSuperUser() {
    return ::geteuid() == 0;
}

bool runsAsLimitedAdministrator() {
    return false;
}
