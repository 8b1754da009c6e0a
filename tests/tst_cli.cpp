// orvane-cli as scripts and production lines run it: the built program against its built-in virtual beacon or the
// orvane-beacon-sim program, checked by exit code and output.

#include "platform/port_access.h"
#include "platform/service_password.h"
#include "session/identity_session.h"
#include "sim/beacon_sim.h"
#include "station/production_log.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QScopeGuard>
#include <QSqlQuery>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opening this path fails with exit code 3. Many tests use it to show the order of the checks: an
// exit code of 2 with this port means that the input was refused before the port was tried.
const QString kNoPort = QStringLiteral("/dev/nonexistent-orvane");
// The right password wherever a test sets one. Tests for a wrong entry change a single character
// of it, and servicePassword() searches the output for this exact text.
const QString kPassword = QStringLiteral("Orvane7x");

// The code is -1 when the run was killed at its time limit and -2 when the program crashed;
// otherwise it is the program's exit code. The streams are kept apart, since many tests ask that a
// message goes to one and not to the other.
struct Run {
    int code = -1;
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

// A virtual beacon program on a pseudo-terminal, ended with the test.
class SimProgram {
public:
    // The program prints the path of its pseudo-terminal as its first line, and that line also
    // tells that the beacon is ready. No output within five seconds, or a first line that is not a
    // path below /dev/, makes the start fail, so tests check the result before they use path().
    bool start(const QStringList &switches, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
        m_process.setProcessEnvironment(env);
        m_process.start(qEnvironmentVariable("ORVANE_BEACON_SIM"), switches);
        if (!m_process.waitForReadyRead(5000))
            return false;
        m_path = QString::fromUtf8(m_process.readLine()).trimmed();
        return m_path.startsWith(QLatin1String("/dev/"));
    }
    const QString &path() const { return m_path; }
    ~SimProgram() { stop(); }
    // A test may end the beacon early and the destructor then calls this again; for a process that
    // has already ended both calls do nothing. The wait matters, because what follows may rely on
    // the port being gone.
    void stop() {
        m_process.terminate();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QString m_path;
};

// Runs the program under test in surroundings of its own. Demo state and settings files lie in one
// temporary folder, so runs of the same runner see what earlier ones stored, while two runners
// share nothing there. A test that needs a fresh beacon or no password simply makes a new runner.
class CliRunner {
public:
    CliRunner() {
        m_env = QProcessEnvironment::systemEnvironment();
        // The demo beacon's contents outlive the process through this file. That is what lets one
        // run save identities and the next run load them again.
        m_env.insert(QStringLiteral("ORVANE_DEMO_STATE"), path(QStringLiteral("demo.ini")));
        // Both settings files are redirected, the user's and the administrator's. With only one of
        // them moved, a password set on the machine could decide the result of a test.
        m_env.insert(QString::fromLatin1(ServicePassword::kSettingsFileVariable), path(QStringLiteral("user.conf")));
        m_env.insert(QString::fromLatin1(ServicePassword::kSystemSettingsFileVariable),
                     path(QStringLiteral("system.conf")));
    }

    // `asNobody`: the program runs as an unprivileged user (when the test runs as root).
    Run run(const QStringList &args, const QString &program = qEnvironmentVariable("ORVANE_CLI"),
            bool asNobody = false) const {
        // Without the event loop: enough for the demo beacon inside the program and for beacons in
        // a process of their own. A beacon that lives in the test itself would never get to answer
        // here.
        return runServing(args, program, asNobody, false);
    }

    // Takes effect for the runs that follow, since each run gets m_env when it starts. A beacon
    // started through SimProgram has its own environment and does not see the change.
    void setEnvironment(const QString &name, const QString &value) { m_env.insert(name, value); }

    // Standard error goes to this terminal device instead of a pipe.
    void setErrorTerminal(const QString &device) { m_errorTerminal = device; }

    // The same, with this process's event loop running meanwhile, for a virtual beacon that lives in the test.
    Run runServing(const QStringList &args) const {
        return runServing(args, qEnvironmentVariable("ORVANE_CLI"), false, true);
    }

private:
    // The one place where the program is started; the public variants only choose the arguments.
    // It sets up environment, user and streams, waits at most two minutes and then collects exit
    // code and output. With `serve` the waiting is done in an event loop, otherwise in a blocking
    // call.
    Run runServing(const QStringList &args, const QString &program, bool asNobody, bool serve) const {
        QProcess process;
        process.setProcessEnvironment(m_env);
        if (asNobody)
            process.setChildProcessModifier([] {
                // This runs in the child between fork and exec. The order matters: the groups have
                // to be given up while the process is still root, because after setuid it may no
                // longer change them. Code 99 marks a failed change of user, so that a test can
                // tell it from an answer of the program; _exit avoids running the parent's cleanup
                // in the child.
                if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(99);
            });
        // With a terminal set, what the program writes to standard error goes there and `err` of
        // the result stays empty. The test then reads it from the other end of the
        // pseudo-terminal.
        if (!m_errorTerminal.isEmpty())
            process.setStandardErrorFile(m_errorTerminal);
        // Nothing to read: a command that reads its input gets its end at once.
        process.setStandardInputFile(QProcess::nullDevice());
        // The clock starts before the process does, so the time measured includes the program's
        // start. Limits that tests put on elapsedMs have to leave room for it.
        QElapsedTimer clock;
        clock.start();
        process.start(program, args);
        Run r;
        // The loop ends with the process or after two minutes, whichever comes first. It is
        // entered only if the process has not already stopped: a process that failed to start
        // sends no finished signal, and the loop would then last the full two minutes.
        if (serve) {
            QEventLoop loop;
            QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(120000, &loop, &QEventLoop::quit);
            if (process.state() != QProcess::NotRunning)
                loop.exec();
        }
        // waitForFinished also returns false for a process that has ended before the call, which
        // is the usual case after the event loop. Only the state tells this from a run that is
        // still going, and only such a run is killed and reported with code -1.
        if (!process.waitForFinished(serve ? 0 : 120000) && process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            return r;
        }
        r.elapsedMs = clock.elapsed();
        // The exit code means nothing after a crash, so the exit status is asked first and a crash
        // becomes -2, which no row of the tests expects.
        r.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        r.out = QString::fromUtf8(process.readAllStandardOutput());
        r.err = QString::fromUtf8(process.readAllStandardError());
        return r;
    }

public:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // The hash as `orvane-progtool --set-service-password` stores it for a user.
    bool setServicePassword(const QString &password) const {
        // The two paths are the ones the constructor put into the environment, so the program
        // finds the hash stored here. The last member is false for the user's settings;
        // unreadableAdministratorsSettings() passes true to store the password in the system file
        // instead.
        return ServicePassword(
                   PasswordStore{path(QStringLiteral("system.conf")), path(QStringLiteral("user.conf")), false})
            .set(password, nullptr);
    }

    QString passwordFile(const QString &password, mode_t mode = 0600) const {
        // The counter makes the name new for each call, so a test can hold a right and a wrong
        // password file at the same time without one replacing the other.
        const QString file = path(QStringLiteral("password-%1").arg(m_files++));
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write(password.toUtf8() + '\n');
        f.close();
        // The mode is set explicitly because a newly created file gets its rights from the umask.
        // The default 0600 keeps it private; servicePassword() asks for 0644 to get a file that
        // others can read.
        chmod(QFile::encodeName(file).constData(), mode);
        return file;
    }

    // A demo update file written by the virtual beacon program.
    QString makeZeo(qint64 payload) const {
        // The name carries the payload size, so two sizes used in one test give two files, while a
        // second call with the same size writes to the same path again.
        const QString file = path(QStringLiteral("update-%1.zeo").arg(payload));
        QProcess::execute(qEnvironmentVariable("ORVANE_BEACON_SIM"),
                          {"--make-zeo", file, "--payload-size", QString::number(payload)});
        return file;
    }

    // A production plan of one row.
    QString planFile() const {
        // The counter moves before it is used, so a second plan in one argument list is another
        // file. The row for a batch with PLAN as its port depends on nothing more than getting a
        // regular file there.
        const QString file = path(QStringLiteral("plan%1.csv").arg(++m_files));
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write("serial,model,hw_rev,own_mmsi\n260001234,4711,3,972001234\n");
        return file;
    }

    // Stand-ins in argument lists: ZEO (an update file), PASSWORD (a private file with the right password), PLAN (a
    // production plan).
    QStringList expand(const QStringList &args) const {
        // Data rows are built before any runner exists and so cannot name files in its folder.
        // They hold these words instead, and the files are made here, when the row runs. Only a
        // whole argument is replaced; all others pass unchanged, including words that a single
        // test replaces itself.
        QStringList full;
        for (const QString &a : args) {
            // The payload is 32 + 3 * 1552 = 4688 bytes, long enough for tests that stop the
            // transfer at its first or second block.
            if (a == QLatin1String("ZEO"))
                full << makeZeo(32 + 3 * 1552);
            else if (a == QLatin1String("PASSWORD"))
                full << passwordFile(kPassword);
            else if (a == QLatin1String("PLAN"))
                full << planFile();
            else
                full << a;
        }
        return full;
    }

private:
    // The folder and all files made in it are deleted with the runner. Paths taken from path() are
    // therefore good only as long as the runner lives.
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    QString m_errorTerminal;
    // Mutable because the methods that write files are const, as run() is; the number only keeps
    // names apart and changes nothing a run can see. Password files and plans count with it
    // together.
    mutable int m_files = 0;
};

} // namespace

// Each test makes its own CliRunner, so the tests can run alone or in another order. A slot ending
// in _data fills the table for the slot of the same name, which then runs once for each row.
class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void usageAndInput_data();
    void usageAndInput();
    void helpAndVersion();
    void programNamedAsTyped();
    void servicePassword_data();
    void servicePassword();
    void unreadableAdministratorsSettings();
    void wrongPasswordSlowsTheNextRun();
    void readingTheLogOnAFreshAccountMakesNoFolders();
    void portCannotBeOpened_data();
    void portCannotBeOpened();
    void portIsNoSerialPort_data();
    void portIsNoSerialPort();
    void portInUseOrForbidden();
    void progressBarOnATerminal();
    void loadSaveLoad();
    void jsonLoad();
    void oneJsonObjectFromEveryCommand_data();
    void oneJsonObjectFromEveryCommand();
    void identityFileThroughStandardStreams();
    void portFromTheEnvironment();
    void quietSaysOnlyTheResult();
    void beaconLeftInItsBootloader();
    void updateAndConfig();
    void againstTheSimulatorProgram_data();
    void againstTheSimulatorProgram();
    void identityFileRoundTrip();
    void badIdentityFiles_data();
    void badIdentityFiles();
    void outFileThroughAnotherUsersLink();
    void findTheBeaconsPort_data();
    void findTheBeaconsPort();
    void findsTheVirtualBeaconItsUserStarted();
    void productionLog_data();
    void productionLog();
    void floodedJobsEndInTime_data();
    void floodedJobsEndInTime();
    void batchPlanErrorsEscapedOnce();
    void hostileBeaconText_data();
    void hostileBeaconText();
};

// A failure or a skip here ends the whole test program before its first test. Without the test
// hooks the programs would take the machine's real settings, so nothing below would say anything
// reliable.
void TestCli::initTestCase() {
    QVERIFY2(!qEnvironmentVariable("ORVANE_CLI").isEmpty(), "ORVANE_CLI names the program under test");
#ifndef ORVANE_TEST_HOOKS
    QSKIP("The programs read the machine's settings: build with -DORVANE_TEST_HOOKS=ON (scripts/test does).");
#endif
}

// Rows of calls that the program has to refuse before it sends anything, with the exit code and a
// part of the message. Short texts only ask that the right option is named; where the full
// sentence stands in the row, its wording is part of the check, up to the line end.
void TestCli::usageAndInput_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("no command") << QStringList{"--demo"} << 2 << "no command given";
    QTest::newRow("unknown option") << QStringList{"--demo", "--frobnicate", "load"} << 2 << "--frobnicate";
    QTest::newRow("unknown command") << QStringList{"--demo", "unload"} << 2 << "unload";
    QTest::newRow("no port") << QStringList{"load"} << 2
                             << "orvane-cli: load needs a port: give --port PATH, --port auto (the one port where a "
                                "beacon answers) or --demo, or set ORVANE_PORT.\n";
    QTest::newRow("mistyped command") << QStringList{"--demo", "lod"} << 2
                                      << "orvane-cli: there is no command 'lod'; did you mean load?\n";
    // The mistyped option comes before the command, and its value could itself be taken for a
    // command. The expected answer still names the option as the mistake and points to the help of
    // load.
    QTest::newRow("mistyped option, the right way round")
        << QStringList{"--prot", "/dev/pts/10", "load"} << 2
        << "orvane-cli: the option --prot is not known; did you mean --port?\n"
           "Run 'orvane-cli help load' for its options.\n";
    QTest::newRow("mistyped option of a command") << QStringList{"--demo", "load", "--otu", "x.json"} << 2
                                                  << "orvane-cli: the option --otu is not known; did you mean --out?\n";
    QTest::newRow("nothing like it") << QStringList{"--demo", "--frobnicate", "load"} << 2
                                     << "orvane-cli: the option --frobnicate is not known.\n";
    QTest::newRow("a word where none belongs")
        << QStringList{"--demo", "load", "extra"} << 2 << "orvane-cli: load takes no argument 'extra'.\n";
    QTest::newRow("help for a mistyped command")
        << QStringList{"help", "raed-config"} << 2 << "there is no command 'raed-config'; did you mean read-config?";
    // Two options that contradict each other are refused instead of letting the last one win; the
    // same holds for a port given together with --demo further down.
    QTest::newRow("quiet and verbose") << QStringList{"--demo", "-q", "-v", "load"} << 2 << "--quiet";

    // An empty port, as an unset shell variable leaves it, is a usage error. It must not count as
    // a port that was not given.
    QTest::newRow("empty port") << QStringList{"--port", "", "load"} << 2 << "--port";
    QTest::newRow("port and demo") << QStringList{"--port", kNoPort, "--demo", "load"} << 2 << "--demo";
    QTest::newRow("option of another command") << QStringList{"--demo", "load", "--own", "1"} << 2 << "--own";
    // Ship rows are counted from 1 to 8. A row out of range, a row that is no number and a missing
    // equals sign each end in a message about the form K=MMSI or the range.
    QTest::newRow("ship row out of range") << QStringList{"--demo", "save", "--ship", "9=1"} << 2 << "1 to 8";
    QTest::newRow("ship row not a number") << QStringList{"--demo", "save", "--ship", "x=1"} << 2 << "1 to 8";
    QTest::newRow("ship without =") << QStringList{"--demo", "save", "--ship", "4"} << 2 << "K=MMSI";
    QTest::newRow("own not a number") << QStringList{"save", "--demo", "--own", "12ab"} << 2
                                      << "orvane-cli: Own MMSI is not a number; nothing was sent.\n";
    // 1000000000 is one more than the largest value of nine digits but still fits into 32 bits, so
    // the message is about the range. The next row, 2147483648, is one more than the largest
    // signed 32-bit number and is reported as no number at all.
    QTest::newRow("own out of range") << QStringList{"save", "--own", "1000000000", "--demo"} << 2
                                      << "orvane-cli: Own MMSI is not in the range 0 to 999999999; nothing was sent.\n";
    QTest::newRow("own beyond 32 bits") << QStringList{"--demo", "save", "--own", "2147483648"} << 2
                                        << "orvane-cli: Own MMSI is not a number; nothing was sent.\n";
    // The -5 stands as an argument of its own after --own. It has to be taken as the value of that
    // option and refused for its range, not mistaken for another option.
    QTest::newRow("own negative") << QStringList{"--demo", "save", "--own", "-5"} << 2
                                  << "orvane-cli: Own MMSI is not in the range 0 to 999999999; nothing was sent.\n";
    QTest::newRow("ship not a number") << QStringList{"--demo", "save", "--ship", "2=21100000x"} << 2
                                       << "orvane-cli: ShipID #2 is not a number; nothing was sent.\n";
    // 3000000 seconds are 3000000000 milliseconds, more than the 2147483647 that a signed 32-bit
    // number holds. Refusing the value keeps such a product from turning into a negative or short
    // timeout.
    QTest::newRow("timeout that would overflow")
        << QStringList{"--demo", "--timeout", "3000000", "read-config"} << 2 << "--timeout";
    // Twenty nines exceed even an unsigned 64-bit number, so the value cannot be read at all; it
    // has to be refused like any other bad timeout.
    QTest::newRow("timeout beyond 64 bits")
        << QStringList{"--demo", "--timeout", "99999999999999999999", "read-config"} << 2 << "--timeout";
    QTest::newRow("timeout zero") << QStringList{"--demo", "--timeout", "0", "read-config"} << 2 << "1 to 3600";
    QTest::newRow("timeout negative") << QStringList{"--demo", "--timeout=-1", "read-config"} << 2 << "--timeout";
    QTest::newRow("timeout not a number") << QStringList{"--demo", "load", "--timeout", "ten"} << 2 << "--timeout";
    QTest::newRow("update without file") << QStringList{"--demo", "update"} << 2 << "--file";
    QTest::newRow("file for load") << QStringList{"--demo", "load", "--file", "x.zeo"} << 2 << "--file";
    QTest::newRow("update with a missing file")
        << QStringList{"--demo", "update", "--file", "/nonexistent.zeo"} << 2
        << "orvane-cli: cannot use /nonexistent.zeo: No such file or directory; nothing was sent.\n";
    QTest::newRow("write-config without a serial")
        << QStringList{"--demo", "write-config", "--hw-rev", "3", "--model", "4711"} << 2 << "--serial";
    QTest::newRow("write-config with a bad revision")
        << QStringList{"--demo", "write-config", "--hw-rev", "x", "--serial", "260001234", "--model", "4711"} << 2
        << "'x' is not a valid integer value";
    // The hardware revision has to fit in one byte. 300 is a valid integer and passes the
    // conversion, so this row reaches the range check that the row before it, with x, does not.
    QTest::newRow("write-config with a revision above a byte")
        << QStringList{"--demo", "write-config", "--hw-rev", "300", "--serial", "260001234", "--model", "4711"} << 2
        << "0 to 255";
    // Written with an equals sign, so that the minus sign belongs to the value without doubt. It
    // ends in the same range message as 300.
    QTest::newRow("write-config with a negative revision")
        << QStringList{"--demo", "write-config", "--hw-rev=-1", "--serial", "260001234", "--model", "4711"} << 2
        << "0 to 255";
    // A log kept in memory would be gone when the program ends, so both the command that reads the
    // log and the one that writes it refuse such a database.
    QTest::newRow("log in memory") << QStringList{"log", "--db", ":memory:"} << 2 << "a database in memory is lost";
    QTest::newRow("batch with its log in memory")
        << QStringList{"batch", "--plan", "PLAN", "--port", "/dev/ttyUSB0", "--db", ":memory:"} << 2
        << "a database in memory is lost";
    // Found before the password is asked for or anything is opened.
    QTest::newRow("log in a database of an unknown kind")
        << QStringList{"log", "--db", "mysql://x"} << 2 << "mysql:// is no kind of database this program knows";
    QTest::newRow("batch with its log in a database of an unknown kind")
        << QStringList{"batch", "--plan", "PLAN", "--port", "/dev/ttyUSB0", "--db", "mysql://x"} << 2
        << "mysql:// is no kind of database this program knows";
    // PLAN appears twice and becomes two files: the first is the plan, the second takes the place
    // of the port. The password is right, so the refusal comes from the kind of file and not from
    // the password check.
    QTest::newRow("batch on a plain file")
        << QStringList{"--password-file", "PASSWORD", "batch", "--plan", "PLAN", "--port", "PLAN"} << 2
        << "is not a serial port: it is a regular file\nNothing was sent.";
    // /dev/null is a character device, as serial ports are, so looking at the file type alone
    // would accept it. The message shows that the program also asks whether the device is a
    // terminal.
    QTest::newRow("batch on a device that is no terminal")
        << QStringList{"--password-file", "PASSWORD", "batch", "--plan", "PLAN", "--port", "/dev/null"} << 2
        << "batch: port /dev/null is not a serial port: it is a character device that is not a terminal";
    // The short and the long form are the same option, and the batch takes several ports. Two
    // entries for one device would have two jobs compete for it, so the second is refused.
    QTest::newRow("batch with a port given twice")
        << QStringList{"--password-file", "PASSWORD", "batch",       "--plan", "PLAN", "-p",
                       "/dev/ttyUSB9",    "--port",   "/dev/ttyUSB9"}
        << 2 << "orvane-cli: /dev/ttyUSB9 names /dev/ttyUSB9, which is given already. Nothing was sent.\n";
    // The one row here with exit code 3: the entry is well formed, but no port belongs to it.
    // Usage errors end with 2, ports that cannot be used with 3.
    QTest::newRow("batch on a USB adapter that is not there")
        << QStringList{"--password-file", "PASSWORD", "batch", "--plan", "PLAN", "--port", "usb:1234:5678"} << 3
        << "orvane-cli: No serial port of this computer belongs to a USB adapter usb:1234:5678. The command 'ports' "
           "lists the ports with their USB adapters. Nothing was sent.\n";
    QTest::newRow("log checkpoint lines without --verify")
        << QStringList{"log", "--checkpoint", "orvane-checkpoint v1 x 1 00 - -"} << 2
        << "--checkpoint LINE goes with --verify.";
    // Three values are wrong at once and a single message names all of them: 2600 has four of nine
    // characters, 47 has two of four, and 310226 read as day, month and year is 31 February 2026.
    QTest::newRow("write-config names every bad value")
        << QStringList{"--demo", "--password-file", "PASSWORD", "write-config", "--hw-rev", "3", "--serial",
                       "2600",   "--model",         "47",       "--date",       "310226"}
        << 2
        << "orvane-cli: Serial-Number needs 9 characters. Model-Number needs 4 characters. Date of production 310226 "
           "does not exist. Nothing was sent.\n";
    // With only one value wrong the sentence ends in "; nothing was sent", while the row before,
    // with several, closes with a sentence of its own. Both forms are checked to the end.
    QTest::newRow("write-config with a short serial")
        << QStringList{"--demo", "--password-file", "PASSWORD", "write-config", "--hw-rev",
                       "3",      "--serial",        "2600",     "--model",      "4711"}
        << 2 << "orvane-cli: Serial-Number needs 9 characters; nothing was sent.\n";
}

void TestCli::usageAndInput() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    CliRunner cli;
    // A password is set for all rows, also for those that never reach the password check.
    // Otherwise a row with a service command could fail with the right exit code for the wrong
    // reason.
    QVERIFY(cli.setServicePassword(kPassword));
    const Run r = cli.run(cli.expand(args));
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    // Standard output is kept for results. A script that reads it must find nothing there when the
    // call was refused.
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

void TestCli::helpAndVersion() {
    CliRunner cli;
    const Run help = cli.run({"--help"});
    QCOMPARE(help.code, 0);
    QCOMPARE(cli.run({"help"}).out, help.out);
    // Each entry is searched on its own, so the order of the lines in the help does not matter.
    // The spaces at the end of an option make sure that the whole name stands there and not just
    // the beginning of a longer one.
    for (const char *line :
         {"Usage: orvane-cli [--port PATH | --port auto | --demo] [--json] [--timeout SECONDS] [--verbose | --quiet] "
          "[--password-file FILE] COMMAND [ARGS]",
          "  -p, --port PATH|auto ", "  -V, --version ", "  -q, --quiet ", "  -v, --verbose ", "  help [COMMAND] ",
          "  ports ", "  load [--out FILE] ", "  save [--from FILE] [--own MMSI] [--ship K=MMSI]...",
          "  log [--db DB] [--since DATE[THH:MM]] [--serial S] [--report FILE.html] [--until DATE[THH:MM]] "
          "[--station NAME] [--csv] [--verify] [--checkpoint [LINE]]... [--scrap SERIAL] [--reason TEXT] [--upgrade]",
          "  batch --plan PLAN.csv [--port P]... [--firmware FILE.zeo] [--db DB] [--journal FILE] [--new-log] [--once]",
          "  update --file FILE.zeo ", "  dk-update --file FILE.zeo ", "  read-config ",
          "  write-config --hw-rev N --serial TEXT --model TEXT [--date DDMMYY]",
          "K = 1..8 (the row \"ShipID #K\"); \"--ship K=\" empties it",
          "Exit codes: 0 success, 1 the job failed, 2 usage or invalid input, 3 the port cannot be opened."})
        QVERIFY2(help.out.contains(QLatin1String(line)), line);
    QVERIFY(help.err.isEmpty());

    // A command's help after the command, with the global options before it.
    const Run saveHelp = cli.run({"--demo", "save", "--help"});
    // Help for one command wins over running it, even with --demo in front. The option --hw-rev
    // belongs to write-config, so its absence shows that only the help for save was printed.
    QCOMPARE(saveHelp.code, 0);
    QVERIFY2(saveHelp.out.contains("--ship K=MMSI"), qPrintable(saveHelp.out));
    QVERIFY(!saveHelp.out.contains("--hw-rev"));
    QCOMPARE(cli.run({"help", "save"}).out, saveHelp.out);

    for (const char *flag : {"--version", "-V"}) {
        const Run version = cli.run({flag});
        QCOMPARE(version.code, 0);
        // ORVANE_VERSION is set when the test is built. Program and test have to come from the
        // same build, or this comparison fails though the option works.
        QCOMPARE(version.out, QStringLiteral("orvane-cli %1\n").arg(QStringLiteral(ORVANE_VERSION)));
    }
}

void TestCli::programNamedAsTyped() {
    CliRunner cli;
    const QString link = cli.path(QStringLiteral("beacon-tool"));
    // The link gives the same program a second name. All lines that tell the user what to type
    // must then show that name, so the test looks for the new one and for the absence of the old
    // one.
    QVERIFY(QFile::link(qEnvironmentVariable("ORVANE_CLI"), link));
    const Run version = cli.run({"--version"}, link);
    QCOMPARE(version.out, QStringLiteral("beacon-tool %1\n").arg(QStringLiteral(ORVANE_VERSION)));
    // A timeout of 0 is refused, which gives an error together with the hint to the command's
    // help. Both places where the name is printed are covered by one run.
    const Run wrong = cli.run({"--demo", "--timeout", "0", "load"}, link);
    QCOMPARE(wrong.code, 2);
    QVERIFY2(wrong.err.startsWith("beacon-tool: "), qPrintable(wrong.err));
    QVERIFY2(wrong.err.contains("beacon-tool help load"), qPrintable(wrong.err));
    QVERIFY2(!wrong.err.contains("orvane-cli"), qPrintable(wrong.err));
    QVERIFY(cli.run({"--help"}, link).out.startsWith("Usage: beacon-tool "));
}

void TestCli::servicePassword_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("password"); // the service password set before; empty: none
    QTest::addColumn<QString>("file");     // RIGHT, WRONG, SHARED (right, but group-readable), or none
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    // The port does not exist: exit 2 rather than 3 shows that the password was checked before the port was opened.
    const QStringList service[] = {
        {"--port", kNoPort, "save", "--own", "211234567"},
        {"--port", kNoPort, "dk-update", "--file", "ZEO"},
        {"--port", kNoPort, "read-config"},
        {"write-config", "--hw-rev", "3", "--serial", "260001234", "--model", "4711", "--port", kNoPort},
    };
    // Each of the four service commands gets the same five rows. Only the last, with the right
    // password, comes as far as the missing port and ends with 3; the other four end with 2 and so
    // show that the port was left alone.
    for (const QStringList &args : service) {
        const QString name = args.at(2).startsWith('-') ? args.at(0) : args.at(2);
        QTest::addRow("%s: no password set", qPrintable(name)) << args << ""
                                                               << "RIGHT" << 2 << "no service password is set";
        // The runner gives the program an empty standard input, so there is nobody to ask for the
        // password. The message then has to name the option that replaces the question.
        QTest::addRow("%s: not on a terminal, no file", qPrintable(name))
            << args << kPassword << "" << 2 << "--password-file FILE";
        QTest::addRow("%s: wrong password", qPrintable(name))
            << args << kPassword << "WRONG" << 2 << "Wrong service password. Nothing was sent to the beacon.";
        // The password in this file is right, and only the mode 0644 makes the program refuse it.
        // The message tells the remedy.
        QTest::addRow("%s: file others can read", qPrintable(name))
            << args << kPassword << "SHARED" << 2 << "chmod 600";
        QTest::addRow("%s: right password", qPrintable(name))
            << args << kPassword << "RIGHT" << 3 << "cannot be opened: No such file or directory.";
    }
    QTest::newRow("password file missing")
        << QStringList{"--port", kNoPort, "read-config"} << kPassword << "MISSING" << 2 << "No such file or directory";
    // Neither a password set nor a file given: these commands must still come as far as the port.
    // Saving ship rows alone is free, while the rows above show that --own makes save a service
    // job.
    QTest::newRow("load needs none") << QStringList{"--port", kNoPort, "load"} << ""
                                     << "" << 3 << "cannot be opened: No such file or directory.";
    QTest::newRow("save of ships needs none") << QStringList{"--port", kNoPort, "save", "--ship", "1=211000001"} << ""
                                              << "" << 3 << "cannot be opened: No such file or directory.";
    QTest::newRow("update needs none") << QStringList{"--port", kNoPort, "update", "--file", "ZEO"} << ""
                                       << "" << 3 << "cannot be opened: No such file or directory.";
}

void TestCli::servicePassword() {
    QFETCH(QStringList, args);
    QFETCH(QString, password);
    QFETCH(QString, file);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    CliRunner cli;
    // With an empty password in the row nothing is stored, which is the state of a machine where
    // the password was never set. Storing an empty one would be a different case.
    if (!password.isEmpty())
        QVERIFY(cli.setServicePassword(password));
    QStringList full = cli.expand(args);
    // The word in the row becomes a file here, after the runner exists. The wrong one differs from
    // the right password only in the case of its first letter, so the comparison has to be exact.
    // MISSING gives a path where no file was written, and an empty word gives no option at all.
    if (file == QLatin1String("RIGHT"))
        full << "--password-file" << cli.passwordFile(kPassword);
    else if (file == QLatin1String("WRONG"))
        full << "--password-file" << cli.passwordFile(QStringLiteral("orvane7x"));
    else if (file == QLatin1String("SHARED"))
        full << "--password-file" << cli.passwordFile(kPassword, 0644);
    else if (file == QLatin1String("MISSING"))
        full << "--password-file" << cli.path(QStringLiteral("no-such-file"));
    const Run r = cli.run(full);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    // The password must not show up in a message, neither when it was accepted nor when it was
    // refused. Both streams are searched, whatever the outcome of the row.
    QVERIFY2(!r.err.contains(kPassword) && !r.out.contains(kPassword), qPrintable(r.err));
}

// The administrator's settings exist but this user cannot read them: the tool says so, rather than calling the
// password wrong, and sends nothing.
void TestCli::unreadableAdministratorsSettings() {
    if (geteuid() != 0)
        QSKIP("Needs root to make a file that the user running the tool cannot read.");
    CliRunner cli;
    const QString system = cli.path(QStringLiteral("system.conf"));
    // With true as the last member the password goes into the system file, in the administrator's
    // place. No user file is written, so the program cannot fall back on another hash.
    QVERIFY(
        ServicePassword(PasswordStore{system, cli.path(QStringLiteral("user.conf")), true}).set(kPassword, nullptr));
    // The file belongs to root and is closed to others, while the folder keeps the right to pass
    // through. Without the 0711 the other user could not reach the password file in the same
    // folder either, and the run would fail for that reason instead.
    QCOMPARE(chmod(QFile::encodeName(system).constData(), 0600), 0);
    QCOMPARE(chmod(QFile::encodeName(QFileInfo(system).absolutePath()).constData(), 0711), 0);
    const QString password = cli.passwordFile(kPassword);
    // The password file is given to the user the program runs as. It stays at mode 0600, so it
    // passes the check for private files and can still be read.
    QCOMPARE(chown(QFile::encodeName(password).constData(), 65534, 65534), 0);

    const Run r = cli.run({"--port", kNoPort, "read-config", "--password-file", password},
                          qEnvironmentVariable("ORVANE_CLI"), true);
    // 99 comes from the step that changes the user, not from the program. Asking for it first
    // keeps a failure of the test's own setup from looking like a wrong exit code.
    QVERIFY2(r.code != 99, "cannot switch to the unprivileged user");
    QCOMPARE(r.code, 2);
    QCOMPARE(r.err, QStringLiteral("orvane-cli: The settings file %1 cannot be read: Permission denied, so the service "
                                   "password cannot be checked. Nothing was sent to the beacon.\n")
                        .arg(system));
}

void TestCli::portCannotBeOpened_data() {
    QTest::addColumn<QStringList>("args");
    const QStringList commands[] = {{"load"},
                                    {"save", "--ship", "1="},
                                    {"save", "--own", "211234567"},
                                    {"update", "--file", "ZEO"},
                                    {"dk-update", "--file", "ZEO"},
                                    {"read-config"},
                                    {"write-config", "--hw-rev", "3", "--serial", "260001234", "--model", "4711"}};
    // The command line itself serves as the row's name, so a failure shows at once which command
    // behaved differently.
    for (const QStringList &command : commands)
        QTest::newRow(qPrintable(command.join(' '))) << command;
}

void TestCli::portCannotBeOpened() {
    QFETCH(QStringList, args);
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    // All commands get the password file, also those that need no password; it is a global option
    // and stands before the command. With the password settled, the missing port is the only
    // reason left for failing.
    const Run r = cli.run(cli.expand(QStringList{"--port", kNoPort, "--password-file", "PASSWORD"} + args));
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.startsWith(
                 QStringLiteral("orvane-cli: the port %1 cannot be opened: No such file or directory.\n").arg(kNoPort)),
             qPrintable(r.err));
    QVERIFY2(r.err.contains("There is no device"), qPrintable(r.err));
    // At once: no wait for a beacon that cannot be there.
    QVERIFY2(r.elapsedMs < 5000, qPrintable(QString::number(r.elapsedMs)));
}

void TestCli::portIsNoSerialPort_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("a regular file") << "file";
    QTest::newRow("a folder") << "folder";
}

void TestCli::portIsNoSerialPort() {
    QFETCH(QString, what);
    CliRunner cli;
    const QString port = cli.path(what);
    // The file and the folder both exist, so opening the port does not fail for a missing path.
    // The program has to look at what it found and say that it is no serial port.
    if (what == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(port));
    } else {
        QFile file(port);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const Run r = cli.run({"--port", port, "load"});
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(QStringLiteral("%1 is no serial port. The command 'ports' lists").arg(port)),
             qPrintable(r.err));
}

// Two reasons for one exit code: the port is held by another program, or the user has no right to
// it. Both use the same virtual beacon, so the first program has to be gone before the second part
// starts, otherwise the port would still be reported as in use.
void TestCli::portInUseOrForbidden() {
    CliRunner cli;
    SimProgram sim;
    // The beacon stays silent so that the update has to wait for its whole timeout of three
    // seconds. This is the time in which the port is surely held.
    QVERIFY(sim.start({"--silent"}));

    // Another program holds the port: a firmware update waiting for a silent bootloader.
    QProcess holder;
    holder.start(qEnvironmentVariable("ORVANE_CLI"),
                 {"--port", sim.path(), "--timeout", "3", "update", "--file", cli.makeZeo(32 + 1552)});
    QVERIFY(holder.waitForStarted());
    const qint64 holderId = holder.processId();
    // The holder has the port once its lock file names it.
    QVERIFY(QTest::qWaitFor([&] { return PortAccess::examine(sim.path()).holderProcess == holderId; }, 10000));
    // This run has to take place while the holder still waits for its three seconds. Only the
    // result is kept here; it is checked after the holder has ended, so a failed check does not
    // leave that process behind.
    const Run busy = cli.run({"--port", sim.path(), "load"});
    // Ended by its own timeout, so that it removes its lock.
    QVERIFY(holder.waitForFinished(20000));
    QCOMPARE(busy.code, 3);
    QVERIFY2(busy.err.startsWith(QStringLiteral("orvane-cli: the port %1 cannot be opened: ").arg(sim.path())),
             qPrintable(busy.err));
    // The message names the program and its process number, taken from the lock. The number has to
    // be that of the holder started above, so a stale or foreign entry would not pass.
    QVERIFY2(busy.err.contains(QStringLiteral("%1 is in use by orvane-cli (process %2); end that program first.\n")
                                   .arg(sim.path())
                                   .arg(holderId)),
             qPrintable(busy.err));

    // A port the user may not use: as root, run as nobody; otherwise take the user's own rights away.
    const QByteArray device = QFile::encodeName(sim.path());
    // Mode bits do not stop root, so a test run by root hands the port to root and the group
    // dialout and starts the program as an unprivileged user. Anyone else takes the rights from
    // the device that belongs to him.
    const bool root = geteuid() == 0;
    QCOMPARE(chmod(device.constData(), root ? 0660 : 0000), 0);
    // The group is set where the machine has one of that name. The program started as nobody has
    // dropped all its groups, so the rights of the group do not help it.
    if (root) {
        const group *dialout = getgrnam("dialout");
        if (dialout)
            QCOMPARE(chown(device.constData(), 0, dialout->gr_gid), 0);
    }
    const Run forbidden = cli.run({"--port", sim.path(), "load"}, qEnvironmentVariable("ORVANE_CLI"), root);
    QCOMPARE(forbidden.code, 3);
    QVERIFY2(forbidden.err.startsWith(
                 QStringLiteral("orvane-cli: the port %1 cannot be opened: Permission denied.\n").arg(sim.path())),
             qPrintable(forbidden.err));
    QVERIFY2(forbidden.err.contains("dialout"), qPrintable(forbidden.err));
}

// A progress bar is drawn only for a terminal, so standard error gets a real pseudo-terminal here.
// The test holds the master end and reads what a user would have seen, control sequences included.
void TestCli::progressBarOnATerminal() {
    // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
    // becoming the controlling one of the test. The guard below closes the master also when a
    // check leaves the function early.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const auto closeMaster = qScopeGuard([master] { close(master); });
    CliRunner cli;
    cli.setErrorTerminal(QString::fromLocal8Bit(ptsname(master)));
    // The run ends before the test begins to read, so the program's whole drawing has to fit into
    // the buffer of the pseudo-terminal. A small update of 32 + 2 * 1552 + 9 = 3145 bytes keeps it
    // short.
    const Run r = cli.run({"--demo", "update", "--file", cli.makeZeo(32 + 2 * 1552 + 9)});
    QCOMPARE(r.code, 0);
    QByteArray shown;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    // Reading ends when nothing more arrives for 200 ms or when read reports an error or the end,
    // which Linux does once the last user of the slave has closed it.
    while (poll(&ready, 1, 200) > 0) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        shown.append(buffer, got);
    }
    // One line redrawn in place, ended before the final message (the terminal turns LF into CR LF).
    QVERIFY2(shown.contains("\r[##############################] block 4/4  3.1 KiB of 3.1 KiB"), shown.constData());
    // The sequence ESC [K clears the rest of the line, so that a shorter last state of the bar
    // leaves no characters of a longer one behind. After it comes the line end, and the final
    // message starts on a fresh line.
    QVERIFY2(shown.contains("\x1b[K\r\norvane-cli: the beacon confirmed the update.\r\n"), shown.constData());
    // A transfer this fast gives no rate to tell, and says none.
    QVERIFY2(!shown.contains("0 B/s") && !shown.contains("-:--"), shown.constData());
    // The lines with "progress:" are the form for output that is no terminal, as updateAndConfig()
    // sees it. The two forms must not be mixed.
    QVERIFY2(!shown.contains("progress:"), shown.constData());
}

void TestCli::loadSaveLoad() {
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    // Row 2 gets a value and row 1 is emptied by the entry without an MMSI. The own MMSI is part
    // of the call, which makes it a service job and is why the password file is needed.
    const Run save = cli.run(cli.expand({"--demo", "save", "--own", "211234567", "--ship", "2=211000002", "--ship",
                                         "1=", "--password-file", "PASSWORD"}));
    QCOMPARE(save.code, 0);
    QVERIFY2(save.err.contains("orvane-cli: the nine identities were written and read back.\n"), qPrintable(save.err));
    // A second process without a password: what it prints can only come from the demo state that
    // the first one stored.
    const Run load = cli.run({"--demo", "load"});
    QCOMPARE(load.code, 0);
    QVERIFY2(load.out.contains("Own MMSI:  211234567"), qPrintable(load.out));
    // The line end directly after the space shows that the row is empty and not just missing from
    // the list.
    QVERIFY(load.out.contains("ShipID #1: \n"));
    QVERIFY(load.out.contains("ShipID #2: 211000002"));
}

void TestCli::jsonLoad() {
    CliRunner cli;
    // The runner is new, so the demo beacon shows its initial contents. The option --json stands
    // after the command here and before it in other tests; both have to work.
    const Run r = cli.run({"load", "--json", "--demo"});
    QCOMPARE(r.code, 0);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    QCOMPARE(o.value("own_mmsi").toString(), QString("211234560"));
    QCOMPARE(o.value("firmware").toString(), QString("2.1.7"));
    const QJsonArray ships = o.value("ships").toArray();
    // Always eight entries, one for each row, with an empty text for an empty row. A reader can
    // therefore take the position in the list as the row: index 0 is ShipID #1.
    QCOMPARE(ships.size(), 8);
    QCOMPARE(ships.at(0).toString(), QString("244123456"));
    QCOMPARE(ships.at(7).toString(), QString());
}

// One row for success or failure of the commands, so that a script can rely on one frame around
// every result. The last column has two meanings: a key of the result when the code is 0, the kind
// of the error otherwise. An empty one asks for nothing beyond the frame.
void TestCli::oneJsonObjectFromEveryCommand_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("has"); // a key of the result, or the error's kind
    QTest::newRow("ports") << QStringList{"ports"} << 0 << "ports"
                           << "ports";
    QTest::newRow("load") << QStringList{"--demo", "load"} << 0 << "load"
                          << "own_mmsi";
    QTest::newRow("save") << QStringList{"--demo", "save", "--ship", "3=211000003"} << 0 << "save"
                          << "ships";
    QTest::newRow("update") << QStringList{"--demo", "update", "--file", "ZEO"} << 0 << "update"
                            << "";
    QTest::newRow("dk-update") << QStringList{"--demo", "dk-update", "--file", "ZEO", "--password-file", "PASSWORD"}
                               << 0 << "dk-update"
                               << "";
    QTest::newRow("read-config") << QStringList{"--demo", "read-config", "--password-file", "PASSWORD"} << 0
                                 << "read-config"
                                 << "values";
    QTest::newRow("write-config") << QStringList{"--demo", "--password-file", "PASSWORD",  "write-config", "--hw-rev",
                                                 "3",      "--serial",        "260009876", "--model",      "4712",
                                                 "--date", "010118"}
                                  << 0 << "write-config"
                                  << "crc";
    QTest::newRow("version") << QStringList{"-V"} << 0 << "version"
                             << "version";
    QTest::newRow("help") << QStringList{"help", "load"} << 0 << "help"
                          << "help";
    // The word is no command, so the object names none: `command` is there but empty. In the next
    // row the command was recognised and only its entry was bad, so its name is given.
    QTest::newRow("refused by the parser") << QStringList{"lod"} << 2 << ""
                                           << "usage";
    QTest::newRow("refused entry") << QStringList{"--demo", "save", "--ship", "2=x"} << 2 << "save"
                                   << "usage";
    QTest::newRow("bad write-config values")
        << QStringList{"--demo", "--password-file", "PASSWORD", "write-config", "--hw-rev",
                       "3",      "--serial",        "26",       "--model",      "47"}
        << 2 << "write-config"
        << "usage";
    QTest::newRow("port that is not there") << QStringList{"--port", kNoPort, "load"} << 3 << "load"
                                            << "port";
    QTest::newRow("no USB adapter like it") << QStringList{"--port", "usb:1234:5678", "load"} << 3 << "load"
                                            << "port";
    QTest::newRow("bad plan") << QStringList{"batch", "--plan", "/nonexistent.csv", "--port", kNoPort} << 2 << "batch"
                              << "usage";
    // The missing log counts as the kind "port" with exit code 3, the same as a port that cannot
    // be opened. NOLOG is replaced by a path in the runner's folder where nothing was written.
    QTest::newRow("no log") << QStringList{"log", "--db", "NOLOG"} << 3 << "log"
                            << "port";
    QTest::newRow("set-service-password without input")
        << QStringList{"set-service-password"} << 2 << "set-service-password"
        << "usage";
    // The identity file and the JSON result would both go to standard output, and a reader could
    // not take them apart. The combination is refused, and the refusal itself is still one JSON
    // object.
    QTest::newRow("out and json to standard output") << QStringList{"--demo", "load", "--out", "-"} << 2 << "load"
                                                     << "usage";
}

void TestCli::oneJsonObjectFromEveryCommand() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, command);
    QFETCH(QString, has);
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    // The anchors make the pattern match whole arguments only, so a path or value that contains
    // the word would stay as it is.
    args.replaceInStrings(QRegularExpression("^NOLOG$"), cli.path("nolog.sqlite"));
    const Run r = cli.run(cli.expand(args << "--json"));
    QCOMPARE(r.code, code);
    // One line, one object, whatever went to standard error.
    QCOMPARE(r.out.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(r.out));
    QCOMPARE(o.value("format").toInt(), 1);
    QCOMPARE(o.value("command").toString(), command);
    QCOMPARE(o.value("ok").toBool(), code == 0);
    // The default of -1 matters for the rows that expect 0: without it a missing key would read as
    // 0 and pass for success.
    QCOMPARE(o.value("exit_code").toInt(-1), code);
    if (code == 0) {
        QVERIFY(!o.contains("error"));
        if (!has.isEmpty())
            QVERIFY2(o.contains(has), qPrintable(r.out));
        return;
    }
    const QJsonObject e = o.value("error").toObject();
    QCOMPARE(e.value("kind").toString(), has);
    // The words are the ones on standard error, without the program's name.
    const QString message = e.value("message").toString();
    // The first four words of the JSON message have to appear on standard error too. The
    // comparison takes section 0 to 3, split at spaces, so a message with fewer words is compared
    // as a whole.
    QVERIFY2(!message.isEmpty() && r.err.contains(message.section(' ', 0, 3)), qPrintable(r.out + r.err));
    QVERIFY2(message.endsWith('.') || message.endsWith('?'), qPrintable(message));
}

// An identity file can be passed through pipes: written with --out - and read with --from -. The
// test takes the output of one run, changes one row and feeds it to another.
void TestCli::identityFileThroughStandardStreams() {
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    const Run load = cli.run({"--demo", "load", "--out", "-"});
    QCOMPARE(load.code, 0);
    // The dash means standard output and must not be taken for a file name; otherwise a file
    // called "-" would lie in the working directory.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath("-")));
    const QJsonObject file = QJsonDocument::fromJson(load.out.toUtf8()).object();
    QCOMPARE(file.value("own_mmsi").toString(), QString("211234560"));
    QCOMPARE(file.value("format").toInt(), 1);

    // The file changed on its way back in, read from standard input.
    QJsonObject changed = file;
    QJsonArray ships = changed.value("ships").toArray();
    // The list counts from 0 and the rows from 1, so index 4 is ShipID #5, the row the last check
    // looks for.
    ships[4] = QStringLiteral("211000005");
    changed.insert("ships", ships);
    // The runner always gives an empty standard input, so this run is started by hand. It needs
    // the same three variables as the runner sets, or it would work on another demo state and find
    // no password.
    QProcess save;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_DEMO_STATE", cli.path("demo.ini"));
    env.insert(QString::fromLatin1(ServicePassword::kSettingsFileVariable), cli.path("user.conf"));
    env.insert(QString::fromLatin1(ServicePassword::kSystemSettingsFileVariable), cli.path("system.conf"));
    save.setProcessEnvironment(env);
    save.start(qEnvironmentVariable("ORVANE_CLI"),
               {"--demo", "save", "--from", "-", "--password-file", cli.passwordFile(kPassword)});
    QVERIFY(save.waitForStarted());
    save.write(QJsonDocument(changed).toJson());
    // The program can only know that the file is complete when its input ends. With the channel
    // left open it would go on reading until the wait below gives up.
    save.closeWriteChannel();
    QVERIFY(save.waitForFinished(60000));
    QCOMPARE(save.exitCode(), 0);
    QVERIFY(cli.run({"--demo", "load"}).out.contains("ShipID #5: 211000005"));
}

void TestCli::portFromTheEnvironment() {
    CliRunner cli;
    cli.setEnvironment("ORVANE_PORT", kNoPort);
    // The environment's port is the default; one given wins; --demo needs none.
    const Run fromEnvironment = cli.run({"load"});
    QCOMPARE(fromEnvironment.code, 3);
    QVERIFY2(fromEnvironment.err.contains(kNoPort), qPrintable(fromEnvironment.err));
    // The two missing ports have different names, so the message shows which one was used. An
    // option given in the call goes before the variable.
    const Run given = cli.run({"-p", kNoPort + "-other", "load"});
    QCOMPARE(given.code, 3);
    QVERIFY2(given.err.contains(kNoPort + "-other"), qPrintable(given.err));
    // The variable is still set, and yet --demo is not refused as a second choice of port. Only a
    // port given as an option conflicts with it.
    QCOMPARE(cli.run({"--demo", "load"}).code, 0);
}

void TestCli::quietSaysOnlyTheResult() {
    CliRunner cli;
    // The same kind of update that prints progress and a closing message elsewhere. With -q
    // nothing at all may go to standard error, so the exit code alone tells the success.
    const Run update = cli.run({"--demo", "-q", "update", "--file", cli.makeZeo(32 + 2 * 1552 + 9)});
    QCOMPARE(update.code, 0);
    QCOMPARE(update.err, QString());
    const Run save = cli.run({"--demo", "--quiet", "save", "--ship", "1=211000001"});
    QCOMPARE(save.code, 0);
    QCOMPARE(save.err, QString());
    // Errors are still said.
    const Run failed = cli.run({"-q", "--port", kNoPort, "load"});
    QCOMPARE(failed.code, 3);
    QVERIFY2(failed.err.startsWith("orvane-cli: "), qPrintable(failed.err));
}

// Four beacons in turn: one that waits in its bootloader, one whose update fails, one that missed
// requests, and one that says nothing. Only the first two may be called beacons in their
// bootloader, because the advice to run an update would be wrong for the others.
void TestCli::beaconLeftInItsBootloader() {
    SimProgram sim;
    QVERIFY(sim.start({"--in-bootloader"}));
    CliRunner cli;
    // The advice contains the real port, so that it can be copied as it stands. It is built once
    // with the path of the first beacon and adapted for the second one below.
    const QString remedy = QStringLiteral("An update (with the same update file or another) brings it back: "
                                          "orvane-cli --port %1 update --file FILE.zeo\n")
                               .arg(sim.path());
    // Both commands ask for identities and meet the same state, so they have to give the same
    // text. The exit code is 1 and not 3: the port could be opened, only the job failed.
    for (const char *command : {"load", "save"}) {
        const Run r = cli.run({"--port", sim.path(), command});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, "orvane-cli: the beacon waits in its bootloader, as a stopped or failed update leaves it: it "
                        "answers no identity request until an update has been completed.\n" +
                            remedy);
    }
    // Scripts should not have to search the text for this state, so the JSON error has a kind of
    // its own for it.
    const Run json = cli.run({"--port", sim.path(), "--json", "load"});
    QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).object().value("error").toObject().value("kind").toString(),
             QString("in_bootloader"));
    // The update brings it back.
    QCOMPARE(cli.run({"--port", sim.path(), "update", "--file", cli.makeZeo(32 + 1552)}).code, 0);
    QCOMPARE(cli.run({"--port", sim.path(), "load"}).code, 0);

    // A transfer that failed after firmware was handed over says where it left the beacon.
    SimProgram failing;
    // The bootloader reports its error at block 2, when it has already taken firmware. From then
    // on the old firmware cannot be counted on, which is why the message has to say where the
    // beacon stands.
    QVERIFY(failing.start({"--error-at", "2"}));
    const Run update = cli.run({"--port", failing.path(), "update", "--file", cli.makeZeo(32 + 3 * 1552)});
    QCOMPARE(update.code, 1);
    QVERIFY2(update.err.endsWith("orvane-cli: the bootloader answered Error.\nThe beacon waits in its bootloader "
                                 "now.\n" +
                                 remedy.arg(failing.path()).replace(sim.path(), failing.path())),
             qPrintable(update.err));
    // A beacon that missed the own-MMSI requests but runs its firmware answers again after the bootloader's
    // question and the restart: the load says what it missed, and the beacon is not left in its bootloader.
    SimProgram missed;
    // The beacon ignores the request for the own MMSI three times, which uses up the three trials
    // of the load. The number after the colon is how often it does so; afterwards it answers, and
    // the second load succeeds.
    QVERIFY(missed.start({"--drop", "PZEO,GET,MMSI:3"}));
    const Run once = cli.run({"--port", missed.path(), "load"});
    QCOMPARE(once.code, 1);
    QCOMPARE(once.err, QString("orvane-cli: the beacon did not answer for Own MMSI.\n"));
    QCOMPARE(cli.run({"--port", missed.path(), "load"}).code, 0);
    // A beacon that merely does not answer is not called one in its bootloader.
    SimProgram silent;
    // Complete silence does not show where the beacon stands. The program therefore keeps to what
    // it knows, the missing answer, and gives no advice about an update.
    QVERIFY(silent.start({"--silent"}));
    const Run none = cli.run({"--port", silent.path(), "load"});
    QCOMPARE(none.code, 1);
    QCOMPARE(none.err, QString("orvane-cli: the beacon did not answer for Own MMSI.\n"));
}

void TestCli::updateAndConfig() {
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    const QString password = cli.passwordFile(kPassword);
    // The payload is 3145 bytes, which the last progress line gives as 3.1 KiB: 3145 / 1024 is
    // 3.07, rounded up to one decimal. The last piece of 9 bytes makes sure that a block shorter
    // than the others is sent and counted.
    const Run update = cli.run({"--demo", "update", "--file", cli.makeZeo(32 + 2 * 1552 + 9)});
    QCOMPARE(update.code, 0);
    QVERIFY2(update.err.contains("progress: block 4/4  3.1 KiB of 3.1 KiB"), qPrintable(update.err));
    QVERIFY2(update.err.endsWith("orvane-cli: the beacon confirmed the update.\n"), qPrintable(update.err));

    // The job sends the firmware and also changes the own MMSI: the first three digits become 972
    // and the other six stay, so 211234560 turns into 972234560. A separate load then confirms
    // that the beacon kept it.
    const Run dk = cli.run({"--demo", "dk-update", "--file", cli.makeZeo(32 + 1552), "--password-file", password});
    QCOMPARE(dk.code, 0);
    QVERIFY2(dk.err.contains("orvane-cli: the own MMSI was rewritten to 972234560 and read back.\n"),
             qPrintable(dk.err));
    QVERIFY2(dk.err.endsWith("orvane-cli: the beacon confirmed the update.\n"), qPrintable(dk.err));
    const Run after = cli.run({"--demo", "--json", "load"});
    QCOMPARE(QJsonDocument::fromJson(after.out.toUtf8()).object().value("own_mmsi").toString(), QString("972234560"));

    const Run read = cli.run({"--demo", "--json", "read-config", "--password-file", password});
    QCOMPARE(read.code, 0);
    const QJsonObject device = QJsonDocument::fromJson(read.out.toUtf8()).object();
    // QJsonObject returns its keys sorted, so the list is in alphabetical order. The comparison is
    // exact: a key added to the result has to be added here as well.
    QCOMPARE(device.keys(), (QStringList{"bl_ver", "command", "date", "exit_code", "format", "hw_rev", "ok", "part_no",
                                         "serial", "sw_ver", "values"}));
    // The fields at the top hold the text as the beacon sent it, with its prefix; `values` holds
    // the same information ready for use. Here SNR:260001234 stands beside 260001234, and the
    // revision is a number instead of a text.
    QCOMPARE(device.value("serial").toString(), QString("SNR:260001234"));
    // The values without the beacon's prefixes, the date as a date.
    const QJsonObject values = device.value("values").toObject();
    QCOMPARE(values.value("serial").toString(), QString("260001234"));
    QCOMPARE(values.value("hw_rev").toInt(-1), 3);
    QCOMPARE(values.value("date").toString(), QString("2026-03-15"));
    QCOMPARE(values.value("part_no").toString(), QString("4711"));
    QCOMPARE(values.value("sw_ver").toString(), QString("2.1.7"));
    QCOMPARE(values.value("bl_ver").toString(), QString("1.04"));
    // The device information is the result: once, on standard output.
    const Run readText = cli.run({"--demo", "read-config", "--password-file", password});
    QCOMPARE(readText.code, 0);
    QCOMPARE(readText.out.count("SNR:260001234"), 1);
    QVERIFY2(!readText.err.contains("SNR:"), qPrintable(readText.err));

    // The revision 200 is above 127, so it would show if the byte were treated as a signed number
    // on its way into the record.
    const Run write = cli.run({"--demo", "--password-file", password, "write-config", "--hw-rev", "200", "--serial",
                               "260009876", "--model", "4712", "--date", "010118"});
    QCOMPARE(write.code, 0);
    const QStringList lines = write.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // The first line is the CRC as eight hexadecimal digits, the second the record as 56 digits,
    // that is 28 bytes including the CRC at its end.
    QCOMPARE(lines.at(0).size(), 8);
    QCOMPARE(lines.at(1).size(), 56);
    // C8 is 200, the revision. The digits of the serial number follow as ASCII characters: 2 is
    // 32, 6 is 36, 0 is 30, and so on to the last 6.
    QVERIFY(lines.at(1).startsWith("C8323630303039383736"));
    // The record ends in its CRC, least significant byte first.
    const QString crc = lines.at(0);
    // The four pairs of digits are taken from the back to the front. A CRC printed as 12345678
    // would have to end the record as 78563412.
    QCOMPARE(lines.at(1).right(8), crc.mid(6, 2) + crc.mid(4, 2) + crc.mid(2, 2) + crc.mid(0, 2));
}

// Each row gives the switches of the virtual beacon that bring about one fault, then the command
// to run against it, the exit code and a part of the message. The few rows with code 0 mark the
// limit up to which the program has to cope by itself.
void TestCli::againstTheSimulatorProgram_data() {
    QTest::addColumn<QStringList>("simSwitches");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("stderrHas");
    QTest::newRow("silent beacon: load fails") << QStringList{"--silent"} << QStringList{"load"} << 1
                                               << "orvane-cli: the beacon did not answer for Own MMSI.\n";
    // The beacon counts its ship entries from 0, so entry 3 is the row the user knows as ShipID
    // #4. Three requests are dropped, one for each trial, and the job ends with the row named.
    QTest::newRow("one ship unanswered") << QStringList{"--drop", "PZEO,GET,NSHID,3:3"} << QStringList{"load"} << 1
                                         << "orvane-cli: the beacon did not answer for ShipID #4.\n";
    // The same fault with only two requests dropped: the third trial is answered and nothing of it
    // is left in the result. Together with the row above this fixes the number of trials at three.
    QTest::newRow("a reply lost twice is asked for again")
        << QStringList{"--drop", "PZEO,GET,NSHID,3:2"} << QStringList{"load"} << 0 << "";
    QTest::newRow("save: one ship unanswered")
        << QStringList{"--drop", "PZEO,GET,NSHID,5:3"} << QStringList{"save", "--ship", "1=211000001"} << 1
        << "orvane-cli: the beacon did not answer for ShipID #6.\n";
    // The job would put 972 in place of the first three digits, which makes sense only for a
    // number of nine. It stops before anything is written.
    QTest::newRow("DK job with an own MMSI of eight digits")
        << QStringList{"--own", "21123456"} << QStringList{"dk-update", "--file", "ZEO", "--password-file", "PASSWORD"}
        << 1 << "orvane-cli: the beacon's own MMSI \"21123456\" is not nine digits; nothing was written.\n";
    // The bootloader keeps asking for the same block. Every request is a sign of life, so the
    // timeout of 60 seconds would not end the job; a limit on the repetitions has to.
    QTest::newRow("bootloader that never takes a block")
        << QStringList{"--repeat-always"} << QStringList{"--timeout", "60", "update", "--file", "ZEO"} << 1
        << "orvane-cli: the bootloader asked for the same block again too often.\n";
    // At 19200 baud and ten bits a byte about 1920 bytes pass in a second, so the 4688 bytes take
    // more than two seconds while the timeout is one. It therefore has to limit the wait for
    // progress and not the whole transfer.
    QTest::newRow("slow line: a transfer longer than the timeout goes on while blocks are taken")
        << QStringList{"--baud", "19200"} << QStringList{"--timeout", "1", "update", "--file", "ZEO"} << 0
        << "orvane-cli: the beacon confirmed the update.\n";
    // Entry 3 is ShipID #4 again. The value 1 is sent with leading zeros as 000000001, and the
    // beacon reports another one when it is read back. The message names both, so that the
    // difference can be seen.
    QTest::newRow("read-back mismatch")
        << QStringList{"--mismatch", "3"} << QStringList{"save", "--ship", "4=1"} << 1
        << "orvane-cli: the beacon holds \"000000002\" for ShipID #4 instead of \"000000001\".\n";
    QTest::newRow("bootloader error") << QStringList{"--error-at", "1"} << QStringList{"update", "--file", "ZEO"} << 1
                                      << "orvane-cli: the bootloader answered Error.\n";
    // The bootloader never answers the record; only the device information after a restart shows what it kept.
    const QStringList writeRecord{"write-config", "--password-file", "PASSWORD", "--hw-rev", "3",     "--serial",
                                  "260009876",    "--model",         "4711",     "--date",   "150326"};
    // The beacon accepts the record and keeps its old one. Comparing what it reports afterwards
    // with what was sent is the only way to notice, and the message names the field that differs
    // with both values.
    QTest::newRow("a production record the beacon does not keep")
        << QStringList{"--mismatch", "record"} << writeRecord << 1
        << "orvane-cli: the beacon reports another production record than was sent: serial reads 260001234, written "
           "260009876.\n";
    // Whether the loss shows while the record goes out or while it is read back, the record is not called written.
    QTest::newRow("a beacon that vanishes when the record arrives")
        << QStringList{"--close-at", "record"} << writeRecord << 1 << "orvane-cli: the port was lost";
    QTest::newRow("a production record the beacon reports back")
        << QStringList{} << writeRecord << 0 << "orvane-cli: the production record was written.\n";
    // The timeout from the call appears in the message, so the user sees which limit was reached.
    // Here it is 2 s, in the next row 1 s.
    QTest::newRow("silent bootloader times out")
        << QStringList{"--silent"} << QStringList{"--timeout", "2", "update", "--file", "ZEO"} << 1
        << "orvane-cli: the beacon did not answer within 2 s.\n";
    QTest::newRow("no device information")
        << QStringList{"--silent"} << QStringList{"--timeout", "1", "read-config", "--password-file", "PASSWORD"} << 1
        << "orvane-cli: the beacon did not answer within 1 s.\n";
    QTest::newRow("device lost mid-transfer")
        << QStringList{"--close-at", "2"} << QStringList{"update", "--file", "ZEO"} << 1
        << "orvane-cli: the port was lost: ";
    // The beacon expects 999999 bytes, far more than the small file holds. All blocks are taken
    // and yet the confirmation never comes, which must not be reported as success.
    QTest::newRow("last block not confirmed")
        << QStringList{"--image-size", "999999"} << QStringList{"update", "--file", "PLAIN"} << 1
        << "orvane-cli: the beacon did not confirm the update; check its firmware version.\n";
}

void TestCli::againstTheSimulatorProgram() {
    QFETCH(QStringList, simSwitches);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, stderrHas);
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    SimProgram sim;
    QVERIFY(sim.start(simSwitches));
    QStringList full{"--port", sim.path()};
    // PLAIN is known to this test only: expand() passes it on unchanged, and the file is made
    // here. All other words have been replaced by then.
    for (const QString &a : cli.expand(args)) {
        if (a == QLatin1String("PLAIN")) {
            // A payload whose first piece declares no length: the beacon goes by --image-size.
            QFile f(cli.path("plain.zeo"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("SWver: 9.9\r\n\r\n" + QByteArray(32 + 1552, 'x'));
            // The file has to be closed before the program starts, or part of its contents could
            // still be in the buffer of this process.
            f.close();
            full << f.fileName();
        } else {
            full << a;
        }
    }
    const Run r = cli.run(full);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
}

void TestCli::identityFileRoundTrip() {
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    const QString password = cli.passwordFile(kPassword);
    const QString file = cli.path(QStringLiteral("identities.json"));
    // The file and the JSON result are both asked for, each with its own target. The output of
    // this run is kept as the state to which the beacon has to return.
    const Run before = cli.run({"--demo", "--json", "load", "--out", file});
    QCOMPARE(before.code, 0);
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QJsonObject kept = QJsonDocument::fromJson(written.readAll()).object();
    QCOMPARE(kept.value("own_mmsi").toString(), QString("211234560"));
    QCOMPARE(kept.value("ships").toArray().at(1).toString(), QString("211987654"));
    QCOMPARE(kept.value("firmware").toString(), QString("2.1.7"));

    // Changed meanwhile, e.g. by someone else or a firmware update ...
    QCOMPARE(cli.run({"--demo", "save", "--own", "211000000", "--ship", "1=", "--ship", "5=211000005",
                      "--password-file", password})
                 .code,
             0);
    // Without this check the test would prove nothing: if the save above had no effect, the state
    // would also be equal at the end.
    QVERIFY(cli.run({"--demo", "--json", "load"}).out != before.out);
    // ... and put back as it was.
    const Run restore = cli.run({"--demo", "save", "--from", file, "--password-file", password});
    QCOMPARE(restore.code, 0);
    QVERIFY2(restore.err.contains("orvane-cli: the nine identities were written and read back.\n"),
             qPrintable(restore.err));
    // The whole output is compared, not single fields, so a row that the restore had forgotten
    // would show, whether it should be filled or empty.
    QCOMPARE(cli.run({"--demo", "--json", "load"}).out, before.out);

    // Options given with the file override its values.
    const Run overridden = cli.run({"--demo", "--json", "save", "--from", file, "--ship", "2=", "--own", "211234569",
                                    "--password-file", password});
    QCOMPARE(overridden.code, 0);
    const QJsonObject after = QJsonDocument::fromJson(cli.run({"--demo", "--json", "load"}).out.toUtf8()).object();
    QCOMPARE(after.value("own_mmsi").toString(), QString("211234569"));
    QCOMPARE(after.value("ships").toArray().at(0).toString(), QString("244123456"));
    QCOMPARE(after.value("ships").toArray().at(1).toString(), QString());

    // Applying a file writes the own MMSI: a service job.
    const Run withoutPassword = cli.run({"--demo", "save", "--from", file});
    // The call has no --own, but the file contains that number. The password is asked for by what
    // would be written and not by the options that were typed.
    QCOMPARE(withoutPassword.code, 2);
    QVERIFY2(withoutPassword.err.contains("--password-file FILE"), qPrintable(withoutPassword.err));
}

// Each row is one way in which an identity file can be wrong, with the sentence the user has to
// see. The two words in capitals stand for cases that no contents can describe.
void TestCli::badIdentityFiles_data() {
    QTest::addColumn<QString>("contents"); // FOLDER: a folder, MISSING: no file
    QTest::addColumn<QString>("errHas");
    QTest::newRow("not JSON") << "{"
                              << "Not JSON: unterminated object at offset 1.";
    QTest::newRow("not an object") << "[1,2]"
                                   << "Not an identity file: not a JSON object.";
    QTest::newRow("too few ships") << R"({"format":1,"own_mmsi":"211234560","ships":[]})"
                                   << R"("ships" has 0 entries; 8 expected.)";
    QTest::newRow("own MMSI not a number") << R"({"format":1,"own_mmsi":"21123456x","ships":["","","","","","","",""]})"
                                           << "Own MMSI is not a number.";
    // The value has ten digits and stands third in the list, so the message has to count from 1
    // and say ShipID #3.
    QTest::newRow("ship out of range")
        << R"({"format":1,"own_mmsi":"211234560","ships":["","","1234567890","","","","",""]})"
        << "ShipID #3 is not in the range 0 to 999999999.";
    QTest::newRow("unknown format version")
        << R"({"format":2,"own_mmsi":"211234560","ships":["","","","","","","",""]})"
        << "Unknown format version 2; this program reads version 1.";
    // Many JSON readers silently keep one of two equal keys. Which own MMSI the beacon would get
    // must not depend on that, so the file is refused.
    QTest::newRow("own MMSI twice")
        << R"({"format":1,"own_mmsi":"972000001","own_mmsi":"972000002","ships":["","","","","","","",""]})"
        << R"(Field "own_mmsi" is given twice.)";
    QTest::newRow("a folder") << "FOLDER"
                              << "Not a regular file.";
    QTest::newRow("missing") << "MISSING"
                             << "No such file or directory.";
}

void TestCli::badIdentityFiles() {
    QFETCH(QString, contents);
    QFETCH(QString, errHas);
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    const QString file = cli.path(QStringLiteral("identities.json"));
    // For MISSING nothing is created, and the path is still passed to the program. The FOLDER case
    // can be opened on some systems and only fails on reading, so the program has to look at the
    // kind of file.
    if (contents == QLatin1String("FOLDER")) {
        QVERIFY(QDir().mkdir(file));
    } else if (contents != QLatin1String("MISSING")) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(contents.toUtf8());
    }
    // Exit 2 rather than 3 against a port that does not exist: the file was refused before the port was opened.
    const Run r = cli.run(cli.expand({"--port", kNoPort, "save", "--from", file, "--password-file", "PASSWORD"}));
    QCOMPARE(r.code, 2);
    // The sentence is checked together with the path before it and the assurance after it, up to
    // the line end. The file's own text thus has to end with a full stop.
    QVERIFY2(r.err.contains(QStringLiteral("%1: %2 Nothing was sent to the beacon.\n").arg(file, errHas)),
             qPrintable(r.err));

    // An identity file that cannot be written is refused before the beacon is asked, too.
    const Run out = cli.run({"--port", kNoPort, "load", "--out", cli.path(QStringLiteral("no-folder/ids.json"))});
    // The port is missing as well, but the code is 2: the target of the output is examined before
    // the port is opened, so that no job runs whose result could not be kept.
    QCOMPARE(out.code, 2);
    QVERIFY2(out.err.contains("is in a folder that does not exist."), qPrintable(out.err));
}

// In a folder where everybody may write, another user can put a link in place of the output file.
// The program must not follow it, while a link of the user's own stays usable. The same link is
// tried with both owners, so the owner is the only difference.
void TestCli::outFileThroughAnotherUsersLink() {
    if (geteuid() != 0)
        QSKIP("Making a link that belongs to another user needs root.");
    CliRunner cli;
    const QString mine = cli.path(QStringLiteral("mine.json"));
    QFile file(mine);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("mine");
    file.close();
    const QString shared = cli.path(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    // Everybody may write here, and the leading 1 is the sticky bit: the usual rights of /tmp. The
    // message calls such a folder shared.
    QCOMPARE(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString link = shared + QStringLiteral("/ids.json");
    QVERIFY(QFile::link(mine, link));
    // lchown changes the owner of the link itself. chown would follow it and give away the file it
    // points to instead.
    QCOMPARE(lchown(QFile::encodeName(link).constData(), 65534, 65534), 0);

    const Run planted = cli.run({"--demo", "load", "--out", link});
    QCOMPARE(planted.code, 2);
    QVERIFY2(planted.err.contains(QStringLiteral("the identity file %1 is a symbolic link of another user (uid 65534) "
                                                 "in the shared folder %2; it is not written through.")
                                      .arg(link, shared)),
             qPrintable(planted.err));
    // Neither the identities nor a part of them may appear on standard output, and the target has
    // to hold its four old characters. The file is closed afterwards, because the same object is
    // opened again below.
    QVERIFY(planted.out.isEmpty());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("mine"));
    file.close();

    // One's own link is written through.
    QCOMPARE(lchown(QFile::encodeName(link).constData(), geteuid(), getegid()), 0);
    const Run own = cli.run({"--demo", "load", "--out", link});
    QCOMPARE(own.code, 0);
    // Still a link after the run: the contents went into the file behind it. Replacing the link by
    // a new file would have left mine.json as it was.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("\"own_mmsi\""));
}

void TestCli::findTheBeaconsPort_data() {
    QTest::addColumn<QStringList>("beacons"); // one virtual beacon per entry: its switches ("" none, "silent")
    QTest::addColumn<QStringList>("others");  // further entries of the port list that are no beacon
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("errHas"); // BEACON1, BEACON2: the beacons' ports
    QTest::newRow("one beacon") << QStringList{""} << QStringList{} << 0
                                << "Beacon found on BEACON1 (MMSI 211234560, firmware 2.1.7).\n";
    // The silent port comes first and the missing one last, so the search has to go on after a
    // failure. The report names the beacon found and then, each with its reason, the ports that
    // were tried in vain.
    QTest::newRow("one beacon among a silent port and a missing one")
        << QStringList{"silent", ""} << QStringList{kNoPort} << 0
        << "Beacon found on BEACON2 (MMSI 211234560, firmware 2.1.7).\nNo answer: BEACON1\nCannot be opened: " +
               kNoPort + " (No such file or directory)\n";
    // With two answers the program does not pick one, since the job might reach the wrong beacon.
    // The different own MMSIs in the message help the user to choose.
    QTest::newRow("two beacons") << QStringList{"", "own"} << QStringList{} << 3
                                 << "Beacons answered on 2 ports; choose one: BEACON1 (MMSI 211234560, firmware "
                                    "2.1.7), BEACON2 (MMSI 211000777, firmware 2.1.7).\n";
    QTest::newRow("no beacon answers") << QStringList{"silent"} << QStringList{} << 3
                                       << "No beacon answered.\nNo answer: BEACON1\n";
    // An empty list is a case of its own: no port was asked, so the text must not say that no
    // beacon answered.
    QTest::newRow("no ports") << QStringList{} << QStringList{} << 3 << "No serial ports found.\n";
}

void TestCli::findTheBeaconsPort() {
#ifndef ORVANE_TEST_HOOKS
    QSKIP("The port list for --port auto is given through a test hook.");
#endif
    QFETCH(QStringList, beacons);
    QFETCH(QStringList, others);
    QFETCH(int, code);
    QFETCH(QString, errHas);
    // SimProgram holds a QProcess and can be neither copied nor moved, so the vector keeps
    // pointers. All beacons run until the end of the function, since the program asks them one
    // after the other.
    std::vector<std::unique_ptr<SimProgram>> sims;
    QStringList ports;
    for (const QString &beacon : beacons) {
        QStringList switches;
        if (beacon == QLatin1String("silent"))
            switches << "--silent";
        else if (beacon == QLatin1String("own"))
            switches << "--own"
                     << "211000777";
        sims.push_back(std::make_unique<SimProgram>());
        QVERIFY(sims.back()->start(switches));
        ports << sims.back()->path();
        // The size after the push is the number of the beacon, counted from 1, so the first one
        // fills in BEACON1. BEACON1 is also the beginning of BEACON10, so a row has to stay below
        // ten beacons.
        errHas.replace(QStringLiteral("BEACON%1").arg(sims.size()), sims.back()->path());
    }
    CliRunner cli;
    // The ports are joined by colons in the order in which they are to be asked. In a row without
    // beacons the variable is set but empty, which stands for a machine without ports.
    cli.setEnvironment(QStringLiteral("ORVANE_PORT_LIST"), (ports + others).join(QLatin1Char(':')));
    const Run r = cli.run({"--port", "auto", "--json", "load"});
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.startsWith(errHas), qPrintable(r.err));
    const QJsonObject result = QJsonDocument::fromJson(r.out.toUtf8()).object();
    if (code == 0) {
        QCOMPARE(result.value("own_mmsi").toString(), QString("211234560"));
    } else {
        QCOMPARE(result.value("exit_code").toInt(), code);
        // The JSON message is the first line of the text on standard error. The lines after it,
        // which list the single ports, are left out of it.
        QCOMPARE(result.value("error").toObject().value("message").toString(), errHas.section('\n', 0, 0));
    }
}

void TestCli::findsTheVirtualBeaconItsUserStarted() {
    // No test hook: the virtual beacon announces its pseudo-terminal in the user's runtime folder, and the port list
    // of `--port auto` asks it after the machine's serial ports.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ORVANE_PORT_LIST"));
    // Beacon and program have to get the same runtime folder, because that is where they meet. A
    // folder made for this test keeps beacons that the user has running out of the search.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    SimProgram sim;
    QVERIFY(sim.start({}, env));
    CliRunner cli;
    cli.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    const Run found = cli.run({"--port", "auto", "--json", "load"});
    QCOMPARE(found.code, 0);
    QVERIFY2(found.err.contains(QStringLiteral("Beacon found on %1 (MMSI 211234560").arg(sim.path())),
             qPrintable(found.err));
    const Run listed = cli.run({"ports"});
    QCOMPARE(listed.code, 0);
    // In the list of ports the path and its description are separated by a tab, so a script can
    // split the line there.
    QVERIFY2(listed.out.contains(sim.path() + "\tvirtual beacon\n"), qPrintable(listed.out));

    // Once the beacon has ended, its port is not asked any more.
    const QString path = sim.path();
    // The beacon is ended in the middle of the test, and stop() waits until it is gone. The run
    // after it must not even name the old path among the ports that did not answer.
    sim.stop();
    const Run gone = cli.run({"--port", "auto", "--json", "load"});
    QCOMPARE(gone.code, 3);
    QVERIFY2(!gone.err.contains(path), qPrintable(gone.err));
}

// Columns that are empty ask for nothing, so each row checks only what it is about. The capital
// words become paths when the row runs, since the databases are made anew for each row.
void TestCli::productionLog_data() {
    QTest::addColumn<QStringList>("args"); // DB: a log with two rows; TAMPERED: the same with a row changed since
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("outLacks");
    QTest::addColumn<QString>("errHas");
    QTest::newRow("list") << QStringList{"log", "--db", "DB"} << 0 << "260009999"
                          << ""
                          << "";
    QTest::newRow("one serial") << QStringList{"log", "--serial", "260009999", "--db", "DB"} << 0 << "260009999"
                                << "260001234"
                                << "";
    QTest::newRow("CSV") << QStringList{"--verbose", "log", "--db", "DB", "--csv"} << 0 << R"("260001234","4711")"
                         << ""
                         << "";
    // The message of the second attempt contains a sequence that would clear the screen. It has to
    // be printed as the visible text \x1B[2J.
    QTest::newRow("text from the log escaped") << QStringList{"log", "--db", "DB"} << 0 << "lost \\x1B[2J"
                                               << ""
                                               << "";
    QTest::newRow("verify") << QStringList{"log", "--db", "DB", "--verify"} << 0 << ""
                            << ""
                            << "";
    // The same command as in the row before, on a copy in which one serial number was changed
    // afterwards. Only the exit code tells the difference between the rows.
    QTest::newRow("verify a changed row") << QStringList{"log", "--db", "TAMPERED", "--verify"} << 1 << ""
                                          << ""
                                          << "";
    QTest::newRow("not a date") << QStringList{"log", "--db", "DB", "--since", "2026-13-01"} << 2 << ""
                                << ""
                                << "Not a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM, UTC): 2026-13-01";
    QTest::newRow("verify takes no filter") << QStringList{"log", "--db", "DB", "--verify", "--csv"} << 2 << ""
                                            << ""
                                            << "--verify";
    QTest::newRow("no log there") << QStringList{"log", "--db", "MISSING"} << 3 << ""
                                  << ""
                                  << "there is no production log";
    QTest::newRow("empty --db") << QStringList{"log", "--db", ""} << 2 << ""
                                << ""
                                << "--db";
    // The text that must be missing is a station name followed by the spaces of a table column.
    // Its absence shows that the table for people was not printed along with the JSON.
    QTest::newRow("JSON") << QStringList{"--json", "log", "--db", "DB"} << 0 << R"("serial":"260009999")"
                          << "station-1   "
                          << "";
    // The 2 after the station's name agrees with the two attempts in the log. The rest of the line
    // is not fixed, because the station's key is generated anew each time.
    QTest::newRow("checkpoints") << QStringList{"log", "--db", "DB", "--checkpoint"} << 0
                                 << "orvane-checkpoint v1 station-1 2 "
                                 << ""
                                 << "";
    // A checkpoint vouches for the log up to that point, so none may be printed for a log that
    // does not verify. The reason goes to standard error.
    QTest::newRow("checkpoints of a changed log") << QStringList{"log", "--db", "TAMPERED", "--checkpoint"} << 1 << ""
                                                  << "orvane-checkpoint"
                                                  << "no checkpoint is given for it";
}

void TestCli::productionLog() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, outHas);
    QFETCH(QString, outLacks);
    QFETCH(QString, errHas);
    CliRunner cli;
    const QString db = cli.path(QStringLiteral("log.db"));
    {
        // The braces end the life of the log before its file is copied. The second attempt starts
        // as a copy of the first and changes only serial number, outcome and message.
        ProductionLog log(QStringLiteral("station-1"), StationKey::generate());
        QVERIFY2(log.open(db), qPrintable(log.errorString()));
        Attempt done;
        done.port = QStringLiteral("/dev/ttyUSB0");
        done.serial = QStringLiteral("260001234");
        done.model = QStringLiteral("4711");
        done.hwRevision = 3;
        done.date = QStringLiteral("150326");
        done.outcome = AttemptOutcome::Done;
        QVERIFY(log.append(done));
        Attempt lost = done;
        lost.serial = QStringLiteral("260009999");
        lost.outcome = AttemptOutcome::DeviceLost;
        lost.message = QStringLiteral("lost ") + QChar(0x1b) + QStringLiteral("[2J");
        QVERIFY(log.append(lost));
    }
    const QString tampered = cli.path(QStringLiteral("tampered.db"));
    // The change is made in a copy, so both the untouched and the changed log exist for each row,
    // and the row picks one by its word.
    QVERIFY(QFile::copy(db, tampered));
    {
        QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tamper"));
        sql.setDatabaseName(tampered);
        QVERIFY(sql.open());
        QSqlQuery query(sql);
        // The test asks the database for its tables instead of relying on a name. A table without
        // a serial column makes the update fail, which is no harm: the loop goes on until one
        // update succeeds and, because of the short circuit, tries none after it.
        QVERIFY(query.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'")));
        QStringList tables;
        while (query.next())
            tables << query.value(0).toString();
        bool changed = false;
        for (const QString &table : tables)
            changed = changed || query.exec(QStringLiteral("UPDATE %1 SET serial = '260005555' WHERE serial = "
                                                           "'260001234'")
                                                .arg(table));
        QVERIFY2(changed, qPrintable(tables.join(',')));
        sql.close();
    }
    // The connection may be removed only when no QSqlDatabase or QSqlQuery uses it any more, which
    // the end of the block above ensures. The name is then free for the next row.
    QSqlDatabase::removeDatabase(QStringLiteral("tamper"));

    for (QString &a : args)
        a = a == QLatin1String("DB")         ? db
            : a == QLatin1String("TAMPERED") ? tampered
            : a == QLatin1String("MISSING")  ? cli.path(QStringLiteral("none.db"))
                                             : a;
    const Run r = cli.run(args);
    QCOMPARE(r.code, code);
    // A text always contains the empty one, so an empty outHas passes by itself. For outLacks this
    // works the other way round, which is why the next line asks for it first.
    QVERIFY2(r.out.contains(outHas), qPrintable(r.out));
    QVERIFY2(outLacks.isEmpty() || !r.out.contains(outLacks), qPrintable(r.out));
    QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    // Holds for every row, whichever form the output takes: the raw control character from the log
    // must not reach the terminal.
    QVERIFY2(!r.out.contains(QChar(0x1b)), qPrintable(r.out));
}

void TestCli::floodedJobsEndInTime_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("load") << QStringList{"load"};
    QTest::newRow("save") << QStringList{"save", "--ship", "3=211000003"};
}

// A beacon that floods the line as fast as the pseudo-terminal takes it and answers nothing: the program reads all of
// it and still ends when the first item has had its three trials, with the item named. (A flood of valid replies that
// keeps the reply timer from running out is tried on the virtual clock, in the identity session's tests.)
void TestCli::floodedJobsEndInTime() {
    QFETCH(QStringList, args);
    CliRunner cli;
    SimProgram sim;
    QVERIFY(sim.start({"--flood-fast"}));
    const Run r = cli.run(QStringList{"--port", sim.path()} + args);
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err, QString("orvane-cli: the beacon did not answer for Own MMSI.\n"));
    QCOMPARE(r.out, QString());
    // Three trials of one second each, and the start.
    QVERIFY2(r.elapsedMs < IdentitySession::timeLimitMs(IdentityJob::Load),
             qPrintable(QStringLiteral("%1 ms").arg(r.elapsedMs)));
}

// What the plan's check says has its control characters written out once: "\x1B", not "\\x1B".
void TestCli::batchPlanErrorsEscapedOnce() {
    CliRunner cli;
    // The control character stands in the name of the plan and in its second line. Both are
    // printed in the same message, so an escape applied once more to the whole sentence would show
    // in either.
    const QString plan = cli.path(QStringLiteral("plan\x1b[2J.csv"));
    QFile file(plan);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("serial,model,hw_rev,own_mmsi\n26\x1b[2J012,4711,3,972001234\n");
    file.close();
    const Run r = cli.run({"batch", "--plan", plan, "--port", kNoPort});
    QCOMPARE(r.code, 2);
    const QString printedPlan = cli.path(QStringLiteral("plan\\x1B[2J.csv"));
    QCOMPARE(r.err,
             QStringLiteral("orvane-cli: %1: line 2: Serial-Number \"26\\x1B[2J012\" holds a control character.\n"
                            "orvane-cli: Nothing was sent.\n")
                 .arg(printedPlan));

    // The added carriage return makes this the name of a file that does not exist. It is printed
    // as \r, while ESC, for which there is no such short form, is printed as \x1B.
    const Run missing = cli.run({"batch", "--plan", plan + QStringLiteral("\r"), "--port", kNoPort});
    QCOMPARE(missing.code, 2);
    QCOMPARE(missing.err,
             QStringLiteral("orvane-cli: %1\\r: no such plan file\norvane-cli: Nothing was sent.\n").arg(printedPlan));
}

// Text from the beacon may contain anything, so the rows put control characters into each field
// that gets printed. Two things are checked: how the text is shown, and whether the value is still
// accepted. A firmware version may be odd, whereas an identity has to be nine digits.
void TestCli::hostileBeaconText_data() {
    QTest::addColumn<QString>("field"); // own, firmware, ship3, ship5, serial
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("errHas");
    const QString esc(QChar(0x1b));
    QTest::newRow("escape sequence in the firmware version")
        << "firmware"
        << "2.1" + esc + "[2J" + esc + "]0;owned" + QChar(0x07) << QStringList{"load"} << 0
        << "Firmware:  2.1\\x1B[2J\\x1B]0;owned\\x07\n"
        << "";
    // The character 0x9B alone does on some terminals what ESC and [ do together. It lies above
    // 0x7F, so escaping only the characters below the space would let it through.
    QTest::newRow("8-bit control sequence in the firmware version")
        << "firmware"
        << "2.1" + QString(QChar(0x9b)) + "31m" << QStringList{"load"} << 0 << "Firmware:  2.1\\x9B31m\n"
        << "";
    // With the ESC the value has nine characters, so a check of the length alone would accept it.
    // It is printed, escaped, and the exit code is still 1.
    QTest::newRow("escape in the own MMSI")
        << "own"
        << "21123456" + esc << QStringList{"load"} << 1 << "Own MMSI:  21123456\\x1B\n"
        << "the beacon's Own MMSI is not nine digits.";
    QTest::newRow("carriage return in the own MMSI")
        << "own"
        << "2112\r34567" << QStringList{"load"} << 1 << "Own MMSI:  2112\\r34567\n"
        << "the beacon's Own MMSI is not nine digits.";
    // An empty value has a message of its own, since there is nothing to show that could be wrong.
    QTest::newRow("no own MMSI") << "own"
                                 << "" << QStringList{"load"} << 1 << ""
                                 << "orvane-cli: the beacon reported no own MMSI.\n";
    QTest::newRow("own MMSI of eight digits") << "own"
                                              << "21123456" << QStringList{"load"} << 1 << "Own MMSI:  21123456\n"
                                              << "the beacon's Own MMSI is not nine digits.";
    // The bad row is printed with the others and then named on standard error, so the user sees
    // the contents as well as the verdict.
    QTest::newRow("escape sequence in a ship")
        << "ship3" << esc + "[31m123456" << QStringList{"load"} << 1 << "ShipID #3: \\x1B[31m123456\n"
        << "the beacon's ShipID #3 is not nine digits.";
    QTest::newRow("letter in a ship") << "ship5"
                                      << "12345678X" << QStringList{"load"} << 1 << "ShipID #5: 12345678X\n"
                                      << "the beacon's ShipID #5 is not nine digits.";
    // With --verbose the raw traffic goes to standard error. The comma before the value and the
    // asterisk after it show that this is the sentence from the line and not the formatted result.
    QTest::newRow("escape sequence in the traffic log")
        << "firmware"
        << "2.1" + esc + "[2J" << QStringList{"--verbose", "load"} << 0 << ""
        << ",2.1\\x1B[2J*";
    QTest::newRow("JSON keeps the value, escaped by JSON")
        << "firmware"
        << "2.1" + esc + "[2J" << QStringList{"--json", "load"} << 0 << "\"firmware\":\"2.1\\u001b[2J\""
        << "";
    // JSON allows these two characters to stand unescaped, so a writer that does only what the
    // format demands would print them raw. The program has to escape them in addition.
    QTest::newRow("8-bit control sequence and DEL in JSON")
        << "firmware"
        << "2.1" + QString(QChar(0x9b)) + "31m" + QChar(0x7f) << QStringList{"--json", "load"} << 0
        << "\"firmware\":\"2.1\\u009b31m\\u007f\""
        << "";
    QTest::newRow("DEL in the firmware version")
        << "firmware"
        << "2.1" + QString(QChar(0x7f)) << QStringList{"load"} << 0 << "Firmware:  2.1\\x7F\n"
        << "";
    QTest::newRow("8-bit control sequence in the device information as JSON")
        << "serial"
        << "SNR:2600" + QString(QChar(0x9b)) + "8m01234"
        << QStringList{"--json", "read-config", "--password-file", "PASSWORD"} << 0
        << "\"serial\":\"SNR:2600\\u009b8m01234\""
        << "";
    QTest::newRow("escape sequence in the device information")
        << "serial"
        << "SNR:2600" + esc + "[8m01234" << QStringList{"read-config", "--password-file", "PASSWORD"} << 0
        << "Serial number:     SNR:2600\\x1B[8m01234\n"
        << "";
}

void TestCli::hostileBeaconText() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, outHas);
    QFETCH(QString, errHas);
    // The beacon's own behaviour with contents its command line would refuse.
    BeaconSimOptions options;
    // The field's name selects the member to overwrite. The ships are counted from 0, so ship3 is
    // index 2 and ship5 index 4; all fields not named keep their defaults, so one value at a time
    // is unusual.
    if (field == QLatin1String("own"))
        options.ownMmsi = value;
    else if (field == QLatin1String("firmware"))
        options.firmware = value;
    else if (field == QLatin1String("ship3"))
        options.ships[2] = value;
    else if (field == QLatin1String("ship5"))
        options.ships[4] = value;
    else if (field == QLatin1String("serial"))
        options.device[5] = value;
    // This beacon runs inside the test and not as a program. It answers only while the event loop
    // of this process runs, so the command below goes through runServing() and not through run(),
    // which would block until its time limit.
    BeaconSim beacon(options);
    QString error;
    QVERIFY2(beacon.start(&error), qPrintable(error));

    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    const Run r = cli.runServing(cli.expand(QStringList{"--port", beacon.slavePath()} + args));
    QCOMPARE(r.code, code);
    QVERIFY2(r.out.contains(outHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    // The last check goes over every character of both streams. Allowed are the line feed, 0x20 to
    // 0x7E and everything above 0x9F. This excludes the control characters below the space, DEL
    // and the range from 0x80 to 0x9F, and with them tab and carriage return.
    for (const QString &printed : {r.out, r.err})
        for (const QChar c : printed)
            QVERIFY2((c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f)) || c == QLatin1Char('\n'),
                     qPrintable(QStringLiteral("U+%1 printed").arg(c.unicode(), 4, 16, QLatin1Char('0'))));
}

// A loop of runs that guesses the password pays for each wrong guess, as the desktop's dialog makes it: the next run
// checks its entry only once the delay after the last wrong one has passed, whenever it was started.
void TestCli::wrongPasswordSlowsTheNextRun() {
    CliRunner cli;
    QVERIFY(cli.setServicePassword(kPassword));
    // The record of wrong entries lies beside the user's settings, so each runner has its own and
    // the tests do not slow each other down.
    const QString tries = cli.path(QStringLiteral("user.tries"));
    const QStringList job{"--port", kNoPort, "read-config", "--password-file"};
    // The wrong password differs from the right one in its last character only. The record must
    // then begin with the count 1, followed by a space.
    const Run wrong = cli.run(job + QStringList{cli.passwordFile(QStringLiteral("Orvane7y"))});
    QCOMPARE(wrong.code, 2);
    QVERIFY2(wrong.err.contains("Wrong service password."), qPrintable(wrong.err));
    QFile record(tries);
    QVERIFY(record.open(QIODevice::ReadOnly));
    QVERIFY2(record.readAll().startsWith("1 "), qPrintable(tries));
    record.close();

    // Two wrong in a row, the last just now: the next entry waits two seconds, the right one too.
    const qint64 lastWrong = QDateTime::currentMSecsSinceEpoch();
    // The record is written by hand as two wrong entries with the present time. This sets the
    // delay to a known length without waiting through the earlier ones, and gives the moment from
    // which the two seconds are counted.
    QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write(QByteArray::number(2) + ' ' + QByteArray::number(lastWrong) + '\n');
    record.close();
    const Run right = cli.run(job + QStringList{cli.passwordFile(kPassword)});
    QCOMPARE(right.code, 3); // checked, then the port that is not there
    // Only the lower limit is checked, because a slow machine may take longer. It is measured from
    // the time in the record and not from the start of the run, as the delay is.
    QVERIFY(QDateTime::currentMSecsSinceEpoch() >= lastWrong + 2000);
    QVERIFY(record.open(QIODevice::ReadOnly));
    // The right entry clears the record, so the next run starts without a delay.
    QCOMPARE(record.readAll(), QByteArray("0 0\n"));
}

// A fresh account that only looks at the log is told there is none, and its home stays as it was.
void TestCli::readingTheLogOnAFreshAccountMakesNoFolders() {
    CliRunner cli;
    const QString home = cli.path(QStringLiteral("home"));
    QVERIFY(QDir().mkdir(home));
    // HOME and the four XDG variables all point into the empty folder. If one were left out, the
    // program could create something in the real home and the test would not notice.
    cli.setEnvironment(QStringLiteral("HOME"), home);
    for (const char *variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        cli.setEnvironment(QString::fromLatin1(variable), home + QStringLiteral("/.") + QLatin1String(variable));
    // All three ways of only reading the log are tried on the same home, so a folder created by
    // one of them would be found directly after it.
    for (const QStringList &args : {QStringList{"log"}, QStringList{"log", "--verify"}, QStringList{"log", "--csv"}}) {
        const Run r = cli.run(args);
        QCOMPARE(r.code, 3);
        QVERIFY2(r.err.contains("there is no production log at " + home + "/.XDG_DATA_HOME/"), qPrintable(r.err));
        // The filter includes hidden entries, because the folders that might be created have names
        // beginning with a dot. Without it the list would be empty in any case.
        QCOMPARE(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

// No window system is needed, so the test runs on machines without a display. The application
// object it provides is what the event loop in runServing() and the beacon inside the test depend
// on.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
