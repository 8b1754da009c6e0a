/*
 * Gives the in-process beacon a port name and carries its identities from one run to the next.
 * remembered() reads the state file before the beacon is built, and an observer calls save() after
 * a reaction whose sentences include a SET.
 */
#include "sim/demo_beacon.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

// A key missing from the state file reads as an empty text and fails the length test, so its
// default stays.
bool isMmsiText(const QString &text) {
    if (text.size() != 9)
        return false;
    for (QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

// The identities the state file holds; only well-formed ones are taken back, anything else leaves the default.
BeaconSimOptions remembered() {
    BeaconSimOptions options;
    const QSettings state(DemoBeacon::statePath(), QSettings::IniFormat);
    const QString own = state.value(QStringLiteral("beacon/own")).toString();
    if (isMmsiText(own))
        options.ownMmsi = own;
    for (int slot = 0; slot < 8; ++slot) {
        const QString ship = state.value(QStringLiteral("beacon/ship%1").arg(slot)).toString();
        if (isMmsiText(ship))
            options.ships[static_cast<std::size_t>(slot)] = ship;
    }
    return options;
}

} // namespace

QString DemoBeacon::statePath() {
    // A variable that is set but empty counts as not set.
    const QString configured = qEnvironmentVariable("ORVANE_DEMO_STATE");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/orvane-progtool/demo-beacon.ini");
}

// The port's factory and the observer keep pointers into this object, so it must not move.
DemoBeacon::DemoBeacon()
    : m_beacon(remembered()),
      m_port(QString::fromLatin1(kPortName), [beacon = &m_beacon] { return beacon->createPort(); }) {
    m_beacon.setReactionObserver([this](const BeaconReaction &reaction) {
        for (const QString &sentence : reaction.sentences) {
            if (sentence.contains(QLatin1String(",SET,"))) {
                // One save is enough for a reaction, as it writes all nine identities.
                save();
                return;
            }
        }
    });
}

DemoBeacon::~DemoBeacon() = default;

void DemoBeacon::save() const {
    const QString path = statePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSettings writes its changes out at the latest when `state` is destroyed.
    QSettings state(path, QSettings::IniFormat);
    const BeaconBehaviour &beacon = m_beacon.behaviour();
    state.setValue(QStringLiteral("beacon/own"), beacon.ownMmsi());
    for (int slot = 0; slot < 8; ++slot)
        state.setValue(QStringLiteral("beacon/ship%1").arg(slot), beacon.ships()[static_cast<std::size_t>(slot)]);
}
