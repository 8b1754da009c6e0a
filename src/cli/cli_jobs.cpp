/*
 * Runs session jobs through one shared JobRunner and turns their events into terminal output. Each
 * run sets the runner's time limit, checks for an earlier interrupt, subscribes to the session's
 * events and then waits in the runner until an outcome comes back. The interrupt handler stops
 * that same runner and leaves a flag that makes later jobs end before their request is called.
 * Progress events of a firmware job feed showProgress, whose byte count also answers
 * transferBegun().
 */
#include "cli/cli_jobs.h"

#include "cli/cli_output.h"
#include "session/bootloader_look.h"
#include "session/job_limits.h"
#include "session/update_image.h"

namespace {

// Rounds up, so a message does not name less time than the job had: 1500 ms gives 2, and 2000 ms
// gives 2 as well.
int wholeSeconds(std::chrono::milliseconds limit) {
    return int((limit.count() + 999) / 1000);
}

} // namespace

CliJobs::CliJobs(CliOutput &output, bool verbose, int timeoutSeconds)
    : m_output(output), m_verbose(verbose), m_timeoutSeconds(timeoutSeconds), m_runner(m_limitTimer),
      m_interrupt([this](int) { onInterrupt(); }) {}

CliJobs::~CliJobs() = default;

void CliJobs::onInterrupt() {
    // Nothing here clears the flag, so one Ctrl-C also ends the jobs a command would start after
    // this one.
    m_interrupted = true;
    m_runner.stop();
}

IdentityOutcome CliJobs::run(IdentitySession &session, IdentityJob job, const std::function<void()> &request) {
    m_runner.setTimeLimit(job_limits::identityGuard(job));
    m_lastLimitSeconds = wholeSeconds(m_runner.timeLimit());
    if (m_interrupted) {
        IdentityOutcome stopped;
        stopped.job = job;
        stopped.result = IdentityOutcome::Result::Stopped;
        return stopped;
    }
    const auto traffic = session.events().subscribe([this](const IdentityEvent &event) {
        if (const auto *line = std::get_if<identity_event::TrafficLine>(&event); line && m_verbose)
            m_output.message(CliOutput::untrusted(line->text));
    });
    return m_runner.run(session, request, m_pump);
}

FirmwareOutcome CliJobs::run(FirmwareSession &session, FirmwareJob job, const std::function<void()> &request) {
    m_runner.setTimeLimit(job_limits::firmware(m_timeoutSeconds));
    m_lastLimitSeconds = m_timeoutSeconds;
    if (m_interrupted)
        return FirmwareOutcome{job, FirmwareOutcome::Result::Stopped};
    // Reset only after the interrupt check: a run stopped before its request leaves
    // transferBegun() telling of the transfer before it.
    m_transferClock.invalidate();
    m_bytesShown = 0;
    const auto traffic = session.events().subscribe([this](const FirmwareEvent &event) {
        if (const auto *line = std::get_if<firmware_event::TrafficLine>(&event); line && m_verbose)
            m_output.message(CliOutput::untrusted(QString(line->text).remove(QLatin1String("\r\n"))));
        else if (const auto *progressed = std::get_if<firmware_event::Progressed>(&event))
            showProgress(progressed->progress);
    });
    const FirmwareOutcome outcome = m_runner.run(session, request, m_pump);
    m_output.endProgressLine();
    return outcome;
}

bool CliJobs::bootloaderAnswers(FirmwareSession &session) {
    if (m_interrupted)
        return false;
    return bootloader_look::answers(session, m_runner, m_pump);
}

BeaconSearch CliJobs::findBeacon(const PortList &ports, PortFactory &factory) {
    return ::findBeacon(ports, factory, m_pump);
}

void CliJobs::showProgress(const TransferProgress &progress) {
    // A frame handed over moves the bar; a block the beacon took alone (or a repeat) does not redraw it.
    if (progress.bytesSent <= m_bytesShown)
        return;
    m_bytesShown = progress.bytesSent;
    // The first frame sets the base, so the wait before it does not lower the rate. With 1000
    // bytes at the start and 5000 of 9000 two seconds later, the rate is 2000 bytes per second and
    // 2 seconds are left.
    if (!m_transferClock.isValid()) {
        m_transferClock.start();
        m_rateBaseBytes = progress.bytesSent;
    }
    TransferShown shown;
    // A rate over less than half a second says little; until then the report has none, nor a time left.
    const double seconds = m_transferClock.elapsed() / 1000.0;
    if (seconds >= 0.5 && progress.bytesSent > m_rateBaseBytes) {
        shown.rate = (progress.bytesSent - m_rateBaseBytes) / seconds;
        shown.secondsLeft = qint64((progress.totalBytes - progress.bytesSent) / shown.rate);
    }
    shown.blocks = UpdateImage::framesOf(progress.totalBytes);
    // The frame on its way: one more than the beacon has taken. A block sent again is still the same block.
    shown.block = qMin(progress.blocksAccepted + 1, shown.blocks);
    shown.bytes = progress.bytesSent;
    shown.totalBytes = progress.totalBytes;
    m_output.progress(shown);
}
