/*
 * Starts the built program as a child process with chosen arguments and environment, and compares
 * its exit code, standard output and standard error with exact texts. The case table drives one
 * test body, which hands each row to a runner; the runner returns what the process left behind, or
 * a default result if it never came to a normal end. The path of the program comes from an
 * environment variable, and without it the whole test is skipped. Help is checked apart from the
 * table, by its opening and a few option names.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// orvane-progtool as a new user meets it: started without a display, with a mistyped option, under another name.
// Each case runs the built program in an environment that holds only what the row gives.

namespace {

// Limit for one start of the program. A run that opens its windows instead of ending early is cut
// off here rather than hanging the test.
constexpr int kTimeoutMs = 10000;

QString progtoolProgram() {
    return qEnvironmentVariable("ORVANE_PROGTOOL");
}

// Compared character for character with standard error, so spaces and line ends count. This is the
// form for a start without a port: both --demo and an example port are offered.
const QString kNoDisplay = QStringLiteral(
    "orvane-progtool: no display to open the windows on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
    "Without a desktop, the command-line tool does the same jobs:\n"
    "  orvane-cli --demo load                against the built-in virtual beacon\n"
    "  orvane-cli --port /dev/ttyUSB0 load   on a beacon at that serial port\n"
    "  orvane-cli --help                     every command\n"
    "The windows need a desktop session: orvane-progtool --demo, or orvane-progtool --port /dev/ttyUSB0\n"
    "(on a virtual display: xvfb-run orvane-progtool --demo).\n");

// With a port given, the advice repeats that port in each command and leaves out the --demo lines.
const QString kNoDisplayForPort =
    QStringLiteral("orvane-progtool: no display to open the windows on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                   "Without a desktop, the command-line tool does the same jobs:\n"
                   "  orvane-cli --port /dev/ttyACM0 load\n"
                   "  orvane-cli --help                     every command\n"
                   "The windows need a desktop session: orvane-progtool --port /dev/ttyACM0\n"
                   "(on a virtual display: xvfb-run orvane-progtool --port /dev/ttyACM0).\n");

// Differs from kNoDisplay only in the reason in parentheses: here a platform was chosen by name,
// so the unset variables are not what is reported.
const QString kNoDisplayForXcb = QStringLiteral(
    "orvane-progtool: no display to open the windows on (the platform \"xcb\" needs a display that is not there).\n"
    "Without a desktop, the command-line tool does the same jobs:\n"
    "  orvane-cli --demo load                against the built-in virtual beacon\n"
    "  orvane-cli --port /dev/ttyUSB0 load   on a beacon at that serial port\n"
    "  orvane-cli --help                     every command\n"
    "The windows need a desktop session: orvane-progtool --demo, or orvane-progtool --port /dev/ttyUSB0\n"
    "(on a virtual display: xvfb-run orvane-progtool --demo).\n");

// The defaults stand for a run that gave no result. As the rows expect 0 or 2, an exit code of -1
// matches none of them.
struct Run {
    int exitCode = -1;
    QString output;
    QString errors;
};

// Runs the program (under `name` through a link, when given) with only `variables` set, PATH aside.
Run runProgram(const QString &name, const QStringList &args, const QStringList &variables) {
    // Serves as HOME and holds the link. It is declared before the process, so it is removed only
    // after the process object is gone.
    QTemporaryDir dir;
    QString program = progtoolProgram();
    // The link changes the name the program is started by, which its messages are expected to
    // repeat. If the link cannot be made, the default Run makes the case fail.
    if (name != QLatin1String("orvane-progtool")) {
        program = dir.filePath(name);
        if (!QFile::link(progtoolProgram(), program))
            return {};
    }
    // Starts out empty instead of copying the test's own environment, so a DISPLAY or
    // QT_QPA_PLATFORM of the desktop running the tests cannot change a result.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), dir.path());
    // Splits at the first '=' only: "DISPLAY=:99" gives DISPLAY and ":99", and further '=' signs
    // would stay in the value.
    for (const QString &variable : variables)
        environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    // Also false when the program could not be started. After the kill, the second wait collects
    // the process before its object is destroyed.
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // After a crash the exit code means nothing, so it must not reach the comparison.
    if (process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

class TestAppStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void endsEarlyWithAdvice_data();
    void endsEarlyWithAdvice();
    void helpWithoutDisplay();
};

void TestAppStartup::initTestCase() {
    // A skip in initTestCase skips the test functions that follow too, so a build without the
    // program does not report failures.
    if (progtoolProgram().isEmpty())
        QSKIP("ORVANE_PROGTOOL is not set");
}

// Each row must stream its values in the order and with the types of these columns; a plain
// literal is taken as a QString.
void TestAppStartup::endsEarlyWithAdvice_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");

    const QString version = QStringLiteral(ORVANE_VERSION);
    const QString progtool = QStringLiteral("orvane-progtool");
    // Qt's offscreen platform needs no display, so a refusal in these rows has another cause than
    // a missing one.
    const QStringList offscreen = {QStringLiteral("QT_QPA_PLATFORM=offscreen")};

    QTest::newRow("no display") << progtool << QStringList{} << QStringList{} << 2 << "" << kNoDisplay;
    QTest::newRow("no display, demo") << progtool << QStringList{"--demo"} << QStringList{} << 2 << "" << kNoDisplay;
    QTest::newRow("no display, the port goes into the advice")
        << progtool << QStringList{"--port", "/dev/ttyACM0"} << QStringList{} << 2 << "" << kNoDisplayForPort;
    QTest::newRow("no display, port written with =")
        << progtool << QStringList{"--port=/dev/ttyACM0"} << QStringList{} << 2 << "" << kNoDisplayForPort;
    // WAYLAND_DISPLAY alone would do for a Wayland window, but xcb needs an X11 display, so the
    // start is still refused.
    QTest::newRow("X11 platform asked for, only Wayland there")
        << progtool << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-0"} << 2 << ""
        << kNoDisplayForXcb;
    // If the environment won, offscreen would be used and no display advice would appear.
    QTest::newRow("-platform on the command line wins over the environment")
        << progtool << QStringList{"-platform", "xcb"} << offscreen << 2 << "" << kNoDisplayForXcb;
    QTest::newRow("--platform as Qt also takes it")
        << progtool << QStringList{"--platform", "xcb"} << offscreen << 2 << "" << kNoDisplayForXcb;
    QTest::newRow("--platform=xcb is not Qt's way of writing it")
        << progtool << QStringList{"--platform=xcb"} << offscreen << 2 << ""
        << "orvane-progtool: Unknown option 'platform'.\nTry 'orvane-progtool --help' for the options.\n";

    QTest::newRow("unknown option, offscreen")
        << progtool << QStringList{"--bogus"} << offscreen << 2 << ""
        << "orvane-progtool: Unknown option 'bogus'.\nTry 'orvane-progtool --help' for the options.\n";
    // Neither display variable is set, yet the mistyped option is what gets reported: options are
    // checked first.
    QTest::newRow("unknown option before the display is looked at")
        << progtool << QStringList{"--demo", "--prot", "/dev/ttyUSB0"} << QStringList{} << 2 << ""
        << "orvane-progtool: Unknown option 'prot'.\nTry 'orvane-progtool --help' for the options.\n";
    QTest::newRow("window-system options are not ours to refuse")
        << progtool << QStringList{"-platform", "offscreen", "-style", "fusion", "--bogus"} << QStringList{} << 2 << ""
        << "orvane-progtool: Unknown option 'bogus'.\nTry 'orvane-progtool --help' for the options.\n";
    QTest::newRow("port without its value")
        << progtool << QStringList{"--port"} << offscreen << 2 << ""
        << "orvane-progtool: Missing value after '--port'.\nTry 'orvane-progtool --help' for the options.\n";
    // Nothing has to listen on display :99, as the argument is refused before a window is opened.
    QTest::newRow("stray argument")
        << progtool << QStringList{"/dev/ttyUSB0"} << QStringList{"DISPLAY=:99"} << 2 << ""
        << "orvane-progtool: unexpected argument '/dev/ttyUSB0'\nTry 'orvane-progtool --help' for the options.\n";
    QTest::newRow("port and demo") << progtool << QStringList{"--demo", "--port", "/dev/ttyUSB0"} << offscreen << 2
                                   << ""
                                   << "orvane-progtool: --port and --demo exclude each other\n";

    QTest::newRow("version without a display")
        << progtool << QStringList{"--version"} << QStringList{} << 0 << progtool + " " + version + "\n"
        << "";
    QTest::newRow("-v with window-system options")
        << progtool << QStringList{"-platform", "xcb", "-v"} << QStringList{} << 0 << progtool + " " + version + "\n"
        << "";
    QTest::newRow("version under another name")
        << "progtool" << QStringList{"--version"} << QStringList{} << 0 << "progtool " + version + "\n"
        << "";
    QTest::newRow("error under another name")
        << "progtool" << QStringList{"--bogus"} << QStringList{} << 2 << ""
        << "progtool: Unknown option 'bogus'.\nTry 'progtool --help' for the options.\n";
    // The replacement works on a copy, since the constant is shared with other rows. The
    // orvane-cli commands keep their name.
    QTest::newRow("advice under another name")
        << "progtool" << QStringList{"--port", "/dev/ttyACM0"} << QStringList{} << 2 << ""
        << QString(kNoDisplayForPort).replace("orvane-progtool", "progtool");
}

void TestAppStartup::endsEarlyWithAdvice() {
    QFETCH(QString, name);
    QFETCH(QStringList, args);
    QFETCH(QStringList, variables);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    const Run run = runProgram(name, args, variables);
    // The first mismatch ends the case, so a wrong message is shown before a wrong exit code.
    QCOMPARE(run.errors, errors);
    QCOMPARE(run.output, output);
    QCOMPARE(run.exitCode, exitCode);
}

void TestAppStartup::helpWithoutDisplay() {
    const Run run = runProgram(QStringLiteral("orvane-progtool"), {QStringLiteral("--help")}, {});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.errors, QString());
    QVERIFY2(run.output.startsWith("Usage: "), qPrintable(run.output));
    // Only the option names are looked for, which leaves the help's wording free to change. A
    // failure prints the missing option.
    for (const char *option : {"--port <PATH>", "--demo", "--set-service-password", "--version"})
        QVERIFY2(run.output.contains(QLatin1String(option)), option);
}

// Uses QCoreApplication, so the test itself runs without a display as well.
QTEST_GUILESS_MAIN(TestAppStartup)
#include "tst_app_startup.moc"
