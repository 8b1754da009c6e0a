#include "station/batch_command.h"

#include "codec/text_escape.h"
#include "platform/interrupt_watch.h"
#include "station/batch_firmware.h"
#include "station/session_beacon_preparer.h"
#include "station/station_ports.h"

#include <QStringList>
#include <QTemporaryDir>

int runBatchCommand(const BatchOptions &options, std::FILE *out, std::FILE *err) {
    if (const QString problem = stationPortsProblem(options.ports); !problem.isEmpty()) {
        std::fprintf(err, "%s\nNothing was sent.\n", problem.toUtf8().constData());
        return BatchBadInput;
    }
    PreparerSettings settings;
    settings.timeoutSeconds = options.timeoutSeconds;
    // The folder for the copies of the update file is made only when there is one: a batch that ends without its
    // clean-up (SIGKILL, a power cut) leaves nothing behind in the temporary folder otherwise.
    std::optional<QTemporaryDir> copies;
    std::optional<BatchFirmware> firmware;
    QString firmwareSha256;
    QStringList copyPaths;
    if (!options.firmware.isEmpty()) {
        QString error;
        copies.emplace();
        if (copies->isValid())
            firmware = BatchFirmware::read(options.firmware, copies->path(), &error);
        else
            error = QStringLiteral("no folder for the copies of the update file: %1").arg(copies->errorString());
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
        std::fprintf(err, "Firmware %s from %s (%lld bytes, SHA-256 %s)\n",
                     codec::escapeControlCharacters(firmware->version()).toUtf8().constData(),
                     codec::escapeControlCharacters(options.firmware).toUtf8().constData(),
                     static_cast<long long>(firmware->size()), firmware->sha256().toLatin1().constData());
        settings.firmwareVersion = firmware->version();
        firmwareSha256 = firmware->sha256();
    }
    const QStringList ports = options.ports;
    const auto factory = [settings, ports, copyPaths](const QString &port) {
        PreparerSettings own = settings;
        if (!copyPaths.isEmpty())
            own.firmwarePath = copyPaths.at(ports.indexOf(port));
        return std::unique_ptr<BeaconPreparer>(std::make_unique<SessionBeaconPreparer>(port, own));
    };
    // A Ctrl-C that ends the batch at once takes the copies with it; the folder goes with `copies` otherwise.
    InterruptWatch::removeWhenEndedAtOnce(copyPaths, copies ? copies->path() : QString());
    const int exitCode = runBatch(options, factory, firmwareSha256, out, err);
    InterruptWatch::removeWhenEndedAtOnce({}, {});
    return exitCode;
}
