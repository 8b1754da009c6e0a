#pragma once

#include <QString>

// The name the user logged in with (on Linux also under su or sudo), else the name of the user running the program.
QString loginName();

// Whether the program runs as the system's administrator: root on Linux, an elevated administrator on Windows.
bool runsAsSuperUser();

// Whether the program runs as a member of the administrators who could run it as the system's administrator but does
// not now: on Windows an administrator's program started without "Run as administrator". Never on Linux.
bool runsAsLimitedAdministrator();
