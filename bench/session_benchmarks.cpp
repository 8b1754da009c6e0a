/*
 * Times Loads, Saves and two firmware transfers against one virtual beacon, with the real sessions
 * talking through a CountingSerialPort. One clock, started in measureSessions, stamps writes,
 * events and job ends alike, so they can be subtracted from each other. The scans share one open
 * session, which is closed and destroyed before the transfers open the same port path. Lower
 * bounds for the times come from the bytes counted on the way.
 */
#include "session_benchmarks.h"

#include "beacon_thread.h"
#include "counting_serial_port.h"

#include "platform/qt_clock.h"
#include "platform/qt_event_pump.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "session/job_runner.h"
#include "session/scan_types.h"
#include "sim/zeo_image.h"

#include <QElapsedTimer>

#include <optional>

namespace {

constexpr int kIdentities = 9;
// A job that has not ended by then has failed the benchmark.
constexpr std::chrono::milliseconds kWatchdog{60000};

ScanTiming timeScan(IdentitySession &session, CountingSerialPort &port, JobRunner &runner, EventPump &pump,
                    const QElapsedTimer &clock, const std::optional<IdentityEntries> &toSave) {
    const bool saving = toSave.has_value();
    // Without this, bytes from opening the port or from earlier runs would raise this run's floor.
    port.resetCounts();
    const qint64 start = clock.nsecsElapsed();
    const IdentityOutcome outcome = runner.run(
        session,
        [&] {
            if (saving)
                session.save(*toSave);
            else
                session.load();
        },
        pump);
    ScanTiming timing;
    timing.measuredMs = double(clock.nsecsElapsed() - start) / 1e6;
    timing.ok = outcome.succeeded();
    // The least time possible: the start delay, the fixed time of each of the nine items, and the
    // wire time of the bytes in both directions.
    timing.floorMs = scan_timing::kStartDelayMs + double(kIdentities * scan_timing::itemFloorMs(saving)) +
                     wireMs(port.bytesSent() + port.bytesReceived());
    // An identity write can still be on the line while the pause after it already runs. This floor
    // lets the two overlap fully by taking out the wire time of those writes.
    timing.overlapFloorMs = timing.floorMs - wireMs(port.identityWriteBytes());
    return timing;
}

TransferTiming timeTransfer(const QString &portPath, const QElapsedTimer &clock, int blocks,
                            FirmwareSession::Pacing pacing, QString *error) {
    TransferTiming timing;
    // A 32-byte start plus the blocks: 20 blocks give 31072 bytes.
    timing.payloadBytes = 32 + qint64(blocks) * 1552;
    const UpdateImage image(makeZeoFile(makeZeoPayload(timing.payloadBytes), QStringLiteral("9.9.9")));

    QtSerialPort serial;
    CountingSerialPort port(serial, clock);
    QtTimer timer(FirmwareSession::kInitialInterval);
    QtTimer limitTimer;
    QtClock sessionClock;
    QtEventPump pump;
    FirmwareSession session(port, timer, sessionClock);
    JobRunner runner(limitTimer);
    runner.setTimeLimit(kWatchdog);
    session.setPacing(pacing);
    if (!session.open(portPath, error))
        return timing;

    // An empty value means the line has not been seen, which the check after the run relies on.
    std::optional<qint64> restartingAt;
    std::optional<qint64> bootloadAt;
    QList<qint64> nextAt;
    // Subscribed before the job starts, so that no line is missed. The first Restarting ends the
    // measured time and later ones are ignored, each Next is kept, and a repeated bootload command
    // replaces the earlier time.
    const auto traffic = session.events().subscribe([&](const FirmwareEvent &event) {
        const auto *logged = std::get_if<firmware_event::TrafficLine>(&event);
        if (!logged)
            return;
        const QString &line = logged->text;
        if (line == QLatin1String("$PZEO,BOO,Restarting*75") && !restartingAt)
            restartingAt = clock.nsecsElapsed();
        else if (line == QLatin1String("$PZEO,BOO,Next*65"))
            nextAt.append(clock.nsecsElapsed());
        else if (line.startsWith(QLatin1String("-->$PZEO,BOO,ZEbootload")))
            bootloadAt = clock.nsecsElapsed();
    });
    const FirmwareOutcome outcome = runner.run(
        session, [&] { session.update(image); }, pump);
    session.close();

    const QList<CountingSerialPort::Write> &writes = port.writes();
    // Success of the job alone is not enough: the lines below read both optional times and the
    // first write, so all of them must exist.
    timing.ok = outcome.succeeded() && restartingAt && !writes.isEmpty() && bootloadAt;
    if (!timing.ok) {
        *error = QStringLiteral("the transfer did not finish with \"Restarting\"");
        return timing;
    }
    const qint64 firstWrite = writes.first().atNs;
    timing.bytesSent = port.bytesSent();
    // Runs from the handover of the first write to the arrival of the Restarting line, so the time
    // to open the port is not included.
    timing.wallMs = double(*restartingAt - firstWrite) / 1e6;
    timing.wireMs = wireMs(timing.bytesSent);
    timing.resetToBootloadMs = double(*bootloadAt - firstWrite) / 1e6;
    double gaps = 0;
    // Pairs each Next with the first write at or after it; writes are in time order, so that is
    // the nearest. A Next at 5.0 ms with writes at 3.0 and 7.5 ms adds 2.5 ms. A Next that no
    // write follows stays out of the mean.
    for (const qint64 next : nextAt) {
        for (const CountingSerialPort::Write &w : writes) {
            if (w.atNs >= next) {
                gaps += double(w.atNs - next) / 1e6;
                ++timing.nextReplies;
                break;
            }
        }
    }
    timing.meanNextToFrameMs = timing.nextReplies > 0 ? gaps / timing.nextReplies : 0;
    return timing;
}

} // namespace

SessionTimings measureSessions(int runs, int blocks) {
    SessionTimings result;
    BeaconSimOptions options;
    options.baud = kBenchLine.baudRate;
    // Declared before the ports and sessions, so it is destroyed after them and the
    // pseudo-terminal outlives its users.
    BeaconThread beacon(options);
    if (!beacon.start(&result.error))
        return result;

    QElapsedTimer clock;
    clock.start();
    {
        QtSerialPort serial;
        CountingSerialPort port(serial, clock);
        QtTimer timer(scan_timing::kReplyTimeoutMs);
        QtTimer limitTimer;
        QtClock sessionClock;
        QtEventPump pump;
        IdentitySession session(port, timer, sessionClock);
        JobRunner runner(limitTimer);
        runner.setTimeLimit(kWatchdog);
        if (!session.open(beacon.slavePath(), SerialSettings{}).succeeded()) {
            result.error = QStringLiteral("the port did not open");
            return result;
        }
        // Loads come before Saves, since the Saves take the ships' entries from what the session
        // shows.
        for (int run = 0; run < runs; ++run)
            result.loads.append(timeScan(session, port, runner, pump, clock, std::nullopt));
        // Run 3 saves 211234563; the remainder keeps the number at nine digits when there are more
        // than ten runs.
        for (int run = 0; run < runs; ++run) {
            // A different value each time, so that every Save really changes the beacon.
            const IdentityEntries entries{QStringLiteral("21123456%1").arg(run % 10), session.shown().ships};
            result.saves.append(timeScan(session, port, runner, pump, clock, entries));
        }
        session.close();
    }
    // The tick-paced transfer first, as the reference the reply-paced one is measured against.
    result.tickTransfer =
        timeTransfer(beacon.slavePath(), clock, blocks, FirmwareSession::Pacing::OnTick, &result.error);
    // If the reference failed, its error is kept and the second transfer is not tried.
    // result.transfer then stays at its defaults.
    if (result.error.isEmpty())
        result.transfer =
            timeTransfer(beacon.slavePath(), clock, blocks, FirmwareSession::Pacing::OnReply, &result.error);
    return result;
}
