#pragma once

#include "station/batch_firmware.h"
#include "station/port_worker.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// The preparers of a batch over the serial ports of the system: one SessionBeaconPreparer per port, each with its own
// copy of the update file (when there is one), read once here. The copies live as long as this object.
class SessionPreparers {
public:
    // Nothing, with the reason, when the update file cannot be read or copied. `firmware` empty: no update.
    static std::unique_ptr<SessionPreparers> make(const QStringList &ports, const QString &firmware, int timeoutSeconds,
                                                  QString *error);

    PortWorker::Factory factory() const;
    // The update file as read; nothing without one.
    const std::optional<BatchFirmware> &firmware() const { return m_firmware; }
    QString firmwareSha256() const { return m_firmware ? m_firmware->sha256() : QString(); }
    QStringList copies() const { return m_copies; }
    // The folder of the copies; empty without an update file.
    QString copyFolder() const { return m_folder ? m_folder->path() : QString(); }

private:
    SessionPreparers() = default;

    QStringList m_ports;
    int m_timeoutSeconds = 10;
    // Made only when there is an update file: a batch that ends without its clean-up (SIGKILL, a power cut) leaves
    // nothing behind in the temporary folder otherwise.
    std::optional<QTemporaryDir> m_folder;
    std::optional<BatchFirmware> m_firmware;
    QStringList m_copies;
};
