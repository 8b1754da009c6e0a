/*
 * Reduces the ways of writing a COM port to one spelling, on which the device path and the
 * comparison of names are built. Other names keep their text and match with or without "/dev/". No
 * device is touched.
 */
#include "platform/port_names.h"

QString comPortName(const QString &name) {
    QString text = name.trimmed();
    if (text.startsWith(QLatin1String("\\\\.\\")))
        text.remove(0, 4);
    if (!text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return {};
    const QString digits = text.mid(3);
    bool isNumber = false;
    const uint number = digits.toUInt(&isNumber);
    // toUInt also takes a sign, so "COM+5" is refused by its first character; a bare "COM" already
    // fails as a number, before front() is reached.
    if (!isNumber || number == 0 || digits.size() > 3 || !digits.front().isDigit())
        return {};
    return QStringLiteral("COM%1").arg(number);
}

QString devicePath(const QString &name) {
    const QString com = comPortName(name);
    // COM10 and above can only be opened through the device namespace; \\.\ works for every port.
    return com.isEmpty() ? name : QStringLiteral("\\\\.\\") + com;
}

bool samePortName(const QString &a, const QString &b) {
    const QString dev = QStringLiteral("/dev/");
    if (a == b || dev + a == b || a == dev + b)
        return true;
    const QString com = comPortName(a);
    return !com.isEmpty() && com == comPortName(b);
}
