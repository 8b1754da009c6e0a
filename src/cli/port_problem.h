#pragma once

#include <QString>
#include <QStringList>

struct PortAccess;

// What can be done when the serial port `path` cannot be opened, found out from the device itself: a device that is
// not there, a device the user may not use, a device that another program holds. The system's reason is told before.
QStringList explainPortProblem(const QString &path);
// The same from what was found out about the device.
QStringList explainPortProblem(const QString &path, const PortAccess &access);
