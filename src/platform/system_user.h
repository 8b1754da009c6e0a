#pragma once

#include <QString>

// The name the user logged in with (on Linux also under su or sudo), else the name of the user running the program.
QString loginName();
