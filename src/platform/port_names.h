#pragma once

#include <QString>

// The names of serial ports. Plain text work, built on every system, so that the Linux suite checks the Windows names
// too: Windows names its serial ports COM1, COM2, ...

// "COM5" for every way of writing that port's name ("com5", "\\.\COM5", "COM05"); empty for a name that is no COM
// port.
QString comPortName(const QString &name);
// The device path CreateFile opens for a port name: "\\.\COM12" for a COM port, the name itself otherwise.
QString devicePath(const QString &name);
// Whether two names given for a port name the same one: "ttyUSB0" and "/dev/ttyUSB0" (the serial port accepts
// either), "com5" and "\\.\COM5".
bool samePortName(const QString &a, const QString &b);
// What Windows' Device Manager says of a port, from what QSerialPortInfo reports: "USB Serial Port (COM5), FTDI,
// USB 0403:6001"; the parts the system does not tell are left out (an identifier of 0 is not told).
QString windowsPortDescription(const QString &description, const QString &portName, const QString &manufacturer,
                               quint16 vendorId, quint16 productId);
