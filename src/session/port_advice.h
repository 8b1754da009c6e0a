#pragma once

#include <QString>
#include <QStringView>

struct PortAccess;

// What a person can do when the serial port `path` cannot be opened, found out from the device itself: a device that
// is not there, a device this user may not use (the group that owns it, and how to join it), a device that another
// program holds. The system's reason is told before it. `listHint` says where the serial ports of this computer are
// listed, in the words of the program that asks. One text for the windows, the port finder and the command-line tool.
QString portProblemAdvice(const QString &path, QStringView listHint);
// The same from what was found out about the device.
QString portProblemAdvice(const QString &path, const PortAccess &access, QStringView listHint);

// The advice for a port this user may not use; empty for any other problem (the finder adds only this one).
QString portPermissionAdvice(const QString &path);
