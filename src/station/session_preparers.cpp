/*
 * Reads the update file once, copies it for each port and builds the factory that gives a port its
 * preparer. The copies lie in a temporary folder that this object owns, so it must outlive the
 * preparers that use their paths. Without an update file there is no folder and no copy, and the
 * preparers get only the timeout.
 */
#include "station/session_preparers.h"

#include "station/session_beacon_preparer.h"

std::unique_ptr<SessionPreparers> SessionPreparers::make(const QStringList &ports, const QString &firmware,
                                                         int timeoutSeconds, QString *error) {
    std::unique_ptr<SessionPreparers> made(new SessionPreparers);
    made->m_ports = ports;
    made->m_timeoutSeconds = timeoutSeconds;
    if (firmware.isEmpty())
        return made;
    made->m_folder.emplace();
    if (!made->m_folder->isValid()) {
        *error = QStringLiteral("no folder for the copies of the update file: %1").arg(made->m_folder->errorString());
        return nullptr;
    }
    made->m_firmware = BatchFirmware::read(firmware, made->m_folder->path(), error);
    if (!made->m_firmware)
        return nullptr;
    // Copy i belongs to port i: factory() finds a port's copy by this position, so both lists must
    // keep the same order.
    for (qsizetype i = 0; i < ports.size(); ++i) {
        const auto copy = made->m_firmware->copyFor(int(i), error);
        if (!copy)
            return nullptr;
        made->m_copies.append(*copy);
    }
    return made;
}

PortWorker::Factory SessionPreparers::factory() const {
    PreparerSettings settings;
    settings.timeoutSeconds = m_timeoutSeconds;
    if (m_firmware)
        settings.firmwareVersion = m_firmware->version();
    return [settings, ports = m_ports, copies = m_copies](const QString &port) {
        PreparerSettings own = settings;
        if (!copies.isEmpty())
            own.firmwarePath = copies.at(ports.indexOf(port));
        return std::unique_ptr<BeaconPreparer>(std::make_unique<SessionBeaconPreparer>(port, own));
    };
}
