/*
 * Times production batches in child processes of this same program, and the log's claims in the
 * calling process. A scaling run makes an update file, starts virtual beacons, writes a plan with
 * one row per port and starts the program again with --batch-child; that child parses its options,
 * opens the station and runs the batch. The parent takes the exit code, the wall time and the peak
 * memory from it. The batch behind the password check needs a settings file first, which a
 * --password-child process writes with the same constant password that the batch child then
 * verifies.
 */
#include "batch_benchmarks.h"

#include "update_file.h"

#include "platform/service_password.h"
#include "station/batch_runner.h"
#include "station/production_log.h"
#include "station/session_preparers.h"
#include "station/station_key.h"
#include "station/station_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <variant>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// environment.
extern char **environ;

namespace {

constexpr int kBenchBaudRate = 19200;
// The service password of the bench's own settings file.
constexpr const char *kBenchPassword = "bench service password 42";

// `exitCode` stays -1 when the child could not be spawned or waited for, and is also -1 when a
// signal ended it. `ok` is set for exit code 0 alone.
struct ChildRun {
    bool ok = false;
    double wallMs = 0;
    long peakKiB = 0;
    int exitCode = -1;
};

// Runs this program as a batch child and waits for exactly that process, so its rusage is its own.
ChildRun runChild(const QStringList &args) {
    ChildRun run;
    QList<QByteArray> storage{QCoreApplication::applicationFilePath().toLocal8Bit(), QByteArray("--batch-child")};
    for (const QString &arg : args)
        storage.append(arg.toLocal8Bit());
    // The pointers lead into the byte arrays of `storage`, so `storage` must be complete before
    // this loop and must outlive the spawn.
    std::vector<char *> argv;
    for (QByteArray &arg : storage)
        argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's result lines are not wanted here.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Error text is dropped as well, so the exit code is what tells the caller why a batch failed.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    // Started before the spawn: the wall time includes the child's start-up, for one port and for
    // many alike.
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallMs = double(clock.nsecsElapsed()) / 1e6;
    // Linux reports ru_maxrss in KiB, which is the unit of the field.
    run.peakKiB = usage.ru_maxrss;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.ok = run.exitCode == 0;
    return run;
}

// Fresh beacons on `ports` ports, a plan of one row per port, and the batch with an update for every beacon.
ChildRun runBatchOn(int ports, const QString &zeo, const QString &folder, QString *error,
                    const QString &passwordSettings = {}) {
    // Owns the beacon processes. On an early return the QProcess destructors kill those already
    // started.
    std::vector<std::unique_ptr<QProcess>> sims;
    QStringList args{QStringLiteral("--firmware"), zeo};
    if (!passwordSettings.isEmpty())
        args += QStringList{QStringLiteral("--password-settings"), passwordSettings};
    QByteArray plan = "serial,model,hw_rev,own_mmsi,date\n";
    for (int i = 1; i <= ports; ++i) {
        auto sim = std::make_unique<QProcess>();
        sim->start(QStringLiteral(ORVANE_SIM_PATH), {QStringLiteral("--baud"), QString::number(kBenchBaudRate)});
        // The simulator's first output line is the path of its port. Waiting for it here means
        // that the batch is not started before every beacon has a port to open.
        if (!sim->waitForReadyRead(10000)) {
            *error = QStringLiteral("the virtual beacon did not start");
            return {};
        }
        args += QStringList{QStringLiteral("--port"), QString::fromLocal8Bit(sim->readLine()).trimmed()};
        // Port 1 gets serial 270000001 and MMSI 972100001, port 32 gets 270000032 and 972100032:
        // the zero padding keeps both at nine digits.
        plan += QStringLiteral("27%1,4711,3,97210%2,150326\n")
                    .arg(i, 7, 10, QLatin1Char('0'))
                    .arg(i, 4, 10, QLatin1Char('0'))
                    .toLatin1();
        sims.push_back(std::move(sim));
    }
    // Gives each run a plan and a database of its own: 32 ports make plan-32.csv and
    // log-32.sqlite, and the run with the password check log-32-password.sqlite. With a shared log
    // the later run would meet rows that the earlier one has already done.
    const QString name = QStringLiteral("%1%2").arg(ports).arg(passwordSettings.isEmpty() ? "" : "-password");
    const QString planPath = QDir(folder).filePath(QStringLiteral("plan-%1.csv").arg(name));
    const QString dbPath = QDir(folder).filePath(QStringLiteral("log-%1.sqlite").arg(name));
    QFile planFile(planPath);
    if (!planFile.open(QIODevice::WriteOnly) || planFile.write(plan) != plan.size()) {
        *error = QStringLiteral("cannot write %1").arg(planPath);
        return {};
    }
    planFile.close();
    // Blocks until the batch has ended; the beacons must stay alive until then.
    const ChildRun run =
        runChild(args + QStringList{QStringLiteral("--plan"), planPath, QStringLiteral("--db"), dbPath});
    for (auto &sim : sims) {
        sim->terminate();
        sim->waitForFinished(5000);
    }
    if (!run.ok)
        *error = QStringLiteral("the batch on %1 ports ended with exit code %2").arg(ports).arg(run.exitCode);
    return run;
}

} // namespace

// Runs three batches in turn: one port, `ports` ports, and `ports` ports with the password check.
// The first failure ends the measurement with `error` set and the times still 0, as they are
// filled in only after all three have succeeded.
BatchTiming measureBatchScaling(int ports, qint64 payloadBytes) {
    BatchTiming timing;
    timing.ports = ports;
    timing.payloadBytes = payloadBytes;
    QTemporaryDir folder;
    const QString zeo = folder.filePath(QStringLiteral("firmware.zeo"));
    if (!makeUpdateFile(zeo, payloadBytes)) {
        timing.error = QStringLiteral("cannot make the update file");
        return timing;
    }
    const ChildRun one = runBatchOn(1, zeo, folder.path(), &timing.error);
    if (!one.ok)
        return timing;
    const ChildRun many = runBatchOn(ports, zeo, folder.path(), &timing.error);
    if (!many.ok)
        return timing;
    // The operator's process: the same batch behind the service password's check, as orvane-cli batch makes it.
    const QString settings = folder.filePath(QStringLiteral("ProgTool.conf"));
    // Hashed in a process of its own: the hash takes as much memory as a check, which would stay in this
    // process's peak.
    QProcess hash;
    hash.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--password-child"), settings});
    // A child that fails exits with 1 and has its reason on stderr, which goes into the error
    // text.
    if (!hash.waitForFinished(60000) || hash.exitCode() != 0) {
        timing.error = QStringLiteral("cannot set the bench's service password: %1")
                           .arg(QString::fromLocal8Bit(hash.readAllStandardError()));
        return timing;
    }
    const ChildRun checked = runBatchOn(ports, zeo, folder.path(), &timing.error, settings);
    if (!checked.ok)
        return timing;
    timing.peakWithPasswordKiB = checked.peakKiB;
    timing.ok = true;
    timing.oneMs = one.wallMs;
    timing.manyMs = many.wallMs;
    timing.peakKiB = many.peakKiB;
    return timing;
}

// Keeps one row claimed at all times: each step ends the attempt on row i - 1 and claims row i.
// For 500 beacons that ends rows 0 to 499 and leaves row 500 claimed.
ClaimCost measureClaimCost(int beacons) {
    ClaimCost cost;
    cost.beacons = beacons;
    QTemporaryDir folder;
    const auto key = StationKey::generate();
    ProductionLog log(QStringLiteral("bench"), key);
    if (!folder.isValid() || !log.open(folder.filePath(QStringLiteral("log.sqlite")))) {
        cost.error = QStringLiteral("cannot open the log: %1").arg(log.errorString());
        return cost;
    }
    const auto attemptFor = [](int i) {
        Attempt attempt;
        attempt.port = QStringLiteral("/dev/ttyUSB0");
        attempt.planLine = i + 2;
        attempt.serial = QStringLiteral("27%1").arg(i, 7, 10, QLatin1Char('0'));
        attempt.model = QStringLiteral("4711");
        attempt.hwRevision = 3;
        attempt.date = QStringLiteral("150326");
        attempt.ownMmsi = QStringLiteral("972%1").arg(i, 6, 10, QLatin1Char('0'));
        attempt.planSha256 = QString(64, QLatin1Char('a'));
        return attempt;
    };
    // The first claim has no attempt to end, so it is made before the clock starts.
    ClaimPass pass = log.claimFirst({attemptFor(0)});
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= beacons && pass.claimed(); ++i) {
        // A copy, so that the pointer given to endAndClaim does not lead into `pass`, which the
        // result overwrites.
        const Claim ending = pass.claimed()->claim;
        Attempt end = attemptFor(i - 1);
        end.outcome = AttemptOutcome::Done;
        end.recordCrc = QStringLiteral("0A1B2C3D");
        end.firmwareAfter = QStringLiteral("2.2.0");
        pass = log.endAndClaim(&ending, end, {attemptFor(i)});
    }
    // The loop also stops early on a failed claim; dividing by `beacons` below is right only when
    // every step was made.
    if (!pass.claimed()) {
        cost.error = QStringLiteral("a claim failed: %1").arg(log.errorString());
        return cost;
    }
    cost.msPerBeacon = double(clock.nsecsElapsed()) / 1e6 / beacons;
    const QByteArray hash(32, 'h');
    constexpr int kSignatures = 2000;
    clock.restart();
    // Adding up the signature sizes puts the results to use and shows at the end that signing gave
    // any bytes at all.
    qsizetype bytes = 0;
    for (int i = 0; i < kSignatures; ++i)
        bytes += key->sign(hash).size();
    cost.signMsPerRow = double(clock.nsecsElapsed()) / 1e6 / kSignatures;
    cost.ok = bytes > 0;
    return cost;
}

// Exit codes: 0 when the whole batch is done, 1 when the password is not verified or a row is not
// done, 2 when the station or the preparers cannot be set up.
int runBatchChild(const QStringList &args) {
    BatchRequest request;
    QString firmware;
    QString passwordSettings;
    // Options come as name and value. Stopping one short of the end keeps each `++i` in range, so
    // a last name without a value is ignored, as are unknown names.
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        const QString &name = args.at(i);
        if (name == QLatin1String("--plan"))
            request.plan = args.at(++i);
        else if (name == QLatin1String("--port"))
            request.ports.append(args.at(++i));
        else if (name == QLatin1String("--db"))
            request.db = args.at(++i);
        else if (name == QLatin1String("--firmware"))
            firmware = args.at(++i);
        else if (name == QLatin1String("--password-settings"))
            passwordSettings = args.at(++i);
    }
    // As orvane-cli batch does: the service password is checked before anything else.
    if (!passwordSettings.isEmpty() &&
        !ServicePassword(PasswordStore{{}, passwordSettings}).verify(QString::fromLatin1(kBenchPassword)))
        return 1;
    // The station's key, remembered checkpoints and journal beside the bench's log, not among the user's own; one
    // station per log, since the runs go through plans that share rows.
    const QFileInfo log(request.db);
    // For log-32.sqlite this gives the folder station-log-32 and the journal log-32-journal.txt.
    request.stationFolder = log.dir().filePath(QStringLiteral("station-") + log.completeBaseName());
    request.journal = log.dir().filePath(log.completeBaseName() + QStringLiteral("-journal.txt"));
    auto started = StationStart::open(request);
    if (const auto *refusal = std::get_if<StartRefused>(&started)) {
        std::fprintf(stderr, "the batch did not start: %s\n", qPrintable(refusal->detail));
        return 2;
    }
    // A reference into `started`, which keeps ownership and so has to live until the runner is
    // finished.
    StationStart &station = *std::get<std::unique_ptr<StationStart>>(started);
    QString error;
    const auto preparers = SessionPreparers::make(request.ports, firmware, 10, &error);
    if (!preparers) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    RunnerSettings settings;
    settings.planSha256 = station.plan().sha256();
    settings.firmwareSha256 = preparers->firmwareSha256();
    // A batch without --firmware still runs, but with updates switched off.
    settings.canUpdate = !firmware.isEmpty();
    settings.journalPath = station.journalPath();
    settings.runId = station.runId();
    settings.noteWriting = station.writingNote();
    BatchRunner runner(station.log(), request.ports, preparers->factory(), settings);
    const BatchSummary summary = runner.run(station.plan().rows(), station.done(), station.leftOpen());
    return summary.allDone() ? 0 : 1;
}

int runPasswordChild(const QString &settings) {
    QString error;
    if (ServicePassword(PasswordStore{{}, settings}).set(QString::fromLatin1(kBenchPassword), &error))
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(error));
    return 1;
}
