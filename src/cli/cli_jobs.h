#pragma once

#include "platform/interrupt_watch.h"
#include "platform/qt_event_pump.h"
#include "platform/qt_timer.h"
#include "session/beacon_finder.h"
#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "session/job_runner.h"

#include <QElapsedTimer>

#include <functional>

class CliOutput;
class PortFactory;
class PortList;

// How orvane-cli runs a job on a session: through one job runner with the limits of job_limits (firmware jobs end
// after --timeout seconds without protocol progress, identity jobs by their own trial limits with the runner as a
// guard), the Qt event loop as its pump, and Ctrl-C reaching the runner in every command. While a job runs, the
// session's traffic goes to standard error with --verbose, and a transfer's progress as a bar (on a terminal) or a
// line per frame.
class CliJobs {
public:
    CliJobs(CliOutput &output, bool verbose, int timeoutSeconds);
    ~CliJobs();
    CliJobs(const CliJobs &) = delete;
    CliJobs &operator=(const CliJobs &) = delete;

    // Each runs `request` on the session until its job has ended. After Ctrl-C nothing starts any more: the outcome
    // is then Stopped at once.
    IdentityOutcome run(IdentitySession &session, IdentityJob job, const std::function<void()> &request);
    FirmwareOutcome run(FirmwareSession &session, FirmwareJob job, const std::function<void()> &request);
    // Whether the bootloader answers on the session's open port (a beacon a stopped update left there).
    bool bootloaderAnswers(FirmwareSession &session);
    // The last transfer handed firmware to the beacon: after it failed, the beacon waits in its bootloader.
    bool transferBegun() const { return m_bytesShown > 0; }
    // --port auto: asks every port at once, with the event loop running.
    BeaconSearch findBeacon(const PortList &ports, PortFactory &factory);

    // Ctrl-C was pressed: the job that ran then has ended as Stopped.
    bool interrupted() const { return m_interrupted; }
    // The limit the runner had for the job that ended last, in whole seconds, for the message of a TimeLimit.
    int lastLimitSeconds() const { return m_lastLimitSeconds; }

private:
    void onInterrupt();
    void showProgress(const TransferProgress &progress);

    CliOutput &m_output;
    bool m_verbose;
    int m_timeoutSeconds;
    QtTimer m_limitTimer;
    JobRunner m_runner;
    QtEventPump m_pump;
    InterruptWatch m_interrupt;
    bool m_interrupted = false;
    int m_lastLimitSeconds = 0;

    // The transfer's rate counts from its first frame on.
    QElapsedTimer m_transferClock;
    qint64 m_rateBaseBytes = 0;
    qint64 m_bytesShown = 0;
};
