// orvane-soak: the fault campaign. Every round draws a job (load, save, update, dk-update, write-config), the
// beacon's contents and a few faults from its seed, runs the built orvane-cli against an orvane-beacon-sim with
// those faults, and checks that the tool's word matches what the beacon holds.

#include "soak_plan.h"
#include "soak_runner.h"

#include <CLI/CLI.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

// One constant feeds both the program that stores the hash and the password file, so the two
// agree.
constexpr const char *kPassword = "Soak-Campaign-7";

// Flushed after each line, so that progress shows at once even when the output goes to a pipe or a
// file.
void print(const QString &text) {
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Blank lines are dropped before counting. The joint carries six spaces because the caller indents
// just the first line itself; the others line up under it.
QString lastLines(const QString &text, int count) {
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.size() > count)
        lines = lines.mid(lines.size() - count);
    return lines.join(QStringLiteral("\n      "));
}

// One decimal is kept: 1234 ms reads "1.2 s".
QString seconds(qint64 ms) {
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

// The tool learns the service password from a file only its owner can read, checked against the hash in its
// settings; the desktop program stores that hash.
bool preparePassword(const QString &progtool, const QString &settingsFile, const QString &passwordFile) {
    QProcess set;
    // The inherited environment is extended, not replaced, so the program still finds its
    // libraries and paths. The settings variable points it at the campaign's own file, and the
    // offscreen platform lets a desktop program run without a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVANE_SETTINGS_FILE"), settingsFile);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    set.setProcessEnvironment(environment);
    set.start(progtool, {QStringLiteral("--set-service-password")});
    set.write(QByteArray(kPassword) + '\n');
    // Closing the channel gives the program an end of input after the one line, so a further read
    // does not wait for more.
    set.closeWriteChannel();
    // waitForFinished is also false when the program did not start or is still running after 30
    // seconds, so those cases end here too, before the exit code is looked at.
    if (!set.waitForFinished(30000) || set.exitStatus() != QProcess::NormalExit || set.exitCode() != 0) {
        print(QStringLiteral("orvane-soak: %1 --set-service-password failed: %2")
                  .arg(progtool, QString::fromLocal8Bit(set.readAllStandardError()).trimmed()));
        return false;
    }
    QFile file(passwordFile);
    // The conditions run from left to right: the permissions are narrowed while the file is still
    // empty, and the password is written after that.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(QByteArray(kPassword) + '\n') < 0) {
        print(QStringLiteral("orvane-soak: cannot write %1").arg(passwordFile));
        return false;
    }
    return true;
}

// The help text decides, from either stream. A program that does not start leaves both empty and
// counts as one without the option.
bool toolKnowsPasswordFile(const QString &cli) {
    QProcess help;
    help.start(cli, {QStringLiteral("--help")});
    help.waitForFinished(30000);
    return (help.readAllStandardOutput() + help.readAllStandardError()).contains("--password-file");
}

// Running totals of the campaign: count() adds one round at a time and summarise() prints them at
// the end.
struct Figures {
    int rounds = 0;
    int failures = 0;
    int faultsDrawn = 0;
    int roundsWithoutFault = 0;
    int mustSucceed = 0;
    // Goes by exit code 0 alone; a round can count here and still be a failure because its checks
    // found a problem.
    int succeededWhenTheyMust = 0;
    QMap<QString, int> jobs;
    QMap<QString, int> faults;
    // Keyed by the tool's exit code, with -1 for a crash and -2 for a round that did not end in
    // time.
    QMap<int, int> exitCodes;
    QStringList failedSeeds;
    qint64 slowestMs = 0;
    quint32 slowestSeed = 0;
};

void count(Figures &figures, const SoakRound &round, const RoundResult &result) {
    ++figures.rounds;
    ++figures.jobs[jobName(round.job)];
    // Counts faults and not rounds, so a round with three faults adds three, and two of one kind
    // add two to that kind.
    figures.faultsDrawn += static_cast<int>(round.faultKinds.size());
    if (round.faultKinds.isEmpty())
        ++figures.roundsWithoutFault;
    for (const QString &kind : round.faultKinds)
        ++figures.faults[kind];
    // The time limit is asked first, so a round marked both timed out and crashed counts as -2.
    // exitText() uses the same order, which keeps the round's line and the summary in agreement.
    ++figures.exitCodes[result.timedOut ? -2 : result.crashed ? -1 : result.exitCode];
    if (round.mustSucceed) {
        ++figures.mustSucceed;
        if (result.exitCode == 0)
            ++figures.succeededWhenTheyMust;
    }
    if (!result.passed()) {
        ++figures.failures;
        figures.failedSeeds << QString::number(round.seed);
    }
    // Strictly greater, so the earliest of equally slow rounds keeps its seed.
    if (result.elapsedMs > figures.slowestMs) {
        figures.slowestMs = result.elapsedMs;
        figures.slowestSeed = round.seed;
    }
}

QString exitText(const RoundResult &result) {
    if (result.timedOut)
        return QStringLiteral("no end");
    if (result.crashed)
        return QStringLiteral("crash");
    return QStringLiteral("exit %1").arg(result.exitCode);
}

// A passed round takes one line; a failed one adds its problems, both command lines, the end of
// the tool's output and the way to repeat it.
void report(const SoakRound &round, const RoundResult &result, int index, int rounds) {
    const QString faults = round.faults.isEmpty() ? QStringLiteral("no fault") : round.faults.join(QLatin1String("; "));
    // The round number is padded to the width of the total, so round 3 of 120 reads "[  3/120]".
    // Job names are left-aligned in 12 columns, the length of "write-config", so that the columns
    // stay straight.
    print(QStringLiteral("[%1/%2] seed %3 %4 (%5%6) -> %7 in %8  %9")
              .arg(index + 1, QString::number(rounds).size())
              .arg(rounds)
              .arg(round.seed)
              .arg(jobName(round.job), -12)
              .arg(faults, round.mustSucceed ? QStringLiteral(", must succeed") : QString())
              .arg(exitText(result), seconds(result.elapsedMs),
                   result.passed() ? QStringLiteral("ok") : QStringLiteral("FAILED")));
    if (result.passed())
        return;
    for (const QString &problem : result.problems)
        print(QStringLiteral("    - %1").arg(problem));
    print(QStringLiteral("    beacon: %1").arg(result.simCommand));
    // A round can fail before the tool's command exists; the text in brackets then stands in its
    // place.
    print(QStringLiteral("    tool:   %1")
              .arg(result.cliCommand.isEmpty() ? QStringLiteral("(not started)") : result.cliCommand));
    if (!result.cliOutput.trimmed().isEmpty())
        print(QStringLiteral("    tool output:\n      %1").arg(lastLines(result.cliOutput, 6)));
    if (!result.cliErrors.trimmed().isEmpty())
        print(QStringLiteral("    tool errors:\n      %1").arg(lastLines(result.cliErrors, 8)));
    // Round i uses the first seed plus i, so a campaign of one round that starts at this seed
    // draws this round again.
    print(QStringLiteral("    rerun alone: scripts/soak --seed %1 --rounds 1").arg(round.seed));
}

// The maps iterate in key order, so jobs and faults come out alphabetically, and the timeouts and
// crashes stand before the real exit codes.
void summarise(const Figures &figures, quint32 seed, qint64 elapsedMs) {
    QStringList jobs;
    for (auto it = figures.jobs.cbegin(); it != figures.jobs.cend(); ++it)
        jobs << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    QStringList faults;
    for (auto it = figures.faults.cbegin(); it != figures.faults.cend(); ++it)
        faults << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    QStringList exits;
    for (auto it = figures.exitCodes.cbegin(); it != figures.exitCodes.cend(); ++it) {
        const QString what = it.key() == -2   ? QStringLiteral("no end within the bound")
                             : it.key() == -1 ? QStringLiteral("crash")
                                              : QStringLiteral("exit %1").arg(it.key());
        exits << QStringLiteral("%1: %2").arg(what).arg(it.value());
    }
    print(QString());
    print(QStringLiteral("Soak campaign: %1 rounds from seed %2 in %3")
              .arg(figures.rounds)
              .arg(seed)
              .arg(seconds(elapsedMs)));
    print(QStringLiteral("  jobs:          %1").arg(jobs.join(QLatin1String(", "))));
    print(QStringLiteral("  faults drawn:  %1 (%2); rounds without a fault: %3")
              .arg(figures.faultsDrawn)
              .arg(faults.join(QLatin1String(", ")))
              .arg(figures.roundsWithoutFault));
    print(QStringLiteral("  outcomes:      %1").arg(exits.join(QLatin1String(", "))));
    print(QStringLiteral("  had to succeed: %1, succeeded: %2")
              .arg(figures.mustSucceed)
              .arg(figures.succeededWhenTheyMust));
    print(QStringLiteral("  slowest round: seed %1, %2").arg(figures.slowestSeed).arg(seconds(figures.slowestMs)));
    print(QStringLiteral("  failures:      %1%2")
              .arg(figures.failures)
              .arg(figures.failedSeeds.isEmpty()
                       ? QString()
                       : QStringLiteral(" (seeds %1)").arg(figures.failedSeeds.join(QLatin1String(", ")))));
}

} // namespace

// Reads the options, prepares a temporary folder with the password, then draws, runs, counts and
// reports each round in turn. Ends with 0 when all rounds passed, 1 when a round failed and 2 when
// the campaign could not start.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);

    int rounds = 20;
    // Without --seed the clock gives a start between 0 and 999999; it is printed with the rounds,
    // so a campaign can be repeated.
    std::uint32_t seed = static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch() % 1000000);
    // The environment supplies the starting values, and an option on the command line overwrites
    // them.
    std::string cli = qEnvironmentVariable("ORVANE_CLI").toStdString();
    std::string sim = qEnvironmentVariable("ORVANE_BEACON_SIM").toStdString();
    std::string progtool = qEnvironmentVariable("ORVANE_PROGTOOL").toStdString();
    bool keep = false;
    bool dryRun = false;

    CLI::App options("Fault campaign: runs the command-line tool against virtual beacons with random faults and "
                     "checks every result against what the beacon holds.",
                     "orvane-soak");
    options.add_option("--rounds", rounds, "rounds to run (default 20)")->check(CLI::Range(1, 1000000));
    options.add_option("--seed", seed, "seed of the first round; round i uses seed+i (default: from the clock)");
    options.add_option("--cli", cli, "orvane-cli to test (default $ORVANE_CLI)");
    options.add_option("--sim", sim, "orvane-beacon-sim to use (default $ORVANE_BEACON_SIM)");
    options.add_option("--progtool", progtool,
                       "orvane-progtool that stores the service password (default $ORVANE_PROGTOOL)");
    options.add_flag("--keep", keep, "keep the files of every round (state, image, record, update file)");
    options.add_flag("--dry-run", dryRun, "print what each round would do, without running it");
    try {
        options.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // CLI11 reports --help through the same exception, and exit() returns 0 for it. Other
        // parse errors have codes of their own, which become 2 here so that they are not mistaken
        // for failed rounds.
        return options.exit(error) == 0 ? 0 : 2;
    }
    // Stands before the checks of the programs, so that a plan can be printed without a tool, a
    // simulator or a temporary folder.
    if (dryRun) {
        for (int i = 0; i < rounds; ++i) {
            const SoakRound round = drawRound(seed + static_cast<quint32>(i));
            print(QStringLiteral("seed %1 %2 [%3]%4: beacon %5")
                      .arg(round.seed)
                      .arg(SoakRunner::shellQuoted(round.jobArgs), round.faults.join(QLatin1String("; ")),
                           round.mustSucceed ? QStringLiteral(" must succeed") : QString(),
                           SoakRunner::shellQuoted(round.simArgs)));
        }
        return 0;
    }
    // --progtool is left out here because it is needed only when the tool takes a password file,
    // which is found out further down.
    for (const auto &[name, path] : {std::pair{"--cli", cli}, std::pair{"--sim", sim}}) {
        if (path.empty() || !QFileInfo(QString::fromStdString(path)).isExecutable()) {
            print(QStringLiteral("orvane-soak: %1 names no program: \"%2\"")
                      .arg(QLatin1String(name), QString::fromStdString(path)));
            return 2;
        }
    }

    // The folder goes with this object at the end of main unless automatic removal is switched off
    // below.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/orvane-soak-XXXXXX"));
    if (!work.isValid()) {
        print(QStringLiteral("orvane-soak: no temporary folder"));
        return 2;
    }
    SoakTools tools;
    tools.cli = QString::fromStdString(cli);
    tools.sim = QString::fromStdString(sim);
    tools.settingsFile = work.filePath(QStringLiteral("settings.ini"));
    // The password must be stored before the first round, since service jobs are checked against
    // the hash in the settings.
    if (toolKnowsPasswordFile(tools.cli)) {
        if (progtool.empty()) {
            print(QStringLiteral("orvane-soak: the tool wants --password-file; give --progtool to set the password"));
            return 2;
        }
        tools.passwordFile = work.filePath(QStringLiteral("password"));
        if (!preparePassword(QString::fromStdString(progtool), tools.settingsFile, tools.passwordFile))
            return 2;
    } else {
        print(QStringLiteral("orvane-soak: this orvane-cli takes no --password-file; service jobs run without it"));
    }

    const SoakRunner runner(tools, work.path());
    Figures figures;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i) {
        // The sum is unsigned and wraps to 0 after the largest 32-bit seed.
        const SoakRound round = drawRound(seed + static_cast<quint32>(i));
        const RoundResult result = runner.run(round);
        count(figures, round, result);
        report(round, result, i, rounds);
        // Passed rounds are removed as they end, so a long campaign does not fill the disk; the
        // folder of a failed one stays for inspection.
        if (result.passed() && !keep)
            QDir(work.filePath(QStringLiteral("round-%1").arg(round.seed))).removeRecursively();
    }
    summarise(figures, seed, clock.elapsed());
    // One failure keeps the whole work folder, because the failed round's files lie inside it.
    if (keep || figures.failures > 0) {
        work.setAutoRemove(false);
        print(QStringLiteral("  files kept in %1").arg(work.path()));
    }
    return figures.failures == 0 ? 0 : 1;
}
