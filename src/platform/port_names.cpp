/*
 * Reads, compares and builds the names of serial ports by text alone, without asking the system.
 * comPortName() brings the spellings of a COM port to one form and returns an empty string for
 * other names; devicePath() and samePortName() build on that form and on that empty result.
 */
#include "platform/port_names.h"

#include <QStringList>

QString comPortName(const QString &name) {
    QString text = name.trimmed();
    if (text.startsWith(QLatin1String("\\\\.\\")))
        text.remove(0, 4);
    if (!text.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        return {};
    const QString digits = text.mid(3);
    bool isNumber = false;
    const uint number = digits.toUInt(&isNumber);
    // "COM05" gives 5 and so "COM5"; COM0 and numbers of more than three digits are refused. Empty
    // digits already fail as a number, so front() is not reached on an empty string. The check of
    // the first character stops "COM+5" and "COM 5", which toUInt() would accept.
    if (!isNumber || number == 0 || digits.size() > 3 || !digits.front().isDigit())
        return {};
    return QStringLiteral("COM%1").arg(number);
}

QString devicePath(const QString &name) {
    const QString com = comPortName(name);
    // COM10 and above can only be opened through the device namespace; \\.\ works for every port.
    return com.isEmpty() ? name : QStringLiteral("\\\\.\\") + com;
}

QString windowsPortDescription(const QString &description, const QString &portName, const QString &manufacturer,
                               quint16 vendorId, quint16 productId) {
    QStringList parts;
    if (!description.isEmpty())
        parts.append(QStringLiteral("%1 (%2)").arg(description, portName));
    if (!manufacturer.isEmpty())
        parts.append(manufacturer);
    if (vendorId != 0 && productId != 0)
        parts.append(
            QStringLiteral("USB %1:%2").arg(vendorId, 4, 16, QLatin1Char('0')).arg(productId, 4, 16, QLatin1Char('0')));
    return parts.join(QStringLiteral(", "));
}

bool samePortName(const QString &a, const QString &b) {
    const QString dev = QStringLiteral("/dev/");
    if (a == b || dev + a == b || a == dev + b)
        return true;
    const QString com = comPortName(a);
    // Two names that are no COM ports both give an empty string, which must not count as equal.
    return !com.isEmpty() && com == comPortName(b);
}
