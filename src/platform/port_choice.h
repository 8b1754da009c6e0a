#pragma once

#include "platform/port_list.h"

#include <QString>

// What a port given on the command line names, found with one look at the ports and the folders of their names:
//   a path ("/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_..."), taken as it is;
//   a name without a slash (on Linux): the /dev/serial/by-id name if there is one, otherwise the device in /dev;
//   "usb:VID:PID" or "usb:VID:PID:SERIAL" (hexadecimal IDs): the one port of a USB adapter with those IDs;
//   "usb-serial:SERIAL": the one port of the USB adapter with that serial number.
// A selector that matches no port or more than one is a problem that names the matches; "auto" and "COM5" stay as
// they are.
struct PortChoice {
    enum class Problem { None, NoMatch, SeveralMatch, BadSelector };

    QString path;
    Problem problem = Problem::None;
    QString message; // a sentence for a problem
};

struct PortFolders {
    QString byId = QStringLiteral("/dev/serial/by-id");
    QString devices = QStringLiteral("/dev");
    // Whether a name without a slash is a device of these folders (Linux) or a name as it stands (COM5).
    bool namesInFolders = true;
};

// Whether `given` selects a port by its USB adapter rather than naming it.
bool isUsbSelector(const QString &given);
PortChoice choosePort(const QString &given, const PortList &ports, const PortFolders &folders = {});
// "0403:6001 FTDI FT232R USB UART, serial FT1ABC": what a port's USB identity is, for lists and messages.
QString usbIdentity(const PortEntry &entry);
