#include "bootloader/tform_bootl.h"
#include "main/service_password.h"
#include "main/tform_main.h"
#include "main/tform_passwort.h"
#include "sim/demo_beacon.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[]) {
    // Setting the password needs no display; handle it before a GUI application exists.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--set-service-password") == 0) {
            QCoreApplication core(argc, argv);
            QCoreApplication::setOrganizationName(QStringLiteral("ORVANE"));
            QCoreApplication::setApplicationName(QStringLiteral("ProgTool"));
            return ServicePassword::runSetCommand(stdin, stdout, stderr);
        }
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("ORVANE"));
    QApplication::setApplicationName(QStringLiteral("ProgTool"));
    QApplication::setApplicationDisplayName(QStringLiteral("ORVANE_ProgTool"));
    QApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Service tool for the ORVANE rescue beacon."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Preselect this serial port (e.g. /dev/ttyUSB0)."),
                                        QStringLiteral("PATH"));
    const QCommandLineOption demoOption(QStringLiteral("demo"),
                                        QStringLiteral("Start the built-in virtual beacon and preselect its port."));
    const QCommandLineOption passwordOption(QStringLiteral("set-service-password"),
                                            QStringLiteral("Set the service password and exit."));
    parser.addOption(portOption);
    parser.addOption(demoOption);
    parser.addOption(passwordOption);
    parser.process(app);
    if (parser.isSet(portOption) && parser.isSet(demoOption)) {
        std::fprintf(stderr, "orvane-progtool: --port and --demo exclude each other\n");
        return 2;
    }

    std::unique_ptr<DemoBeacon> demo;
    QString preselected = parser.value(portOption);
    if (parser.isSet(demoOption)) {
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
    auto formMain = std::make_unique<TForm_Main>();
    auto formPasswort = std::make_unique<TForm_Passwort>(formMain.get());
    auto formBootL = std::make_unique<TForm_BootL>(formMain.get());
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
