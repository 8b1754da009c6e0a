/*
 * Runs one session job at a time through the job runner and shows its traffic and progress
 * meanwhile. Each run sets the time limit, returns Stopped at once if Ctrl-C came earlier, listens
 * to the session's events and waits for the runner's outcome. An interrupt raises a flag that is
 * not lowered again and stops the runner, so it ends the present job and bars later ones. Firmware
 * events also feed the progress bar, whose clock and byte count start afresh with each transfer.
 */
#include "cli/cli_jobs.h"

#include "cli/cli_output.h"
#include "session/job_limits.h"
#include "session/update_image.h"

namespace {

QString humanBytes(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 KiB").arg(double(bytes) / 1024.0, 0, 'f', 1);
}

QString clockText(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Rounds up, so a limit is not reported shorter than it was: 1500 ms gives (1500 + 999) / 1000 =
// 2.
int wholeSeconds(std::chrono::milliseconds limit) {
    return int((limit.count() + 999) / 1000);
}

} // namespace

CliJobs::CliJobs(CliOutput &output, bool verbose, int timeoutSeconds)
    : m_output(output), m_verbose(verbose), m_timeoutSeconds(timeoutSeconds), m_runner(m_limitTimer),
      m_interrupt([this](int) { onInterrupt(); }) {}

CliJobs::~CliJobs() = default;

void CliJobs::onInterrupt() {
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
    // With the byte count of the last transfer, the first frames of a new one would fall under the
    // early return in showProgress and the bar would stand still.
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

BeaconSearch CliJobs::findBeacon(const PortList &ports, PortFactory &factory) {
    // The leading :: picks the free function; without it the name would mean this member.
    return ::findBeacon(ports, factory, m_pump);
}

void CliJobs::showProgress(const TransferProgress &progress) {
    // A frame handed over moves the bar; a block the beacon took alone (or a repeat) does not redraw it.
    if (progress.bytesSent <= m_bytesShown)
        return;
    m_bytesShown = progress.bytesSent;
    if (!m_transferClock.isValid()) {
        m_transferClock.start();
        m_rateBaseBytes = progress.bytesSent;
    }
    const double seconds = m_transferClock.elapsed() / 1000.0;
    // No rate in the first half second, where a tiny divisor would make it jump. Later, 1024 bytes
    // at the start and 5120 after 2 s give 4096 / 2 = 2048 B/s; with 5120 bytes to go, 2.5 s is
    // cut to "0:02".
    const double rate = seconds >= 0.5 ? (progress.bytesSent - m_rateBaseBytes) / seconds : 0.0;
    const qint64 total = qMax<qint64>(1, progress.totalBytes);
    const QString timeLeft =
        rate > 0 ? clockText(qint64((progress.totalBytes - progress.bytesSent) / rate)) : QStringLiteral("-:--");
    const int frames = UpdateImage::framesOf(progress.totalBytes);
    // The frame on its way: one more than the beacon has taken. A block sent again is still the same block.
    const int current = qMin(progress.blocksAccepted + 1, frames);
    const QString numbers =
        QStringLiteral("block %1/%2  %3 of %4  %5/s  %6 left")
            .arg(current)
            .arg(frames)
            .arg(humanBytes(progress.bytesSent), humanBytes(progress.totalBytes), humanBytes(qint64(rate)), timeLeft);
    constexpr int kWidth = 30;
    // Sent bytes are capped at the total, so the dotted rest cannot get a negative length; 5120 of
    // 10240 bytes fill 30 * 5120 / 10240 = 15 places.
    const int filled = int(kWidth * qMin<qint64>(progress.bytesSent, total) / total);
    m_output.progress(QString(filled, QLatin1Char('#')) + QString(kWidth - filled, QLatin1Char('.')), numbers);
}
