#pragma once

#include <QByteArray>
#include <QSerialPort>
#include <QString>

#include <utility>

// What the serial port asks the system beyond what QSerialPort tells, on the port's native handle (a descriptor on
// Linux, a HANDLE on Windows).
namespace serial_line {

// QSerialPort::handle()'s type: a descriptor on Linux, a HANDLE on Windows.
using NativeHandle = decltype(std::declval<const QSerialPort &>().handle());

// The name QSerialPort opens for a port name given by the user, or empty with the reason in refusal when the name
// cannot be a serial port of this system. Windows takes COM names only (COM5, com5, \\.\COM5): a path, a UNC name
// or a device such as NUL never reaches the system's open call. Linux takes every name (a device path, a
// pseudo-terminal, ttyUSB0).
QString deviceName(const QString &name, QString *refusal);

// Bytes the driver holds that the line has not sent yet; 0 when it cannot tell.
qint64 queuedOutput(NativeHandle handle);

// Every how many milliseconds the open port asks whether its device is still there, or 0 for never. Windows needs it:
// a USB adapter pulled out, or a Wine port whose other end went away, does not always fail the pending read, and the
// loss would only be seen at a job's time limit. On Linux a vanished device ends the read at once.
int watchIntervalMs();

// Whether the device behind an open handle is still there.
bool stillThere(NativeHandle handle);

// Why the device went away, in the user's words: after a read or resource error, or when stillThere() said no.
// qtText is QSerialPort's own text. Bytes the device still had are put in lastBytes.
QString lossReason(NativeHandle handle, const QString &qtText, QByteArray *lastBytes);

} // namespace serial_line
