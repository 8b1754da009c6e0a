#pragma once

#include <QString>

// The system's words for a Windows error code (GetLastError()), without the line end Windows puts after them.
QString windowsErrorText(unsigned long error);
