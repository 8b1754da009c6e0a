#pragma once

#include <QString>
#include <QStringList>

// What to tell the user when the serial port `path` cannot be opened: the reason the system gave, and what can be
// done about it (a device that is not there, a device the user may not use, a device that another program holds).
QStringList explainPortProblem(const QString &path, const QString &reason);
