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

void nameApplication() {
    QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QCoreApplication::setApplicationName(QStringLiteral("ProgTool"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));
}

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
        nameApplication();
        QCommandLineParser parser;
        describe(parser, options);
        parser.process(core);
        return ServicePassword::runSetCommand(stdin, stdout, stderr);
    }

    QApplication app(argc, argv);
    nameApplication();
    QApplication::setApplicationDisplayName(QStringLiteral("ORVANE_ProgTool"));
    QCommandLineParser parser;
    describe(parser, options);
    parser.process(app);
    if (parser.isSet(options.port) && parser.isSet(options.demo)) {
        std::fprintf(stderr, "orvane-progtool: --port and --demo exclude each other\n");
        return 2;
    }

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
        std::fflush(stdout);
    }

    // The three windows, in this order; the main window shows the other two modally.
    auto formMain = std::make_unique<MainWindow>();
    auto formPasswort = std::make_unique<PasswordDialog>(formMain.get());
    auto formBootL = std::make_unique<FirmwareWindow>(formMain.get());
    formMain->setPasswordDialog(formPasswort.get());
    formMain->setFirmwareWindow([&formBootL](const BootLHandOff &handOff) {
        formBootL->apply(FirmwareHandOff{handOff.DK_Update, handOff.COM_Nr, handOff.Admin, handOff.SWver});
        formBootL->exec();
    });
    if (!preselected.isEmpty())
        formMain->preselectPort(preselected);
    formMain->show();
    return app.exec();
}
