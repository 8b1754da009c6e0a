#pragma once

#include "platform/system_port_list.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The options of orvane-progtool, shared by the early check below and by the program once it runs.
struct AppOptions {
    QCommandLineOption port{
        QStringLiteral("port"),
        QStringLiteral("Preselect this serial port (e.g. %1).").arg(QLatin1String(SystemPortList::example())),
        QStringLiteral("PATH")};
    QCommandLineOption demo{QStringLiteral("demo"),
                            QStringLiteral("Start the built-in virtual beacon and preselect its port.")};
    QCommandLineOption setPassword{QStringLiteral("set-service-password"),
                                   QStringLiteral("Set the service password and exit.")};

    void describe(QCommandLineParser &parser) const;
};

// The variables that decide whether Qt can open a window at all.
struct DisplayEnvironment {
    QString display;
    QString waylandDisplay;
    // QT_QPA_PLATFORM: one platform plugin or several separated by ';', each perhaps with ":options".
    QString platform;
    // The system has a window system of its own that needs no variable (Windows).
    bool desktop = false;

    static DisplayEnvironment fromProcess();
};

enum class StartupMode {
    Windows,
    // Help and setting the password: no window system is needed.
    Console,
    // Finished before anything started: print the texts and return the exit code.
    Exit,
};

struct StartupDecision {
    StartupMode mode = StartupMode::Windows;
    int exitCode = 0;
    QString output;
    QString errors;
    // The program's own arguments, without the window-system options that QApplication takes for itself.
    QStringList arguments;
};

// Looks at the command line (arguments[0] as typed) and the display before QApplication exists. Without a usable
// display Qt's platform plugin aborts the program with a message about plugins, and an unknown option would only be
// reported once a window system is up; a new user gets neither far nor told what to do instead.
StartupDecision decideStartup(const QStringList &arguments, const DisplayEnvironment &environment);

// The program as the user typed it: the file name of argv[0].
QString programName(const QString &argv0);
