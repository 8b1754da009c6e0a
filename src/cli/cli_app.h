#pragma once

#include "session/firmware_outcome.h"
#include "desktop/firmware_hand_off.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "session/identity_file.h"
#include "session/identity_outcome.h"
#include "platform/console_prompts.h"
#include "platform/qt_clock.h"

#include <QElapsedTimer>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class BootloaderLogic;
class DemoBeacon;
class MainLogic;
template <typename Logic> struct LogicOnPort;

// Runs one command of orvane-cli on the same logic the windows use, with the Qt serial port and timers. It learns how
// a job ended from the logic's outcome and report alone, and turns them into its exit code and output.
class CliApp {
public:
    enum ExitCode { Success = 0, JobFailed = 1, Usage = 2, PortFailed = 3 };

    CliApp(CliOptions options, const QString &programName);
    ~CliApp();

    int run();

    // The contract's exit code for how a job ended.
    static int exitCodeFor(const IdentityOutcome &outcome);
    static int exitCodeFor(const BootloaderReport &report);

private:
    int listPorts();
    int showLog();
    int load();
    int save();
    int update();
    int dkUpdate();
    int readConfig();
    int writeConfig();
    // The production station: its ports and log are its own, not the one beacon of --port.
    int batch();

    // Each returns the exit code when the command must end here; all of them run before the port is opened.
    std::optional<int> checkEntries();
    std::optional<int> checkServicePassword();
    std::optional<int> chooseUpdateFile();
    bool preparePort();
    std::optional<int> findBeaconPort();

    // The identity logic on the command's port: open, one job until its outcome, and what the outcome means.
    std::optional<int> openIdentityPort();
    IdentityOutcome runIdentityJob(IdentityJob job, const std::function<void()> &start);
    int reportIdentityOutcome(const IdentityOutcome &outcome);
    void printIdentities(const IdentityOutcome &outcome);
    std::optional<int> checkLoadedIdentities(const IdentityOutcome &outcome);

    // The bootloader logic: opened on the port (or the hand-off's), one job until its report or the watchdog.
    void createBootloader();
    std::optional<int> showBootloader(const FirmwareHandOff &handOff);
    std::optional<BootloaderReport> runBootloaderJob(BootloaderJob job, const std::function<void()> &start);
    int reportBootloaderOutcome(const BootloaderReport &report);
    int transfer(bool startItHere);
    void showProgress(const TransferProgress &progress);

    void reportPortCannotOpen(const QString &reason, bool headlineShown);

    CliOptions m_options;
    CliOutput m_output;
    // Box texts can carry what the beacon sent, so they are printed escaped.
    ConsolePrompts m_prompts;
    QtClock m_clock;
    QString m_portName;
    std::unique_ptr<DemoBeacon> m_demo;
    std::optional<IdentityFile> m_fromFile;

    // The identity logic and the bootloader logic, each on its own port and timer.
    std::unique_ptr<LogicOnPort<MainLogic>> m_identity;
    std::unique_ptr<LogicOnPort<BootloaderLogic>> m_firmware;
    QElapsedTimer m_transferTimer;
    qint64 m_rateBaseBytes = 0;
    TransferProgress m_lastProgress;
};
