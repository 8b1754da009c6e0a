/*
 * Runs the tool either as a console command (help, version, setting the service password) or as a
 * window with a serial port optionally preselected. The raw arguments decide which, before any
 * application object exists; both ways then build their parser from the same options. In the
 * window run, the port comes from the command line or from the virtual beacon, which must be
 * running before its path can be handed over.
 */
#include "app/desktop_program.h"
#include "identities/main_window.h"
#include "identities/service_password.h"
#include "sim/demo_beacon.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

namespace {

struct Options {
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("Preselect this serial port (e.g. /dev/ttyUSB0)."),
                            QStringLiteral("PATH")};
    QCommandLineOption demo{QStringLiteral("demo"),
                            QStringLiteral("Start the built-in virtual beacon and preselect its port.")};
    QCommandLineOption setPassword{QStringLiteral("set-service-password"),
                                   QStringLiteral("Set the service password and exit.")};
};

void describe(QCommandLineParser &parser, const Options &options) {
    parser.setApplicationDescription(QStringLiteral("Service tool for the ORVANE rescue beacon."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(options.port);
    parser.addOption(options.demo);
    parser.addOption(options.setPassword);
}

// Looks at the raw words because QCommandLineParser::process() needs an application object, and
// which one to create is just what is being decided. Only whole words match.
bool wantsNoWindow(int argc, char *argv[]) {
    for (int i = 1; i < argc; ++i)
        for (const char *word : {"--set-service-password", "--help", "-h", "--help-all", "--version", "-v"})
            if (qstrcmp(argv[i], word) == 0)
                return true;
    return false;
}

} // namespace

int main(int argc, char *argv[]) {
    const Options options;
    // Help, version and setting the password need no display: they run before a GUI application exists.
    if (wantsNoWindow(argc, argv)) {
        QCoreApplication core(argc, argv);
        DesktopProgram::nameApplication();
        QCommandLineParser parser;
        describe(parser, options);
        // Help, version and unknown options end the process inside this call, so the next line is
        // reached only for setting the password.
        parser.process(core);
        return ServicePassword::runSetCommand(stdin, stdout, stderr);
    }

    QApplication app(argc, argv);
    DesktopProgram::nameApplication();
    QCommandLineParser parser;
    describe(parser, options);
    parser.process(app);
    if (parser.isSet(options.port) && parser.isSet(options.demo)) {
        std::fprintf(stderr, "orvane-progtool: --port and --demo exclude each other\n");
        return 2;
    }

    // Declared before the window, so it is destroyed after it and the virtual port outlives its
    // user.
    std::unique_ptr<DemoBeacon> demo;
    QString preselected = parser.value(options.port);
    if (parser.isSet(options.demo)) {
        demo = std::make_unique<DemoBeacon>();
        QString error;
        if (!demo->start(&error)) {
            std::fprintf(stderr, "orvane-progtool: cannot start the virtual beacon: %s\n", qPrintable(error));
            return 1;
        }
        preselected = demo->slavePath();
        std::fprintf(stdout, "Virtual beacon on %s\n", qPrintable(preselected));
        // A piped stdout is buffered, and the path would otherwise stay unseen while the event
        // loop runs.
        std::fflush(stdout);
    }

    DesktopProgram program;
    if (!preselected.isEmpty())
        program.mainWindow().preselectPort(preselected);
    program.mainWindow().show();
    return app.exec();
}
