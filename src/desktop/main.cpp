#include "desktop/desktop_program.h"
#include "desktop/main_window.h"
#include "desktop/startup_checks.h"
#include "platform/console.h"
#include "platform/service_password.h"
#include "sim/demo_beacon.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const StartupDecision startup = decideStartup(arguments, DisplayEnvironment::fromProcess());
    const AppOptions options;
    if (startup.mode != StartupMode::Windows)
        console::useParentConsole();
    if (startup.mode == StartupMode::Exit) {
        std::fputs(qPrintable(startup.output), stdout);
        std::fputs(qPrintable(startup.errors), stderr);
        return startup.exitCode;
    }
    // Help and setting the password need no display: they run before a GUI application exists.
    if (startup.mode == StartupMode::Console) {
        QCoreApplication core(argc, argv);
        DesktopProgram::nameApplication();
        QCommandLineParser parser;
        options.describe(parser);
        // The help as text wherever the program runs: Qt would show it in a box on Windows when the program has no
        // console window (started from Wine's shell, for one).
        if (parser.parse(startup.arguments) && parser.isSet(QStringLiteral("help"))) {
            std::fputs(qPrintable(parser.helpText()), stdout);
            return 0;
        }
        parser.process(startup.arguments);
        return ServicePassword::runSetCommand(stdin, stdout, stderr);
    }

    QApplication app(argc, argv);
    DesktopProgram::nameApplication();
    QCommandLineParser parser;
    options.describe(parser);
    parser.process(app);

    std::unique_ptr<DemoBeacon> demo;
    QString preselected = parser.value(options.port);
    if (parser.isSet(options.demo)) {
        demo = std::make_unique<DemoBeacon>();
        preselected = demo->portName();
        std::fprintf(stdout, "Virtual beacon on the port \"%s\"\n", qPrintable(preselected));
        std::fflush(stdout);
    }

    DesktopProgram program;
    if (!preselected.isEmpty())
        program.mainWindow().preselectPort(preselected);
    program.mainWindow().show();
    return app.exec();
}
