#pragma once

#include "bootloader/bootloader_outcome.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "identities/main_logic.h"
#include "platform/qt_clock.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class DemoBeacon;
class BootLoaderLogic;
class ConsolePrompts;
class QtSerialPort;
class QtWindowTimer;

// Runs one command of orvane-cli on the same logic the windows use, with the Qt serial port and timers.
class CliApp {
public:
    enum ExitCode { Success = 0, JobFailed = 1, Usage = 2, PortFailed = 3 };

    CliApp(CliOptions options, const QString &programName);
    ~CliApp();

    int run();

private:
    int listPorts();
    int load();
    int save();
    int update(bool dk);
    int readConfig();
    int writeConfig();

    // Each returns the exit code when the command must end here.
    std::optional<int> checkEntries();
    std::optional<int> checkServicePassword();
    std::optional<int> checkPortOpens(const QString &path);
    void reportPortCannotOpen(const QString &path, const QString &reason);

    bool preparePort(QString *path);
    MainLogic::Hooks mainHooks();
    bool openMainPort();
    bool runScan(const std::function<void()> &start);
    void printIdentities(const QString &own, const QString &firmware, const std::array<QString, 8> &ships);
    std::optional<int> checkLoadedIdentities(const QString &own, const std::array<QString, 8> &ships);
    bool createBootL(const QString &portName);
    int transfer(bool pressStart);
    void showProgress(const BootLProgress &progress);
    // Runs a bootloader job until it reports its outcome; false when the beacon stayed silent past --timeout.
    bool runBootLJob(BootLJob job, const std::function<void()> &start, BootLOutcome *outcome);

    CliOptions m_options;
    CliOutput m_output;
    std::unique_ptr<DemoBeacon> m_demo;
    std::unique_ptr<ConsolePrompts> m_prompts;
    std::unique_ptr<QtSerialPort> m_port;
    std::unique_ptr<QtWindowTimer> m_timer;
    std::unique_ptr<MainLogic> m_main;
    QtClock m_clock;
    std::unique_ptr<QtSerialPort> m_bootPort;
    std::unique_ptr<QtWindowTimer> m_bootTimer;
    std::unique_ptr<BootLoaderLogic> m_bootL;
    QElapsedTimer m_transferTimer;
};
