#pragma once

#include <QString>
#include <QStringList>

// Why the ports given to a batch cannot be used, as a sentence: each must be a character device that is a terminal
// (on Windows the name of a COM port), and no device may be given twice, under whatever paths (a link and the device
// it leads to are one device; COM5 and \\.\COM5 too). Empty
// when they can be. A port that is not there now (the USB serial converter of a beacon that is not plugged in) or that
// cannot be opened now (in use, no permission) passes: the batch waits for it or reports it as the attempt's outcome,
// with the system's reason.
QString stationPortsProblem(const QStringList &ports);
