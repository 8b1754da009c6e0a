#pragma once

#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/exit_code.h"
#include "platform/qt_clock.h"
#include "session/firmware_outcome.h"
#include "session/identity_file.h"
#include "session/identity_outcome.h"

#include <QString>

#include <memory>
#include <optional>

class CliJobs;
class DemoBeacon;
class FirmwareSession;
class IdentitySession;
class UpdateFile;
template <typename Session> struct SessionOnPort;

// Runs one command of orvane-cli on the sessions, with the Qt serial port and timers, through the job runner of
// CliJobs. It learns how a job ended from the session's typed outcome alone, and turns it into its exit code and
// into the tool's own words (outcome_text, the table the production station uses too).
class CliApp {
public:
    // The tool's exit codes (ExitCode), by the names the commands use them for.
    static constexpr int Success = ExitCode::Success;
    static constexpr int JobFailed = ExitCode::JobFailed;
    static constexpr int Usage = ExitCode::Usage;
    static constexpr int PortFailed = ExitCode::Unavailable;

    CliApp(CliOptions options, const QString &programName);
    ~CliApp();

    int run();

    // The exit code for how a job ended.
    static int exitCodeFor(const IdentityOutcome &outcome);
    static int exitCodeFor(const FirmwareOutcome &outcome);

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
    std::optional<int> openUpdateFile();
    bool preparePort();
    std::optional<int> findBeaconPort();

    // The identity session on the command's port: opened, one job to its outcome, and what the outcome means.
    std::optional<int> openIdentitySession();
    IdentityOutcome runIdentityJob(IdentityJob job, const std::function<void()> &request);
    int reportIdentityOutcome(const IdentityOutcome &outcome);
    void printIdentities(const IdentityOutcome &outcome);
    std::optional<int> checkLoadedIdentities(const IdentityOutcome &outcome);

    // The firmware session on the command's port.
    std::optional<int> openFirmwareSession();
    FirmwareOutcome runFirmwareJob(FirmwareJob job, const std::function<void()> &request);
    int reportFirmwareOutcome(const FirmwareOutcome &outcome);
    int transfer();

    void reportPortCannotOpen(const QString &reason);
    // After Ctrl-C: says so, with the exit code of a job that did not end.
    int reportInterrupted();

    CliOptions m_options;
    CliOutput m_output;
    QtClock m_clock;
    QString m_portName;
    std::unique_ptr<DemoBeacon> m_demo;
    std::optional<IdentityFile> m_fromFile;
    // Held from the check before anything is sent until the transfer has ended: nobody changes it meanwhile.
    std::unique_ptr<UpdateFile> m_updateFile;

    std::unique_ptr<CliJobs> m_jobs;
    // Each session with its own port and timer; only one of them holds the device at a time.
    std::unique_ptr<SessionOnPort<IdentitySession>> m_identity;
    std::unique_ptr<SessionOnPort<FirmwareSession>> m_firmware;
};
