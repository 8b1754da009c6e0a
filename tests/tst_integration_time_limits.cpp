// orvane-cli and its production station against a virtual beacon that will not play along: one that chatters (an
// unrelated sentence every half second, the bootloader commands ignored) and one that floods the line with
// terminated lines as fast as the pseudo-terminal takes them. Every job ends by its time limit, whatever arrives
// meanwhile, within bounded memory, and the first Ctrl-C stops the batch. The programs run as processes of their own;
// their peak memory is read from the system while they run.

#include "platform/service_password.h"
#include "session/identity_session.h"
#include "station/production_log.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern char **environ;

namespace {

const QString kPassword = QStringLiteral("Orvane7x");
constexpr int kTimeoutSeconds = 3;
// The bootloader restarts before its first reply: the runner allows this much on top of the limit then.
constexpr qint64 kRestartMs = 1000 + 800;
// What one answerless identity item costs before the session gives it up: the start delay and three sends.
constexpr qint64 kUnansweredItemMs =
    scan_timing::kStartDelayMs + scan_timing::kMaxTrials * scan_timing::kReplyTimeoutMs;
// Far below what a buffer that grows with the flood would take in a few seconds.
constexpr long kMemoryBoundKiB = 100 * 1024;

struct ChildRun {
    int exitCode = -1;
    bool killed = false;
    qint64 elapsedMs = 0;
    long peakKiB = 0;
    QString out;
    QString err;
};

// VmHWM of a running process, in KiB; 0 once it has ended.
long highWaterKiB(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A /proc file reports no size: read whole.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Runs `program` with `args` and the environment with `extraEnv` ("NAME=value") in place, watches its memory while it
// runs, sends it SIGINT at each of `interruptsAtMs` and kills it after a minute.
ChildRun runChild(const QString &program, const QStringList &args, const QStringList &extraEnv, const QString &folder,
                  const QList<int> &interruptsAtMs = {}) {
    ChildRun run;
    QList<QByteArray> argStorage{program.toLocal8Bit()};
    for (const QString &arg : args)
        argStorage.append(arg.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &arg : argStorage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    QList<QByteArray> envStorage;
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray variable(*entry);
        const QByteArray name = variable.left(variable.indexOf('=') + 1);
        if (std::none_of(extraEnv.cbegin(), extraEnv.cend(),
                         [&name](const QString &extra) { return extra.toLocal8Bit().startsWith(name); }))
            envStorage.append(variable);
    }
    for (const QString &entry : extraEnv)
        envStorage.append(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : envStorage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const QByteArray outPath = QFile::encodeName(folder + QStringLiteral("/out.txt"));
    const QByteArray errPath = QFile::encodeName(folder + QStringLiteral("/err.txt"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    qsizetype interrupts = 0;
    int status = 0;
    for (;;) {
        // The high-water mark of the program's own memory: the resource use that wait4 reports would also count
        // this process's, which the child shared until it started the program.
        run.peakKiB = qMax(run.peakKiB, highWaterKiB(pid));
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0)
            return run;
        if (interrupts < interruptsAtMs.size() && clock.elapsed() >= interruptsAtMs.at(interrupts)) {
            kill(pid, SIGINT);
            ++interrupts;
        }
        if (clock.elapsed() > 60000 && !run.killed) {
            kill(pid, SIGKILL);
            run.killed = true;
        }
        usleep(5000);
    }
    run.elapsedMs = clock.elapsed();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile out(QString::fromLocal8Bit(outPath));
    if (out.open(QIODevice::ReadOnly))
        run.out = QString::fromUtf8(out.readAll());
    QFile err(QString::fromLocal8Bit(errPath));
    if (err.open(QIODevice::ReadOnly))
        run.err = QString::fromUtf8(err.readAll());
    return run;
}

// A virtual beacon program on a pseudo-terminal, ended with the test.
class SimProgram {
public:
    bool start(const QStringList &switches) {
        m_process.start(qEnvironmentVariable("ORVANE_BEACON_SIM"), switches);
        if (!m_process.waitForReadyRead(5000))
            return false;
        m_path = QString::fromUtf8(m_process.readLine()).trimmed();
        return m_path.startsWith(QLatin1String("/dev/"));
    }
    const QString &path() const { return m_path; }
    ~SimProgram() {
        m_process.terminate();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QString m_path;
};

} // namespace

class TestIntegrationTimeLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void jobsEndByTheirLimit_data();
    void jobsEndByTheirLimit();
};

void TestIntegrationTimeLimits::initTestCase() {
    QVERIFY2(!qEnvironmentVariable("ORVANE_CLI").isEmpty(), "ORVANE_CLI names the program under test");
    QVERIFY2(!qEnvironmentVariable("ORVANE_BEACON_SIM").isEmpty(), "ORVANE_BEACON_SIM names the virtual beacon");
}

void TestIntegrationTimeLimits::jobsEndByTheirLimit_data() {
    QTest::addColumn<QStringList>("beacon");
    QTest::addColumn<QStringList>("command"); // ZEO: an update file, PASSWORD: a password file, PLAN/DB: the batch's
    QTest::addColumn<QList<int>>("interruptsAtMs"); // Ctrl-C at these times
    QTest::addColumn<qint64>("boundMs");
    QTest::addColumn<QString>("printedHas"); // on standard error, or the batch's result line
    QTest::addColumn<QString>("logged");     // batch: the outcome of its one log row; empty: no row

    const QStringList chatter{"--chatter-every", "500"};
    const QStringList flood{"--flood-fast"};
    const QStringList update{"update", "--file", "ZEO"};
    const QStringList dkUpdate{"dk-update", "--file", "ZEO", "--password-file", "PASSWORD"};
    const QStringList writeConfig{"write-config", "--hw-rev",        "3",       "--serial", "260001234", "--model",
                                  "4711",         "--password-file", "PASSWORD"};
    const QStringList batch{"batch", "--plan",          "PLAN",    "--db", "DB", "--firmware",
                            "ZEO",   "--password-file", "PASSWORD"};
    // The firmware jobs: the limit after the restart, and a second for the process and the closing of the port.
    const qint64 firmwareJob = kTimeoutSeconds * 1000 + kRestartMs + 1000;
    const QString noAnswer =
        QStringLiteral("orvane-cli: the beacon did not answer within %1 s.\n").arg(kTimeoutSeconds);
    const QString noAnswerLogged = attemptOutcomeText(AttemptOutcome::NoAnswer);
    // The batch with a limit that does not end the update before the second Ctrl-C.
    const QStringList batchWithoutLimit = batch + QStringList{"--timeout", "60"};

    QTest::newRow("chatter: update") << chatter << update << QList<int>{} << firmwareJob << noAnswer << QString();
    // The DK rewrite is answered; then the update waits for a bootloader that never comes.
    QTest::newRow("chatter: dk-update") << chatter << dkUpdate << QList<int>{} << firmwareJob + 1500 << noAnswer
                                        << QString();
    // The port's beacon read (a Load, and the device information it never sends: the look's 3 s), then the update.
    // One pass: the row, of which nothing was written, would wait for a fresh beacon.
    QTest::newRow("chatter: batch") << chatter << batch + QStringList{"--once"} << QList<int>{}
                                    << firmwareJob + 3000 + 3000
                                    << "firmware update: the beacon did not answer within 3 s" << noAnswerLogged;
    QTest::newRow("flood: update") << flood << update << QList<int>{} << firmwareJob << noAnswer << QString();
    // The DK rewrite hears no answer through the flood and ends by its trials: nothing is written.
    QTest::newRow("flood: dk-update") << flood << dkUpdate << QList<int>{} << kUnansweredItemMs + 1000
                                      << "orvane-cli: the beacon did not answer for Own MMSI.\n"
                                      << QString();
    QTest::newRow("flood: write-config") << flood << writeConfig << QList<int>{} << firmwareJob << noAnswer
                                         << QString();
    // Nothing answers the question for the own MMSI, nor the bootload command: with --once the port has no beacon,
    // nothing is claimed, and the batch ends.
    QTest::newRow("flood: batch") << flood << batch + QStringList{"--once"} << QList<int>{}
                                  << kUnansweredItemMs + kRestartMs + kTimeoutSeconds * 1000 + 2000
                                  << "no beacon answered on 1 port" << QString();
    // Ctrl-C while the port's beacon is being identified: no row is dealt.
    QTest::newRow("flood: batch stopped by Ctrl-C") << flood << batch << QList<int>{1000} << kUnansweredItemMs + 2000
                                                    << "Stopping: no new beacon is started" << QString();
    // A second Ctrl-C while the beacon is being prepared: it is stopped where it is, logged, and the batch ends.
    // (The look takes some 4 s: a Load, and the 3 s it waits for the device information.)
    QTest::newRow("chatter: batch stopped twice by Ctrl-C")
        << chatter << batchWithoutLimit << QList<int>{6000, 6500} << qint64(6500 + 1500)
        << "aborted: " << attemptOutcomeText(AttemptOutcome::Aborted);
}

void TestIntegrationTimeLimits::jobsEndByTheirLimit() {
    QFETCH(QStringList, beacon);
    QFETCH(QStringList, command);
    QFETCH(QList<int>, interruptsAtMs);
    QFETCH(QString, logged);
    QFETCH(qint64, boundMs);
    QFETCH(QString, printedHas);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString userSettings = dir.filePath(QStringLiteral("user.conf"));
    const QString systemSettings = dir.filePath(QStringLiteral("system.conf"));
    QVERIFY(ServicePassword(PasswordStore{systemSettings, userSettings, false}).set(kPassword, nullptr));
    const QStringList env{
        QStringLiteral("%1=%2").arg(QString::fromLatin1(ServicePassword::kSettingsFileVariable), userSettings),
        QStringLiteral("%1=%2").arg(QString::fromLatin1(ServicePassword::kSystemSettingsFileVariable), systemSettings),
        // The station's own folder (its key, the logs it remembers) is the test's, not the user's: a batch of another
        // test with the same plan on a log of its own is then not "another log this station knows".
        QStringLiteral("XDG_DATA_HOME=%1").arg(dir.filePath(QStringLiteral("data")))};
    const QString passwordFile = dir.filePath(QStringLiteral("password"));
    {
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kPassword.toUtf8() + '\n');
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    const QString zeo = dir.filePath(QStringLiteral("firmware.zeo"));
    QCOMPARE(QProcess::execute(qEnvironmentVariable("ORVANE_BEACON_SIM"), {"--make-zeo", zeo}), 0);
    const QString plan = dir.filePath(QStringLiteral("plan.csv"));
    {
        QFile file(plan);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("serial,model,hw_rev,own_mmsi,date\n260000001,4711,3,972000001,150326\n");
    }
    const QString db = dir.filePath(QStringLiteral("log.sqlite"));

    SimProgram sim;
    QVERIFY(sim.start(beacon));
    const bool isBatch = command.first() == QLatin1String("batch");
    QStringList args;
    if (!command.contains(QLatin1String("--timeout")))
        args << "--timeout" << QString::number(kTimeoutSeconds);
    if (!isBatch)
        args << "--port" << sim.path();
    for (const QString &word : command)
        args << (word == QLatin1String("ZEO")        ? zeo
                 : word == QLatin1String("PASSWORD") ? passwordFile
                 : word == QLatin1String("PLAN")     ? plan
                 : word == QLatin1String("DB")       ? db
                                                     : word);
    if (isBatch)
        args << "--port" << sim.path();

    const ChildRun run = runChild(qEnvironmentVariable("ORVANE_CLI"), args, env, dir.path(), interruptsAtMs);
    QVERIFY2(!run.killed, qPrintable(run.err));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2((run.err + run.out).contains(printedHas), qPrintable(run.err + run.out));
    QVERIFY2(run.elapsedMs < boundMs, qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(run.elapsedMs).arg(boundMs)));
#ifndef ORVANE_SANITIZED_BUILD
    QVERIFY2(run.peakKiB < kMemoryBoundKiB, qPrintable(QStringLiteral("peak %1 KiB").arg(run.peakKiB)));
#endif
    qInfo("%s: %lld ms, peak %ld KiB", QTest::currentDataTag(), run.elapsedMs, run.peakKiB);

    if (isBatch) {
        // A beacon that was started on is in the log, failed; one that was never dealt is not.
        ProductionLog log;
        QVERIFY2(log.open(db, ProductionLog::Access::ReadOnly), qPrintable(log.errorString()));
        const auto rows = log.list();
        QVERIFY(rows);
        // Its claim and its end.
        QCOMPARE(rows->size(), logged.isEmpty() ? 0 : 2);
        for (const LogEntry &row : *rows)
            if (row.kind == QLatin1String("end"))
                QCOMPARE(row.outcome, logged);
    }
}

QTEST_GUILESS_MAIN(TestIntegrationTimeLimits)
#include "tst_integration_time_limits.moc"
