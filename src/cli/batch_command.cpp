#include "cli/batch_command.h"

#include "codec/text_escape.h"
#include "platform/interrupt_watch.h"
#include "station/session_preparers.h"
#include "station/station_ports.h"

int runBatchCommand(const BatchRequest &request, BatchOutput output, std::FILE *out, std::FILE *err) {
    if (const QString problem = stationPortsProblem(request.ports); !problem.isEmpty()) {
        std::fprintf(err, "%s\nNothing was sent.\n", problem.toUtf8().constData());
        return finishBatch(ExitCode::Usage, output, out, {problem, QStringLiteral("Nothing was sent.")});
    }
    QString error;
    const auto preparers = SessionPreparers::make(request.ports, request.firmware, request.timeoutSeconds, &error);
    if (!preparers) {
        std::fprintf(err, "%s\nNothing was sent.\n", error.toUtf8().constData());
        return finishBatch(ExitCode::Usage, output, out, {error, QStringLiteral("Nothing was sent.")});
    }
    if (const auto &firmware = preparers->firmware())
        std::fprintf(err, "Firmware %s from %s (%lld bytes, SHA-256 %s)\n",
                     codec::escapeControlCharacters(firmware->version()).toUtf8().constData(),
                     codec::escapeControlCharacters(request.firmware).toUtf8().constData(),
                     static_cast<long long>(firmware->size()), firmware->sha256().toLatin1().constData());
    // A Ctrl-C that ends the batch at once takes the copies with it; the folder goes with the preparers otherwise.
    InterruptWatch::removeWhenEndedAtOnce(preparers->copies(), preparers->copyFolder());
    const int exitCode = runBatch(request, preparers->factory(), preparers->firmware(), out, err, output);
    InterruptWatch::removeWhenEndedAtOnce({}, {});
    return exitCode;
}
