/*
 * Runs a batch in which each port gets a LogicBeaconPreparer. The update file, if there is one, is
 * read once and copied for every port into a temporary folder; the factory passed to runBatch()
 * then hands each preparer the path of its own copy. A failed read or copy ends the command before
 * runBatch() is called.
 */
#include "station/batch_command.h"

#include "station/batch_firmware.h"
#include "station/logic_beacon_preparer.h"

#include <QStringList>
#include <QTemporaryDir>

int runBatchCommand(const BatchOptions &options, std::FILE *out, std::FILE *err) {
    PreparerSettings settings;
    settings.timeoutSeconds = options.timeoutSeconds;
    // The folder for the copies of the update file is made only when there is one: a batch that ends without its
    // clean-up (SIGKILL, a power cut) leaves nothing behind in the temporary folder otherwise.
    std::optional<QTemporaryDir> copies;
    std::optional<BatchFirmware> firmware;
    QStringList copyPaths;
    if (!options.firmware.isEmpty()) {
        QString error;
        copies.emplace();
        if (copies->isValid())
            firmware = BatchFirmware::read(options.firmware, copies->path(), &error);
        else
            error = QStringLiteral("no folder for the copies of the update file: %1").arg(copies->errorString());
        // Copies are made in port order, so copyPaths has the same indexes as options.ports. One
        // failed copy resets firmware, which ends the loop and leads to the error return below.
        for (qsizetype i = 0; firmware && i < options.ports.size(); ++i) {
            const auto copy = firmware->copyFor(int(i), &error);
            if (!copy)
                firmware.reset();
            else
                copyPaths.append(*copy);
        }
        if (!firmware) {
            std::fprintf(err, "%s\nNothing was sent.\n", error.toUtf8().constData());
            return BatchBadInput;
        }
        std::fprintf(err, "Firmware %s from %s (%lld bytes, SHA-256 %s)\n", firmware->version().toUtf8().constData(),
                     options.firmware.toUtf8().constData(), static_cast<long long>(firmware->size()),
                     firmware->sha256().toLatin1().constData());
        settings.firmwareVersion = firmware->version();
    }
    const QStringList ports = options.ports;
    // Captures by value, so each call starts from the same settings. The port must be one of
    // options.ports, because its index selects the copy.
    const auto factory = [settings, ports, copyPaths](const QString &port) {
        PreparerSettings own = settings;
        if (!copyPaths.isEmpty())
            own.firmwarePath = copyPaths.at(ports.indexOf(port));
        return std::unique_ptr<BeaconPreparer>(std::make_unique<LogicBeaconPreparer>(port, own));
    };
    BatchOptions withScratch = options;
    withScratch.scratchFiles = copyPaths;
    // The folder belongs to `copies`, which deletes it when this function returns; the preparers
    // must not need their files after runBatch().
    if (copies)
        withScratch.scratchFolder = copies->path();
    return runBatch(withScratch, factory, out, err);
}
