/*
 * Checks a batch's port list in order and returns a sentence about the first port that fails, or
 * an empty string when the whole list passes. Each port is examined for a device identity, which
 * is then compared with those of the ports before it.
 */
#include "station/station_ports.h"

#include "codec/text_escape.h"
#include "platform/serial_device.h"

#include <optional>
#include <utility>

namespace {

QString shown(const QString &port) {
    return codec::escapeControlCharacters(port);
}

// The device's identity (empty: nothing is there now), or the reason it is no serial port.
std::optional<QString> serialDevice(const QString &port, QString *problem) {
    const SerialDevice device = SerialDevice::examine(port);
    switch (device.kind) {
    case SerialDevice::Kind::Serial:
        return device.identity;
    case SerialDevice::Kind::Absent:
        // The empty string is a value and not nullopt, so the caller lets an absent port through.
        return QString();
    case SerialDevice::Kind::NotSerial:
        *problem = QStringLiteral("batch: port %1 is not a serial port: it is %2").arg(shown(port), device.detail);
        return std::nullopt;
    case SerialDevice::Kind::Failed:
        break;
    }
    *problem = QStringLiteral("batch: port %1 cannot be used: %2").arg(shown(port), device.detail);
    return std::nullopt;
}

} // namespace

QString stationPortsProblem(const QStringList &ports) {
    QList<std::pair<QString, QString>> seen;
    for (const QString &port : ports) {
        QString problem;
        const auto device = serialDevice(port, &problem);
        if (!device)
            return problem;
        // Empty identities are not compared, so two absent ports with different names pass; the
        // same name given twice is caught by its path even then.
        for (const auto &[other, otherPort] : seen)
            if ((other == *device && !device->isEmpty()) || otherPort == port)
                return otherPort == port ? QStringLiteral("batch: port %1 is given twice").arg(shown(port))
                                         : QStringLiteral("batch: ports %1 and %2 are the same device")
                                               .arg(shown(otherPort), shown(port));
        seen.append({*device, port});
    }
    return {};
}
