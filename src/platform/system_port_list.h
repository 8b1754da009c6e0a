#pragma once

#include "platform/port_list.h"

#include <QList>
#include <QString>

// The machine's serial ports, in natural order (ttyS2 before ttyS10, COM2 before COM10).
//
// On Linux they are the ports QSerialPortInfo reports ("ttyUSB0" at "/dev/ttyUSB0"), then the pseudo-terminals that
// this user's virtual beacons announce (other pseudo-terminals are not listed).
//
// On Windows they are the ports in HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, then every other COM1 to COM64
// that the system knows as a device name (QueryDosDevice) or that opens or is in use: Wine, for one, lists only the
// ports it had when its prefix was made, not a port linked in later. Opening a port to see whether it is there
// changes nothing on its line. Name and path are both "COM5".
class SystemPortList : public PortList {
public:
    // The paths.
    QStringList ports() const override;
    QList<PortEntry> described() const override { return entries(); }
    static QList<PortEntry> entries();
    // Whether something that a port object can open has this name, listed or not: a port served in this program, a
    // device (on Linux any path that exists, such as a pseudo-terminal; on Windows a COM port that is there).
    static bool exists(const QString &name);
    // A port's name as the help texts show one: "/dev/ttyUSB0", on Windows "COM5".
    static const char *example();

private:
    static bool deviceExists(const QString &name);
};
