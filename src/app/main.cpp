#include "app/startup_checks.h"
#include "bootloader/firmware_window.h"
#include "identities/main_window.h"
#include "identities/password_dialog.h"
#include "identities/service_password.h"
#include "sim/demo_beacon.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

namespace {

void nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("ProgTool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
}

} // namespace

int main(int argc, char *argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const QString program = programName(arguments.value(0));
    const StartupDecision startup = decideStartup(arguments, DisplayEnvironment::fromProcess());
    const AppOptions options;
    if (startup.mode == StartupMode::Exit) {
        std::fputs(qPrintable(startup.output), stdout);
        std::fputs(qPrintable(startup.errors), stderr);
        return startup.exitCode;
    }
    // Help and setting the password need no display: they run before a GUI application exists.
    if (startup.mode == StartupMode::Console) {
        QCoreApplication core(argc, argv);
        nameApplication();
        QCommandLineParser parser;
        options.describe(parser);
        parser.process(startup.arguments);
        return ServicePassword::runSetCommand(stdin, stdout, stderr);
    }

    QApplication app(argc, argv);
    nameApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("ORVANE_ProgTool"));
    QCommandLineParser parser;
    options.describe(parser);
    parser.process(app);

    std::unique_ptr<DemoBeacon> demo;
    QString preselected = parser.value(options.port);
    if (parser.isSet(options.demo)) {
        demo = std::make_unique<DemoBeacon>();
        QString error;
        if (!demo->start(&error)) {
            std::fprintf(stderr, "%s: cannot start the virtual beacon: %s\n", qPrintable(program), qPrintable(error));
            return 1;
        }
        preselected = demo->slavePath();
        std::fprintf(stdout, "Virtual beacon on %s\n", qPrintable(preselected));
        std::fflush(stdout);
    }

    // The three windows, in this order; the main window shows the other two modally.
    auto formMain = std::make_unique<MainWindow>();
    auto formPasswort = std::make_unique<PasswordDialog>(formMain.get());
    auto formBootL = std::make_unique<FirmwareWindow>(formMain.get());
    formMain->setPasswordDialog(formPasswort.get());
    formMain->setFirmwareWindow([&formBootL](const BootLHandOff &handOff) {
        formBootL->setDK_Update(handOff.DK_Update);
        formBootL->setCOM_Nr(handOff.COM_Nr);
        formBootL->setAdmin(handOff.Admin);
        formBootL->setSWver(handOff.SWver);
        formBootL->exec();
    });
    if (!preselected.isEmpty())
        formMain->preselectPort(preselected);
    formMain->show();
    return app.exec();
}
