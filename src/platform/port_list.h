#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One serial port of the machine: the name the port dialog shows, the path `--port` takes, what the system says of
// it, and for a USB adapter who made it and which one it is.
struct PortEntry {
    QString name;
    QString path;
    QString description;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    QString serialNumber;
    QString manufacturer;
    // Its name in /dev/serial/by-id, which stays the same when the adapter is plugged in again elsewhere.
    QString byIdName;
};

// The serial ports the system lists, as device paths that a serial port object opens. An interface so that tests can
// list pseudo-terminals with virtual beacons behind them instead of the machine's ports.
class PortList {
public:
    virtual ~PortList() = default;
    virtual QStringList ports() const = 0;
    // The ports with what is known of them; a list of paths alone knows nothing more.
    virtual QList<PortEntry> described() const {
        QList<PortEntry> entries;
        for (const QString &path : ports())
            entries.append({path, path, {}, {}, {}, {}, {}, {}});
        return entries;
    }
};
