/*
 * Measures many stations working through one lot of beacons on a shared PostgreSQL log, all within
 * this process. Each station is a thread with its own log connection, key and batch runner, and
 * its ports lead to in-process beacons held by a common Floor. One beacon is first run alone for
 * the reference rate, then all stations start together with overlapping plans, so that they
 * compete for rows. Once the threads have ended, the identities found in the beacons are compared
 * with the log; a beacon count or an identity that does not fit makes the measurement fail.
 */
#include "station_benchmarks.h"

#include "update_file.h"

#include "platform/in_process_port.h"
#include "sim/in_process_beacon.h"
#include "station/batch_firmware.h"
#include "station/batch_runner.h"
#include "station/production_log.h"
#include "station/session_beacon_preparer.h"
#include "station/station_key.h"
#include "support/local_postgres.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kBenchBaudRate = 19200;

struct Lot {
    QList<PlanRow> rows;
};

// The lot: one row per beacon of every station.
Lot makeLot(int beacons) {
    Lot lot;
    for (int i = 0; i < beacons; ++i) {
        PlanRow row;
        row.serial = QStringLiteral("28%1").arg(i, 7, 10, QLatin1Char('0'));
        row.model = QStringLiteral("4711");
        row.hwRevision = 3;
        row.ownMmsi = QStringLiteral("9728%1").arg(i, 5, 10, QLatin1Char('0'));
        row.date = QStringLiteral("150326");
        lot.rows.append(row);
    }
    return lot;
}

// A station's plan: the whole lot, from row `first` on and round to the row before it.
QList<PlanRow> planFrom(const Lot &lot, int first) {
    QList<PlanRow> plan;
    for (qsizetype k = 0; k < lot.rows.size(); ++k) {
        PlanRow row = lot.rows.at((first + k) % lot.rows.size());
        row.line = int(k) + 2;
        plan.append(row);
    }
    return plan;
}

// The upper fields are set before the thread starts and the lower ones are read after it has been
// waited for, so no lock is needed.
struct Station {
    QString name;
    QStringList ports;
    // Goes by position with `ports`: the copy at index i belongs to the port at index i.
    QStringList firmwareCopies;
    QList<PlanRow> plan;
    QString journal;
    // Filled by its thread.
    BatchSummary summary;
    QString error;
    QList<ProductionLog::WriteCost> costs;
};

// Opens a log of its own, so stations meet only in the database. If that fails, `error` is set and
// the summary stays at its defaults.
void runStation(Station &station, const QString &address, const BatchFirmware &firmware) {
    ProductionLog log(station.name, StationKey::generate());
    if (!log.open(address)) {
        station.error = log.errorString();
        return;
    }
    // Set before the batch runs, so the costs of its first claims are recorded too.
    log.setWriteCostObserver([&station](const ProductionLog::WriteCost &cost) { station.costs.append(cost); });
    PreparerSettings settings;
    settings.firmwareVersion = firmware.version();
    const QStringList ports = station.ports;
    const QStringList copies = station.firmwareCopies;
    // Captures copies of the lists, so it does not depend on the station's fields. It looks up the
    // port's position to find its firmware file, which requires a copy for each port.
    const auto factory = [settings, ports, copies](const QString &port) {
        PreparerSettings own = settings;
        own.firmwarePath = copies.at(ports.indexOf(port));
        return std::unique_ptr<BeaconPreparer>(std::make_unique<SessionBeaconPreparer>(port, own));
    };
    RunnerSettings runner;
    runner.once = true;
    runner.canUpdate = true;
    runner.firmwareSha256 = firmware.sha256();
    // The plan exists only in memory, so there is no file to hash; the hash of the station's name
    // gives each station a value of its own.
    runner.planSha256 =
        QString::fromLatin1(QCryptographicHash::hash(station.name.toUtf8(), QCryptographicHash::Sha256).toHex());
    runner.journalPath = station.journal;
    runner.runId = station.name;
    BatchRunner batch(log, station.ports, factory, runner);
    station.summary = batch.run(station.plan);
}

// The served ports call into the beacons through plain pointers. Members are destroyed in reverse
// order, so the ports go before the beacons they use.
struct Floor {
    std::vector<std::unique_ptr<InProcessBeacon>> beacons;
    std::vector<std::unique_ptr<InProcessPort>> served;
};

// `count` fresh beacons, each with identities of its own, served under `prefix`1, `prefix`2, ...
QStringList connectBeacons(Floor &floor, const QString &prefix, int count) {
    QStringList names;
    for (int i = 1; i <= count; ++i) {
        // Counts over all calls on this floor, not within one, so no two beacons start with the
        // same identities. The first one gets MMSI 211900000 and serial 250000000, the next
        // 211900001 and 250000001.
        const int n = int(floor.beacons.size());
        BeaconSimOptions options;
        options.baud = kBenchBaudRate;
        options.ownMmsi = QStringLiteral("2119%1").arg(n, 5, 10, QLatin1Char('0'));
        options.device[5] = QStringLiteral("SNR:25%1").arg(n, 7, 10, QLatin1Char('0'));
        floor.beacons.push_back(std::make_unique<InProcessBeacon>(options));
        // Stays valid while the vector grows, because the beacon itself is on the heap and only
        // its owner moves.
        InProcessBeacon *beacon = floor.beacons.back().get();
        names.append(prefix + QString::number(i));
        floor.served.push_back(
            std::make_unique<InProcessPort>(names.last(), [beacon] { return beacon->createPort(); }));
    }
    return names;
}

// Runs the stations at once, each in a thread of its own; the wall time from the first start to the last end.
double runStations(std::vector<Station> &stations, const QString &address, const BatchFirmware &firmware) {
    std::vector<std::unique_ptr<QThread>> threads;
    QElapsedTimer clock;
    clock.start();
    for (Station &station : stations) {
        threads.push_back(std::unique_ptr<QThread>(
            QThread::create([&station, &address, &firmware] { runStation(station, address, firmware); })));
        threads.back()->start();
    }
    for (auto &thread : threads)
        thread->wait();
    return double(clock.nsecsElapsed()) / 1e6;
}

// The serial is the nine characters after the record's first byte, so a record needs at least ten
// bytes. A shorter one gives an empty string, which the caller skips.
QString recordSerial(const QByteArray &record) {
    return record.size() >= 10 ? QString::fromLatin1(record.mid(1, 9)) : QString();
}

} // namespace

// Sets up the server and the update file, runs one beacon alone, then all stations, and last
// checks the beacons against the log. Any step that fails returns early with `error` set and `ok`
// false.
StationsTiming measureStations(int stationCount, int portCount, qint64 payloadBytes) {
    StationsTiming timing;
    timing.stations = stationCount;
    timing.ports = portCount;
    QTemporaryDir folder;
    LocalPostgres server;
    server.setDurable(true);
    timing.durable = true;
    if (server.start() != LocalPostgres::State::Running) {
        timing.error = QStringLiteral("no PostgreSQL server: %1").arg(server.problem());
        return timing;
    }
    QString error;
    if (!server.resetDatabase(&error)) {
        timing.error = error;
        return timing;
    }
    const QString address = server.address(LocalPostgres::database());
    const QString zeo = folder.filePath(QStringLiteral("firmware.zeo"));
    if (!makeUpdateFile(zeo, payloadBytes)) {
        timing.error = QStringLiteral("cannot make the update file");
        return timing;
    }
    const auto firmware = BatchFirmware::read(zeo, folder.path(), &error);
    if (!firmware) {
        timing.error = error;
        return timing;
    }
    // `base` keeps the copy numbers apart: the lone beacon uses 0, and with 32 ports the first
    // station uses 1 to 32 and the second 33 to 64.
    const auto copiesFor = [&](int count, int base) {
        QStringList copies;
        for (int i = 0; i < count; ++i)
            if (const auto copy = firmware->copyFor(base + i, &error))
                copies.append(*copy);
        return copies;
    };

    Floor floor;
    const int beacons = stationCount * portCount;
    const Lot lot = makeLot(beacons);

    // One beacon on a station of one port, alone: the rate every port would reach if nothing were shared.
    {
        std::vector<Station> alone(1);
        alone[0].name = QStringLiteral("alone");
        alone[0].ports = connectBeacons(floor, QStringLiteral("alone-port"), 1);
        alone[0].firmwareCopies = copiesFor(1, 0);
        // The lone beacon gets a serial and an MMSI outside the lot's number ranges. It shares the
        // log with the stations, and a row of the lot done here would be missing from their count.
        PlanRow row = lot.rows.first();
        row.line = 2;
        row.serial = QStringLiteral("290000000");
        row.ownMmsi = QStringLiteral("972900000");
        alone[0].plan = {row};
        alone[0].journal = folder.filePath(QStringLiteral("journal-alone"));
        timing.onePortMs = runStations(alone, address, *firmware);
        if (!alone[0].error.isEmpty() || alone[0].summary.done != 1) {
            timing.error = QStringLiteral("one beacon alone: %1")
                               .arg(alone[0].error.isEmpty() ? QStringLiteral("not done") : alone[0].error);
            return timing;
        }
    }

    // Sized once, before any thread takes a reference to an element.
    std::vector<Station> stations(static_cast<std::size_t>(stationCount));
    for (int s = 0; s < stationCount; ++s) {
        Station &station = stations[std::size_t(s)];
        station.name = QStringLiteral("line-%1").arg(s + 1, 2, 10, QLatin1Char('0'));
        station.ports = connectBeacons(floor, station.name + QStringLiteral("-port"), portCount);
        station.firmwareCopies = copiesFor(portCount, 1 + s * portCount);
        // Each station starts half a station's rows after the one before: neighbours want the same rows.
        station.plan = planFrom(lot, s * portCount / 2);
        station.journal = folder.filePath(QStringLiteral("journal-%1").arg(s));
    }
    timing.wallMs = runStations(stations, address, *firmware);

    QHash<QString, int> perPortNs;
    for (const Station &station : stations) {
        if (!station.error.isEmpty()) {
            timing.error = QStringLiteral("%1: %2").arg(station.name, station.error);
            return timing;
        }
        timing.done += station.summary.done;
        // Adds up all log writes of a port, its claim and the end of its attempt: 2 ms and 3 ms
        // give one entry of 5 ms.
        QHash<QString, qint64> byPort;
        for (const ProductionLog::WriteCost &cost : station.costs) {
            byPort[cost.port] += cost.ns;
            timing.conflicts += cost.passedOver;
        }
        for (auto it = byPort.cbegin(); it != byPort.cend(); ++it)
            timing.logNsPerBeacon.append(it.value());
    }
    // The percentiles in the table are picked by index and need this order.
    std::sort(timing.logNsPerBeacon.begin(), timing.logNsPerBeacon.end());

    // What the beacons hold against what the log says was done.
    ProductionLog reader(QStringLiteral("reader"), StationKey::generate());
    // Opened after all stations have ended, so the log no longer changes while it is compared.
    if (!reader.open(address)) {
        timing.error = reader.errorString();
        return timing;
    }
    const auto done = reader.doneSerials();
    if (!done) {
        timing.error = reader.errorString();
        return timing;
    }
    // Counts how many beacons hold each identity. The prefixes keep a serial and an MMSI with the
    // same digits from being counted as one.
    QHash<QString, int> owners;
    // Starts at 1 because beacon 0 is the one that ran alone and is not part of the lot.
    for (std::size_t i = 1; i < floor.beacons.size(); ++i) {
        const BeaconBehaviour &beacon = floor.beacons[i]->behaviour();
        const QString serial = recordSerial(beacon.record());
        if (serial.isEmpty())
            continue;
        ++owners[QStringLiteral("serial ") + serial];
        ++owners[QStringLiteral("own ") + beacon.ownMmsi()];
        // A serial missing from the log gives an empty value here, so a beacon that holds an MMSI
        // is then counted as not as logged.
        if (done->value(serial) != beacon.ownMmsi())
            ++timing.notAsLogged;
    }
    // Counts identities, not beacons: a serial found in three beacons adds 1.
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        timing.inTwoBeacons += it.value() > 1 ? 1 : 0;
    struct rusage usage = {};
    // The peak since the process started, with the in-process beacons and any earlier benchmarks
    // included. RUSAGE_SELF leaves out child processes.
    getrusage(RUSAGE_SELF, &usage);
    timing.peakKiB = usage.ru_maxrss;
    // Conflicts do not count against the result, as overlapping plans are meant to cause them. The
    // times are filled in by now, even when this is false.
    timing.ok = timing.done == beacons && timing.inTwoBeacons == 0 && timing.notAsLogged == 0;
    if (!timing.ok)
        timing.error = QStringLiteral("%1 of %2 beacons done, %3 identities in two beacons, %4 not as logged")
                           .arg(timing.done)
                           .arg(beacons)
                           .arg(timing.inTwoBeacons)
                           .arg(timing.notAsLogged);
    return timing;
}
