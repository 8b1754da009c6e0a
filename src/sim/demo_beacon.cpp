#include "sim/demo_beacon.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {

bool isMmsiText(const QString &text) {
    if (text.size() != 9)
        return false;
    for (QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

} // namespace

QString DemoBeacon::statePath() {
    const QString configured = qEnvironmentVariable("ORVANE_DEMO_STATE");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/orvane-progtool/demo-beacon.ini");
}

DemoBeacon::DemoBeacon() {
    BeaconSimOptions options;
    const QSettings state(statePath(), QSettings::IniFormat);
    // Only well-formed identities are taken back; anything else leaves the default.
    const QString own = state.value(QStringLiteral("beacon/own")).toString();
    if (isMmsiText(own))
        options.ownMmsi = own;
    for (int slot = 0; slot < 8; ++slot) {
        const QString ship = state.value(QStringLiteral("beacon/ship%1").arg(slot)).toString();
        if (isMmsiText(ship))
            options.ships[static_cast<std::size_t>(slot)] = ship;
    }
    m_sim = std::make_unique<BeaconSim>(options);
    QObject::connect(m_sim.get(), &BeaconSim::sentenceReceived, m_sim.get(), [this](const QString &sentence) {
        if (sentence.contains(QLatin1String(",SET,")))
            save();
    });
}

DemoBeacon::~DemoBeacon() = default;

bool DemoBeacon::start(QString *error) {
    return m_sim->start(error);
}

QString DemoBeacon::slavePath() const {
    return m_sim->slavePath();
}

void DemoBeacon::save() const {
    const QString path = statePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings state(path, QSettings::IniFormat);
    state.setValue(QStringLiteral("beacon/own"), m_sim->ownMmsi());
    for (int slot = 0; slot < 8; ++slot)
        state.setValue(QStringLiteral("beacon/ship%1").arg(slot), m_sim->ships()[static_cast<std::size_t>(slot)]);
}
