/*
 * Turns what the user gave as a port into one device path, or into a problem with a sentence to
 * show. choosePort() sends plain names and paths straight through, looking them up in the two
 * folders where that applies. A USB selector is first parsed into a vendor, product and serial
 * filter, then compared with the entries of PortList::described(), and exactly one match is
 * accepted. A problem leaves the path empty, so callers look at the problem before they use the
 * path.
 */
#include "platform/port_choice.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString hex4(quint16 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// Takes one to four hexadecimal digits: "0403" gives 0x0403, while "10403" is refused for its
// length and "04g3" for its letter.
std::optional<quint16> parseId(const QString &text) {
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    if (!ok || text.isEmpty() || text.size() > 4 || value > 0xffff)
        return std::nullopt;
    return quint16(value);
}

PortChoice problem(PortChoice::Problem kind, const QString &message) {
    PortChoice choice;
    choice.problem = kind;
    choice.message = message;
    return choice;
}

} // namespace

bool isUsbSelector(const QString &given) {
    return given.startsWith(QLatin1String("usb:")) || given.startsWith(QLatin1String("usb-serial:"));
}

QString usbIdentity(const PortEntry &entry) {
    QStringList parts;
    if (entry.vendorId && entry.productId)
        parts.append(hex4(*entry.vendorId) + QLatin1Char(':') + hex4(*entry.productId));
    for (const QString &text : {entry.manufacturer, entry.description})
        if (!text.isEmpty())
            parts.append(text);
    QString identity = parts.join(QLatin1Char(' '));
    // The comma appears only after other text, so an adapter known by its serial number alone
    // reads "serial FT1ABC".
    if (!entry.serialNumber.isEmpty())
        identity +=
            (identity.isEmpty() ? QString() : QStringLiteral(", ")) + QStringLiteral("serial ") + entry.serialNumber;
    return identity;
}

PortChoice choosePort(const QString &given, const PortList &ports, const PortFolders &folders) {
    if (!isUsbSelector(given)) {
        PortChoice choice;
        choice.path = given;
        // The by-id name wins if it exists. Otherwise the path in the device folder is returned
        // without a look whether it is there, so a missing device shows up only when the path is
        // used.
        if (folders.namesInFolders && !given.isEmpty() && given != QLatin1String("auto") &&
            !given.contains(QLatin1Char('/'))) {
            const QString byId = QDir(folders.byId).filePath(given);
            choice.path = QFileInfo::exists(byId) ? byId : QDir(folders.devices).filePath(given);
        }
        return choice;
    }

    std::optional<quint16> vendor;
    std::optional<quint16> product;
    QString serial;
    if (given.startsWith(QLatin1String("usb-serial:"))) {
        serial = given.mid(int(qstrlen("usb-serial:")));
        if (serial.isEmpty())
            return problem(PortChoice::Problem::BadSelector,
                           QStringLiteral("%1 names no serial number: give usb-serial:SERIAL.").arg(given));
    } else {
        // "usb:0403:6001:FT1ABC" gives three parts. A serial number that contains a colon would
        // give four and is refused here; the usb-serial: form takes the whole rest as it is.
        const QStringList parts = given.mid(4).split(QLatin1Char(':'));
        if (parts.size() >= 2) {
            vendor = parseId(parts[0]);
            product = parseId(parts[1]);
        }
        // After this check vendor and product are both set, which the filter below relies on when
        // it tests vendor alone. "usb:0403:6001:" is refused for its empty third part instead of
        // matching any serial number.
        if (parts.size() < 2 || parts.size() > 3 || !vendor || !product || (parts.size() == 3 && parts[2].isEmpty()))
            return problem(PortChoice::Problem::BadSelector,
                           QStringLiteral("%1 is no USB adapter's name: give usb:VID:PID or usb:VID:PID:SERIAL with "
                                          "the IDs in hexadecimal, as 'ports' lists them (usb:0403:6001).")
                               .arg(given));
        if (parts.size() == 3)
            serial = parts[2];
    }

    QList<PortEntry> matches;
    for (const PortEntry &entry : ports.described()) {
        // An entry without IDs holds empty optionals, which differ from a set value, so ports that
        // are not known as USB drop out here.
        if (vendor && (entry.vendorId != vendor || entry.productId != product))
            continue;
        if (!serial.isEmpty() && entry.serialNumber != serial)
            continue;
        matches.append(entry);
    }
    if (matches.isEmpty())
        return problem(PortChoice::Problem::NoMatch,
                       QStringLiteral("No serial port of this computer belongs to a USB adapter %1. The command "
                                      "'ports' lists the ports with their USB adapters.")
                           .arg(given));
    if (matches.size() > 1) {
        QStringList named;
        for (const PortEntry &entry : matches)
            named.append(QStringLiteral("%1 (%2)").arg(entry.path, usbIdentity(entry)));
        // The selector and the list go into one arg() call, so a "%3" typed inside the selector is
        // not taken for a place to fill.
        return problem(PortChoice::Problem::SeveralMatch,
                       QStringLiteral("%1 ports belong to a USB adapter %2: %3. Name one by its serial number "
                                      "(usb:VID:PID:SERIAL) or its path.")
                           .arg(matches.size())
                           .arg(given, named.join(QStringLiteral(", "))));
    }
    PortChoice choice;
    choice.path = matches.first().path;
    return choice;
}
