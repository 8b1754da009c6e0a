#pragma once

#include "bootloader/bootloader_outcome.h"
#include "cli/cli_options.h"
#include "identities/main_logic.h"
#include "platform/qt_clock.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <functional>
#include <memory>

class DemoBeacon;
class BootloaderLogic;
class ConsolePrompts;
class QtSerialPort;
class QtWindowTimer;

// Runs one command of orvane-cli on the same logic the windows use, with the Qt serial port and timers.
class CliApp {
public:
    enum ExitCode { Success = 0, JobFailed = 1, Usage = 2, PortFailed = 3 };

    explicit CliApp(CliOptions options);
    ~CliApp();

    int run();

private:
    int listPorts();
    int load();
    int save();
    int update(bool dk);
    int readConfig();
    int writeConfig();

    bool preparePort(QString *path);
    bool openMainPort();
    // Runs one job of the main logic until it reports how it ended; `onHandOver` runs the firmware update of a DK job.
    IdentityOutcome runScan(const std::function<void()> &start,
                            const std::function<void(const IdentityOutcome &)> &onHandOver = {});
    void printIdentities();
    bool createBootL(const QString &portName);
    int transfer(bool pressStart);
    void showProgress(const TransferProgress &progress);
    // Runs a bootloader job until it reports its outcome; false when the beacon stayed silent past --timeout.
    bool runBootLJob(BootloaderJob job, const std::function<void()> &start, BootloaderReport *report);

    CliOptions m_options;
    QTextStream m_out;
    std::unique_ptr<DemoBeacon> m_demo;
    std::unique_ptr<ConsolePrompts> m_prompts;
    std::unique_ptr<QtSerialPort> m_port;
    std::unique_ptr<QtWindowTimer> m_timer;
    std::unique_ptr<MainLogic> m_main;
    QtClock m_clock;
    std::unique_ptr<QtSerialPort> m_bootPort;
    std::unique_ptr<QtWindowTimer> m_bootTimer;
    std::unique_ptr<BootloaderLogic> m_bootL;
    QElapsedTimer m_transferTimer;
    bool m_terminal = false;
};
