#include "session_benchmarks.h"

#include "beacon_thread.h"
#include "counting_serial_port.h"

#include "session/firmware_session.h"
#include "session/identity_session.h"
#include "session/scan_types.h"
#include "platform/console_prompts.h"
#include "platform/qt_clock.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "sim/zeo_image.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>

namespace {

constexpr int kIdentities = 9;
constexpr int kWatchdogMs = 60000;

// Runs the event loop until `done` is called or the watchdog ends it; false on the watchdog.
bool runUntilDone(QEventLoop &loop) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    watchdog.start(kWatchdogMs);
    loop.exec();
    return !timedOut;
}

ScanTiming timeScan(MainLogic &logic, CountingSerialPort &port, QEventLoop &loop, const QElapsedTimer &clock,
                    bool saving, ConsolePrompts &prompts) {
    port.resetCounts();
    prompts.clear();
    const qint64 start = clock.nsecsElapsed();
    std::optional<IdentityOutcome> outcome;
    logic.setOutcomeHandler([&](const IdentityOutcome &ended) {
        outcome = ended;
        loop.quit();
    });
    if (saving)
        logic.save(IdentityEntries{logic.view().ownMmsi, logic.view().ships});
    else
        logic.load();
    const bool finished = outcome || runUntilDone(loop);
    logic.setOutcomeHandler({});
    ScanTiming timing;
    timing.measuredMs = double(clock.nsecsElapsed() - start) / 1e6;
    timing.ok = finished && outcome && outcome->result == IdentityOutcome::Result::Success;
    timing.floorMs = scan_timing::kStartDelayMs + double(kIdentities * scan_timing::itemFloorMs(saving)) +
                     wireMs(port.bytesSent() + port.bytesReceived());
    timing.overlapFloorMs = timing.floorMs - wireMs(port.identityWriteBytes());
    return timing;
}

TransferTiming timeTransfer(const QString &portPath, ConsolePrompts &prompts, const QElapsedTimer &clock, int blocks,
                            BootloaderLogic::Pacing pacing, QString *error) {
    TransferTiming timing;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.zeo"));
    timing.payloadBytes = 32 + qint64(blocks) * 1552;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(makeZeoFile(makeZeoPayload(timing.payloadBytes), QStringLiteral("9.9.9"))) < 0) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return timing;
    }
    file.close();

    QtSerialPort serial;
    CountingSerialPort port(serial, clock);
    QtTimer timer(1);
    QtClock logicClock;
    BootloaderLogic bootL(port, timer, prompts, logicClock);
    bootL.setPacing(pacing);
    bootL.apply(FirmwareHandOff{false, portPath, false, QString()});
    bootL.chooseUpdateFile(path);
    bootL.onShown();
    if (!serial.isOpen()) {
        *error = QStringLiteral("the firmware port did not open");
        return timing;
    }

    QEventLoop loop;
    std::optional<BootloaderOutcome> outcome;
    std::optional<qint64> restartingAt;
    std::optional<qint64> bootloadAt;
    QList<qint64> nextAt;
    bootL.setLogHandler([&](const QString &line) {
        if (line == QLatin1String("$PZEO,BOO,Restarting*75") && !restartingAt)
            restartingAt = clock.nsecsElapsed();
        else if (line == QLatin1String("$PZEO,BOO,Next*65"))
            nextAt.append(clock.nsecsElapsed());
        else if (line.startsWith(QLatin1String("-->$PZEO,BOO,ZEbootload")))
            bootloadAt = clock.nsecsElapsed();
    });
    bootL.setReportHandler([&](const BootloaderReport &report) {
        if (report.job == BootloaderJob::Update) {
            outcome = report.outcome;
            loop.quit();
        }
    });
    bootL.startUpdate();
    if (!outcome)
        runUntilDone(loop);
    bootL.setLogHandler({});
    bootL.setReportHandler({});
    bootL.onClosed();

    const QList<CountingSerialPort::Write> &writes = port.writes();
    timing.ok = outcome == BootloaderOutcome::Confirmed && restartingAt && !writes.isEmpty() && bootloadAt;
    if (!timing.ok) {
        *error = QStringLiteral("the transfer did not finish with \"Restarting\"");
        return timing;
    }
    const qint64 firstWrite = writes.first().atNs;
    timing.bytesSent = port.bytesSent();
    timing.wallMs = double(*restartingAt - firstWrite) / 1e6;
    timing.wireMs = wireMs(timing.bytesSent);
    timing.resetToBootloadMs = double(*bootloadAt - firstWrite) / 1e6;
    double gaps = 0;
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
    BeaconThread beacon(options);
    if (!beacon.start(&result.error))
        return result;

    QElapsedTimer clock;
    clock.start();
    ConsolePrompts prompts;
    prompts.setQuiet(true);
    QEventLoop loop;
    {
        QtSerialPort serial;
        CountingSerialPort port(serial, clock);
        port.setPortName(beacon.slavePath());
        QtTimer timer(1000);
        QtClock logicClock;
        MainLogic logic(port, timer, prompts, logicClock);
        logic.windowShown();
        logic.openPort(port.portName(), port.settings());
        if (!serial.isOpen()) {
            result.error = QStringLiteral("the port did not open");
            return result;
        }
        for (int run = 0; run < runs; ++run)
            result.loads.append(timeScan(logic, port, loop, clock, false, prompts));
        for (int run = 0; run < runs; ++run) {
            // A different value each time, so that every Save really changes the beacon.
            logic.setOwnMmsiText(QStringLiteral("21123456%1").arg(run % 10));
            result.saves.append(timeScan(logic, port, loop, clock, true, prompts));
        }
        logic.closePort();
    }
    // The tick-paced transfer first, as the reference the reply-paced one is measured against.
    result.tickTransfer =
        timeTransfer(beacon.slavePath(), prompts, clock, blocks, BootloaderLogic::Pacing::OnTick, &result.error);
    if (result.error.isEmpty())
        result.transfer =
            timeTransfer(beacon.slavePath(), prompts, clock, blocks, BootloaderLogic::Pacing::OnReply, &result.error);
    return result;
}
