// orvane-bench: prints one table of the project's benchmarks (codec throughput, Load and Save against their timer
// floors, firmware transfer efficiency) with the date and the machine.

#include "batch_benchmarks.h"
#include "codec_benchmarks.h"
#include "session_benchmarks.h"
#include "station_benchmarks.h"

#include "platform/service_password.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {

// Takes the first "model name" line, since the file repeats it for each core, and keeps what
// follows the first colon. Some architectures have no such line; the fallback text covers them.
QString cpuModel() {
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuinfo.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("unknown CPU");
    // A /proc file reports no size, so it is read whole rather than line by line up to atEnd().
    const QList<QByteArray> lines = cpuinfo.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("model name"))
            return QString::fromLatin1(line).section(QLatin1Char(':'), 1).trimmed();
    }
    return QStringLiteral("unknown CPU");
}

// Sorts its own copy, so the caller's list keeps its order. Five runs give the third fastest, an
// even count the upper of the two middle ones. An empty list gives a default ScanTiming with `ok`
// false, which the table shows as failed.
ScanTiming median(QList<ScanTiming> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const ScanTiming &a, const ScanTiming &b) { return a.measuredMs < b.measuredMs; });
    return runs.isEmpty() ? ScanTiming{} : runs.at(runs.size() / 2);
}

// Fixed notation, so that large and small values do not turn into exponents in the table.
QString number(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

} // namespace

// Runs the benchmarks one after the other, collects their rows and prints the table at the end.
// The same executable also serves as the child of the batch benchmark, so the two child options
// are handled before anything is measured. The exit code is 0 when everything could be measured,
// even if targets were missed.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // value(1) is an empty string when there is no argument, so a plain start falls through to the
    // benchmarks. mid(2) drops the program's name and the option itself.
    if (app.arguments().value(1) == QLatin1String("--batch-child"))
        return runBatchChild(app.arguments().mid(2));
    if (app.arguments().value(1) == QLatin1String("--password-child"))
        return runPasswordChild(app.arguments().value(2));
    // Shortens the codec loops, takes one Load and Save instead of five and measures 100 claims
    // instead of 500. The transfers, batches and stations keep their size.
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    // Only the rows of many stations on one log.
    const bool onlyStations = app.arguments().contains(QStringLiteral("--stations"));
    const double seconds = quick ? 0.1 : 0.5;
    const int runs = quick ? 1 : 5;
    constexpr int kBlocks = 20;

    // Rows are held back until print(), so messages on stderr during the run do not fall between
    // the lines of the table.
    QStringList rows;
    // Targets that are missed are marked in the table; only a run that could not be measured fails the program.
    bool measured = true;
    // One arg() call fills all five cells at once; in a chain of calls, a percent sign with a
    // digit inside one cell could be taken for a placeholder by the next.
    const auto row = [&rows](const QString &what, const QString &value, const QString &reference, const QString &ratio,
                             const QString &target) {
        rows.append(QStringLiteral("| %1 | %2 | %3 | %4 | %5 |").arg(what, value, reference, ratio, target));
    };

    // A factory's floor: many stations of 32 ports on one shared log, each beacon as in the batch row above.
    const auto stationRows = [&] {
        constexpr int kStationPorts = 32;
        constexpr qint64 kStationPayload = 32 + 5 * 1552;
        constexpr int kStations = 16;
        const StationsTiming floor = measureStations(kStations, kStationPorts, kStationPayload);
        if (!floor.error.isEmpty())
            std::fprintf(stderr, "orvane-bench: stations: %s\n", qPrintable(floor.error));
        measured = measured && floor.ok;
        // Beacons per hour from milliseconds: 512 beacons in 60000 ms are 30720 per hour. A wall
        // time of 0, as after a failure, gives 0 instead of a division by zero.
        const double perHour = floor.wallMs > 0 ? floor.done * 3600000.0 / floor.wallMs : 0;
        // The rate if every port were as fast as one port alone. With all beacons done, the ratio
        // of the two rates comes down to onePortMs / wallMs: 54000 ms alone and 60000 ms together
        // give 0.900.
        const double ideal = floor.onePortMs > 0 ? kStations * kStationPorts * 3600000.0 / floor.onePortMs : 0;
        row(QStringLiteral("%1 stations x %2 ports on one PostgreSQL log (fsync on), in-process beacons at 19200 Bd, "
                           "overlapping plans: beacons per hour / %1 x %2 x one port's rate")
                .arg(kStations)
                .arg(kStationPorts),
            floor.ok ? QStringLiteral("%1 / %2 (%3 beacons in %4 s; one alone %5 s)")
                           .arg(number(perHour, 0), number(ideal, 0))
                           .arg(floor.done)
                           .arg(number(floor.wallMs / 1000, 2), number(floor.onePortMs / 1000, 2))
                     : QStringLiteral("**failed**"),
            QStringLiteral("-"), number(ideal > 0 ? perHour / ideal : 0, 3),
            QStringLiteral(">= 0.90") +
                (floor.ok && perHour >= 0.9 * ideal ? QString() : QStringLiteral(" **missed**")));
        // Relies on the list being sorted, which measureStations does. With 512 entries the median
        // is index 256 and the 99th percentile index 506; the cap keeps a `p` of 1 inside the
        // list. The division turns nanoseconds into milliseconds.
        const auto percentile = [&floor](double p) {
            const auto &ns = floor.logNsPerBeacon;
            return ns.isEmpty() ? 0.0 : double(ns.at(std::min(ns.size() - 1, qsizetype(p * double(ns.size()))))) / 1e6;
        };
        row(QStringLiteral("  the log per beacon: its claim and the end of its attempt (a signed row each, each in a "
                           "transaction of its own): median / 99th percentile"),
            floor.ok ? QStringLiteral("%1 ms / %2 ms").arg(number(percentile(0.5), 2), number(percentile(0.99), 2))
                     : QStringLiteral("**failed**"),
            QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));
        row(QStringLiteral("  claim conflicts (rows passed over: held or done by another station) / identities in two "
                           "beacons"),
            floor.ok ? QStringLiteral("%1 / %2").arg(floor.conflicts).arg(floor.inTwoBeacons)
                     : QStringLiteral("**failed**"),
            QStringLiteral("-"), QStringLiteral("-"),
            QStringLiteral("0 in two beacons") +
                (floor.ok && floor.inTwoBeacons == 0 ? QString() : QStringLiteral(" **missed**")));
        row(QStringLiteral("  peak memory of the process with the %1 stations (ru_maxrss)").arg(kStations),
            floor.ok ? QStringLiteral("%1 MiB").arg(number(floor.peakKiB / 1024.0, 1)) : QStringLiteral("**failed**"),
            QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));
    };
    // Has to come last: it prints the rows collected so far, and its result is the program's exit
    // code.
    const auto print = [&] {
        QTextStream out(stdout);
        out << "Date: " << QDateTime::currentDateTimeUtc().toString(Qt::ISODate) << "  Machine: " << cpuModel() << ", "
            << QThread::idealThreadCount() << " cores (nproc)\n\n";
        out << "| benchmark | measured | reference or floor | ratio | target |\n";
        out << "|---|---|---|---|---|\n";
        for (const QString &line : rows)
            out << line << '\n';
        out.flush();
        return measured ? 0 : 1;
    };
    // Leaves out every other benchmark, so this table holds the station rows alone.
    if (onlyStations) {
        stationRows();
        return print();
    }

    for (const qsizetype size : {qsizetype(1024), qsizetype(1024 * 1024)}) {
        const CrcThroughput crc = measureCrc(size, seconds);
        const QString label = size < 1024 * 1024 ? QStringLiteral("1 KiB") : QStringLiteral("1 MiB");
        // The ratio is the project's speed over zlib's, so a value above 1 means faster than zlib.
        row(QStringLiteral("CRC-32 preset 8, %1 buffer").arg(label), number(crc.ownMBps, 0) + QStringLiteral(" MB/s"),
            QStringLiteral("zlib crc32 ") + number(crc.zlibMBps, 0) + QStringLiteral(" MB/s"),
            number(crc.ownMBps / crc.zlibMBps, 2),
            crc.sameValue ? QStringLiteral("same value as zlib") : QStringLiteral("**differs from zlib**"));
        // The speed has no target here, but a value that differs from zlib's makes the program
        // fail.
        measured = measured && crc.sameValue;
    }
    const double split = measureSplit(seconds);
    row(QStringLiteral("nmea::split, typical replies"), number(split / 1e6, 2) + QStringLiteral(" M sentences/s"),
        QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));

    // An error is reported and the run goes on; the rows of the sessions that failed then say so
    // in the table.
    const SessionTimings sessions = measureSessions(runs, kBlocks);
    if (!sessions.error.isEmpty())
        std::fprintf(stderr, "orvane-bench: %s\n", qPrintable(sessions.error));
    const auto scanRow = [&](const QString &what, const QList<ScanTiming> &timings) {
        const ScanTiming m = median(timings);
        // Measured time over the timer floor: 2150 ms against a floor of 2000 ms is 1.075 and
        // within the target.
        const double ratio = m.floorMs > 0 ? m.measuredMs / m.floorMs : 0;
        // `m.ok` is needed here because a failed scan may have a ratio of 0, which would pass the
        // comparison.
        const bool met = m.ok && ratio <= 1.10;
        measured = measured && m.ok;
        QString floor = QStringLiteral("floor ") + number(m.floorMs, 0) + QStringLiteral(" ms");
        QString ratios = number(ratio, 3);
        // The second floor appears only when it is lower. A scan without identity writes has
        // nothing to subtract and shows one floor and one ratio.
        if (m.overlapFloorMs < m.floorMs) {
            floor += QStringLiteral(" (%1 ms with each write on the line during its pause)")
                         .arg(number(m.overlapFloorMs, 0));
            ratios += QStringLiteral(" (%1)").arg(number(m.measuredMs / m.overlapFloorMs, 3));
        }
        row(what + QStringLiteral(" (median of %1)").arg(timings.size()),
            m.ok ? number(m.measuredMs, 0) + QStringLiteral(" ms") : QStringLiteral("**failed**"), floor, ratios,
            QStringLiteral("<= 1.10") + (met ? QString() : QStringLiteral(" **missed**")));
    };
    scanRow(QStringLiteral("Load, 9 identities at 19200 Bd"), sessions.loads);
    scanRow(QStringLiteral("Save with read-back, 9 identities at 19200 Bd"), sessions.saves);

    // The transfer's efficiency counts from the bootload command on: the 800 ms between the reset and the bootload
    // command are the beacon's restart, a fixed pause of the protocol, and are shown beside it.
    const auto efficiency = [](const TransferTiming &t) {
        // With 20000 ms in all, 800 ms of restart and 18500 ms on the wire, this gives 18500 /
        // 19200 = 0.964, while withPause below gives 18500 / 20000 = 0.925.
        const double busy = t.wallMs - t.resetToBootloadMs;
        return busy > 0 ? t.wireMs / busy : 0;
    };
    const auto withPause = [](const TransferTiming &t) { return t.wallMs > 0 ? t.wireMs / t.wallMs : 0; };
    // The target comes in as finished text, because the tick-paced transfer is only a reference
    // and has none. Both transfers still have to succeed for exit code 0.
    const auto transferRow = [&](const QString &pacing, const TransferTiming &t, const QString &target) {
        measured = measured && t.ok;
        row(QStringLiteral("Firmware transfer, 32 + %1 x 1552 B at 19200 Bd, %2").arg(kBlocks).arg(pacing),
            t.ok ? QStringLiteral("%1 s first byte to Restarting, %2 s from the bootload command")
                       .arg(number(t.wallMs / 1000, 2), number((t.wallMs - t.resetToBootloadMs) / 1000, 2))
                 : QStringLiteral("**failed**"),
            QStringLiteral("wire time of %1 B sent: %2 s").arg(t.bytesSent).arg(number(t.wireMs / 1000, 2)),
            QStringLiteral("%1 (%2 with the restart pause)").arg(number(efficiency(t), 3), number(withPause(t), 3)),
            target);
    };
    const TransferTiming &t = sessions.transfer;
    const TransferTiming &tick = sessions.tickTransfer;
    const bool transferMet = t.ok && efficiency(t) >= 0.95;
    transferRow(QStringLiteral("next frame on the 100 ms tick (reference)"), tick, QStringLiteral("-"));
    transferRow(QStringLiteral("next frame on the beacon's reply"), t,
                QStringLiteral(">= 0.95") + (transferMet ? QString() : QStringLiteral(" **missed**")));
    // Shows the two waits that pacing can be judged by: the restart pause, and the mean gap
    // between a "Next" reply and the frame that answers it.
    const auto idle = [](const TransferTiming &timing) {
        return QStringLiteral("reset to bootload %1 ms; Next to next frame %2 ms mean over %3")
            .arg(number(timing.resetToBootloadMs, 0), number(timing.meanNextToFrameMs, 1))
            .arg(timing.nextReplies);
    };
    row(QStringLiteral("  where the idle time goes"), QStringLiteral("tick: %1. reply: %2").arg(idle(tick), idle(t)),
        QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));

    // A smaller image than the transfer row's keeps the two batches within a minute; the update is still the
    // longest step of each beacon. 32 ports: a station PC with many fixtures.
    constexpr int kBatchPorts = 32;
    constexpr qint64 kBatchPayload = 32 + 5 * 1552;
    // Starts batch processes and virtual beacons of its own and blocks until the last of them has
    // ended.
    const BatchTiming batch = measureBatchScaling(kBatchPorts, kBatchPayload);
    if (!batch.error.isEmpty())
        std::fprintf(stderr, "orvane-bench: batch: %s\n", qPrintable(batch.error));
    measured = measured && batch.ok;
    // Ports that do not hold each other up would give 1. If one beacon takes 20 s and 32 beacons
    // together take 21.5 s, the result is 1.075; the target allows a tenth more than one beacon's
    // time.
    const double scaling = batch.oneMs > 0 ? batch.manyMs / batch.oneMs : 0;
    row(QStringLiteral("Batch: %1 beacons on %1 ports / 1 beacon on 1 port, update of 32 + 5 x 1552 B, record, "
                       "identities, at 19200 Bd")
            .arg(kBatchPorts),
        batch.ok ? QStringLiteral("%1 s / %2 s").arg(number(batch.manyMs / 1000, 2), number(batch.oneMs / 1000, 2))
                 : QStringLiteral("**failed**"),
        QStringLiteral("-"), number(scaling, 3),
        QStringLiteral("<= 1.10") + (batch.ok && scaling <= 1.10 ? QString() : QStringLiteral(" **missed**")));
    // In KiB like peakKiB, so the two compare directly. Only the batch without the password check
    // is held to it; the row after it has no target, as it includes the memory of the hash.
    constexpr long kMemoryTargetKiB = 64 * 1024;
    row(QStringLiteral("  peak memory of the batch on %1 ports alone (ru_maxrss)").arg(kBatchPorts),
        batch.ok ? QStringLiteral("%1 MiB").arg(number(batch.peakKiB / 1024.0, 1)) : QStringLiteral("**failed**"),
        QStringLiteral("-"), QStringLiteral("-"),
        QStringLiteral("< 64 MiB") +
            (batch.ok && batch.peakKiB < kMemoryTargetKiB ? QString() : QStringLiteral(" **missed**")));

    // Shifting by 20 bits turns the bytes of the hash's memory cost into MiB for the label.
    row(QStringLiteral("  peak memory of the operator's process: the same batch behind the service password's check "
                       "(Argon2id, %1 MiB), as orvane-cli batch runs it (ru_maxrss)")
            .arg(ServicePassword::kHashCost.memoryBytes >> 20),
        batch.ok ? QStringLiteral("%1 MiB").arg(number(batch.peakWithPasswordKiB / 1024.0, 1))
                 : QStringLiteral("**failed**"),
        QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));

    const ClaimCost claims = measureClaimCost(quick ? 100 : 500);
    if (!claims.error.isEmpty())
        std::fprintf(stderr, "orvane-bench: claims: %s\n", qPrintable(claims.error));
    measured = measured && claims.ok;
    row(QStringLiteral("Production log on SQLite per beacon: end of its attempt and claim of the next row, two "
                       "signed rows in one transaction, synchronous=FULL (mean of %1)")
            .arg(claims.beacons),
        claims.ok ? number(claims.msPerBeacon, 2) + QStringLiteral(" ms") : QStringLiteral("**failed**"),
        QStringLiteral("-"), QStringLiteral("-"),
        QStringLiteral("< 5 ms") + (claims.ok && claims.msPerBeacon < 5 ? QString() : QStringLiteral(" **missed**")));
    // From milliseconds to microseconds: 0.05 ms is shown as 50.0 us. A step of the row above
    // signs two rows, so it contains this cost twice.
    row(QStringLiteral("  of which the Ed25519 signature of one row"),
        claims.ok ? number(claims.signMsPerRow * 1000, 1) + QStringLiteral(" us") : QStringLiteral("**failed**"),
        QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"));

    stationRows();
    return print();
}
