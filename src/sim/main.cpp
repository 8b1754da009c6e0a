#include "platform/announced_ports.h"
#include "platform/interrupt_watch.h"
#include "platform/whole_file.h"
#include "sim/beacon_sim.h"
#include "sim/beacon_sim_options.h"
#include "sim/zeo_image.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

// Qt takes the application name from argv[0], so messages name the program as the user typed it.
void printError(const QString &text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(text));
}

int makeZeo(const BeaconSimOptions &options) {
    const QByteArray bytes = makeZeoFile(makeZeoPayload(options.payloadSize, options.zeoVersion), options.zeoVersion);
    QString error;
    if (!writeWholeFile(options.makeZeo, bytes, &error)) {
        printError(error);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);

    QString error;
    const auto options = BeaconSimOptions::parse(app.arguments().mid(1), &error);
    if (!options) {
        printError(error);
        std::fputs(qPrintable(BeaconSimOptions::usage()), stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(qPrintable(BeaconSimOptions::usage()), stdout);
        return 0;
    }
    if (options->showVersion) {
        std::fprintf(stdout, "%s %s\n", qPrintable(QCoreApplication::applicationName()), ORVANE_VERSION);
        return 0;
    }
    if (!options->makeZeo.isEmpty())
        return makeZeo(*options);

    // Ctrl-C and SIGTERM end the event loop, so the output files are written on the way out; a second one ends the
    // program at once.
    const InterruptWatch interrupt([](int) { QCoreApplication::quit(); }, 1,
                                   InterruptWatch::Signals::InterruptAndTermination);
    if (!interrupt.watching()) {
        printError(QStringLiteral("Ctrl-C cannot be watched"));
        return 1;
    }

    BeaconSim sim(*options);
    QObject::connect(&sim, &BeaconSim::outputFailed, &app, [](const QString &reason) { printError(reason); });
    if (!sim.start(&error)) {
        printError(error);
        return 1;
    }
    // `--port auto` and "Find beacon" ask the ports this user's virtual beacons announce.
    PortAnnouncement announcement;
    if (!announcement.announce(sim.slavePath(), &error))
        printError(QStringLiteral("the port is not announced to port finding: %1").arg(error));
    std::fprintf(stdout, "%s\n", qPrintable(sim.slavePath()));
    std::fflush(stdout);

    app.exec();

    const bool written = sim.writeOutputs(&error);
    if (!written)
        printError(error);
    sim.stop();
    return written ? 0 : 1;
}
