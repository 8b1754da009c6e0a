/*
 * Checks how the service password is stored, verified and asked for, and how wrong entries in a
 * row lengthen the wait before the next one. Each test row gets a fresh temporary folder with room
 * for two settings files, the user's and the administrator's, and a store names both files
 * together with the role that acts. New ServicePassword objects are built from such a store to
 * show that results come from the files and not from memory. The set command runs in-process on
 * temporary files where input is redirected, and in forked children on a pseudo-terminal where
 * echo and signals matter. newUserSetsAPassword starts the desktop program itself when the
 * environment names it. Rows that give a file to another user are skipped unless the test runs as
 * root.
 */
#include "platform/password_tries.h"
#include "platform/service_password.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads what the program wrote to the terminal until `until` shows up (or the terminal stays quiet for the
// timeout). Waiting for the prompt is what tells that echo is off and input can be typed.
QByteArray readTerminal(int master, const QByteArray &until, int timeoutMs = 10000) {
    // The timeout applies to each poll, not to the whole call, so output that keeps trickling in
    // can hold the call longer than timeoutMs. The result may lack `until`, after a timeout or a
    // failed read; callers that depend on the prompt have to check for it themselves.
    QByteArray seen;
    while (until.isEmpty() || !seen.contains(until)) {
        pollfd ready{master, POLLIN, 0};
        // An empty `until` means draining: with a timeout of 0 the loop takes what is already
        // waiting and returns at the first empty poll.
        if (poll(&ready, 1, until.isEmpty() ? 0 : timeoutMs) <= 0)
            break;
        char buffer[256];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        seen.append(buffer, got);
    }
    return seen;
}

// A pseudo-terminal pair whose slave end stays open in the test process for as long as the object
// lives. That lets echoOn() query the settings after the command has ended, and keeps output
// readable at the master, which on Linux reports an error once the last slave descriptor is
// closed.
struct Terminal {
    int master = -1;
    int slave = -1;

    bool open() {
        // O_NOCTTY, here and for the slave, keeps the pseudo-terminal from becoming the
        // controlling terminal of the test process, so signals typed or sent by it do not reach
        // the test.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only after grantpt and unlockpt. On a failure at any step the
        // descriptors opened so far stay in the members and the destructor closes them.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        termios settings{};
        if (slave < 0 || tcgetattr(slave, &settings) != 0)
            return false;
        // Echo and line mode are switched on explicitly, so that a later "echo is off" can only
        // come from the prompt and "echo is on" means that the prompt put it back. Line mode also
        // hands typed text to the reader one line at a time.
        settings.c_lflag |= ECHO | ICANON;
        return tcsetattr(slave, TCSANOW, &settings) == 0;
    }
    // False also when the settings cannot be read, so a closed or invalid slave looks the same as
    // echo switched off.
    bool echoOn() const {
        termios settings{};
        return tcgetattr(slave, &settings) == 0 && (settings.c_lflag & ECHO);
    }
    ~Terminal() {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

// A forked helper that is killed if the test leaves early, so that no process stays blocked on the terminal.
struct Child {
    // Initialised with the result of fork(), so it is 0 inside the child itself, positive in the
    // test and -1 when the fork failed or the process has been reaped.
    pid_t pid = -1;

    // Returns the raw wait status for WIFEXITED and its relatives, or -1 when waitpid fails. The
    // pid is cleared in either case, because after reaping the number may belong to a new process
    // that the destructor must not kill.
    int wait() {
        int status = 0;
        const bool waited = waitpid(pid, &status, 0) == pid;
        pid = -1;
        return waited ? status : -1;
    }
    ~Child() {
        // The test for a positive pid matters: kill(0, ...) would signal the whole process group
        // of the caller, and kill(-1, ...) every process it may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Returns everything in the stream from its beginning. The rewind is needed twice over: the
// position stands behind the text just written, and C requires a repositioning or a flush between
// writing to a stream and reading from it.
QByteArray readAll(std::FILE *file) {
    std::rewind(file);
    QByteArray text;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, static_cast<qsizetype>(got));
    return text;
}

// untrustedSettingsFailClosed_data spells this number out in its expected message (uid 65534), so
// the two have to change together.
constexpr uid_t kOtherUser = 65534; // nobody
constexpr gid_t kOtherGroup = 65534;

// The mask keeps the sticky and set-id bits beside the permissions, so a shared folder compares as
// 01777 and not as 0777. A failed stat gives mode_t(-1), which no masked mode can equal, so a
// missing file fails the comparison. Links are followed.
mode_t modeOf(const QString &path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

} // namespace

// Qt Test runs each private slot as a test and calls init() before every data row. A slot named
// with _data fills the table for the slot of the same name and is not a test itself, so the two
// names have to stay in step.
class TestServicePassword : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void nothingSetVerifiesNothing();
    void whereTheHashGoes_data();
    void whereTheHashGoes();
    void unreadableAdministratorsFileCountsAsSet();
    void standardStoreFollowsTheTestHooks();
    void onlyAHashIsStored();
    void verify_data();
    void verify();
    void refusedPasswordKeepsTheOldOne_data();
    void refusedPasswordKeepsTheOldOne();
    void newPasswordReplacesTheOld();
    void commandFromInput_data();
    void commandFromInput();
    void commandOnTerminal_data();
    void commandOnTerminal();
    void interruptedCommandRestoresEcho();
    void stoppedAndContinuedPromptKeepsEchoOff();
    void passwordFile_data();
    void passwordFile();
    void existingFolderKeepsItsMode_data();
    void existingFolderKeepsItsMode();
    void newUserSetsAPassword_data();
    void newUserSetsAPassword();
    void untrustedSettingsFailClosed_data();
    void untrustedSettingsFailClosed();
    void weakPasswordRefusedWithTheRule_data();
    void weakPasswordRefusedWithTheRule();
    void newHashCostsMuchOldHashStillVerifies();
    void wrongEntriesInARowWaitLonger_data();
    void wrongEntriesInARowWaitLonger();
    void triesAreKeptBetweenRuns();

private:
    QString settingsFile() const { return m_dir->filePath(QStringLiteral("progtool.ini")); }
    // The folders above this file are not created here; a test that does not write through set()
    // has to make them first, as unreadableAdministratorsFileCountsAsSet does. The parent is named
    // ORVANE because the program treats a folder of that name as its own and sets its mode.
    QString systemFile() const { return m_dir->filePath(QStringLiteral("system/ORVANE/ProgTool.conf")); }
    // The role is passed in rather than taken from the rights of the process, so rows for users
    // and for administrators run alike under any account. The order is the system file, the user's
    // file, the role.
    PasswordStore store(bool administrator = false) const { return {systemFile(), settingsFile(), administrator}; }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Replacing the pointer destroys the previous QTemporaryDir, which removes its folder with
// everything in it. No password, record of tries or changed mode survives into the next row.
void TestServicePassword::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// With no hash stored even the empty entry must fail, or an unset password would unlock for anyone
// who just confirms. location() names the file that a set by that role would write, also while
// neither file exists.
void TestServicePassword::nothingSetVerifiesNothing() {
    const ServicePassword password(store());
    QVERIFY(!password.isSet());
    QVERIFY(!password.verify(QString()));
    QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
    QCOMPARE(password.location(), settingsFile());
    QCOMPARE(ServicePassword(store(true)).location(), systemFile());
}

void TestServicePassword::whereTheHashGoes_data() {
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<QString>("systemBefore"); // the administrator's password before, or none
    QTest::addColumn<QString>("userBefore");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("writtenTo"); // "system", "user" or "" (nothing written)
    QTest::addColumn<QString>("counts");    // the password that unlocks afterwards
    QTest::newRow("user, nothing set") << false << ""
                                       << "" << true << "user"
                                       << "Beacon4y";
    QTest::newRow("user replaces the own") << false << ""
                                           << "Orvane7x" << true << "user"
                                           << "Beacon4y";
    // The one refused combination: an administrator's hash stands and a user tries to set another.
    // Nothing may be written, not even to the user's own file, and the old password goes on
    // unlocking.
    QTest::newRow("user cannot replace the administrator's") << false << "Orvane7x"
                                                             << "" << false << ""
                                                             << "Orvane7x";
    QTest::newRow("administrator, nothing set") << true << ""
                                                << "" << true << "system"
                                                << "Beacon4y";
    QTest::newRow("administrator replaces the own") << true << "Orvane7x"
                                                    << "" << true << "system"
                                                    << "Beacon4y";
    // The user's file keeps its hash here. It stops counting because a hash in the system file
    // takes precedence, which is why "Orvane7x" must no longer verify although it is still stored.
    QTest::newRow("administrator overrules a user's") << true << ""
                                                      << "Orvane7x" << true << "system"
                                                      << "Beacon4y";
}

void TestServicePassword::whereTheHashGoes() {
    QFETCH(bool, administrator);
    QFETCH(QString, systemBefore);
    QFETCH(QString, userBefore);
    QFETCH(bool, stored);
    QFETCH(QString, writtenTo);
    QFETCH(QString, counts);

    // At most one of the two "before" columns may be filled in a row. With an administrator's
    // password in place the user's set() below would be refused, and the row would fail in its
    // preparation.
    if (!systemBefore.isEmpty())
        QVERIFY(ServicePassword(store(true)).set(systemBefore, nullptr));
    if (!userBefore.isEmpty())
        QVERIFY(ServicePassword(store(false)).set(userBefore, nullptr));
    // Every hash has a salt of its own, so a file whose hash changed was written.
    const auto hashIn = [](const QString &file) {
        // A missing file or key gives an empty string, so a first write counts as a change just as
        // a replaced hash does.
        return QSettings(file, QSettings::IniFormat).value(QLatin1String(ServicePassword::kSettingsKey)).toString();
    };
    const QString systemHashBefore = hashIn(systemFile());
    const QString userHashBefore = hashIn(settingsFile());

    ServicePassword password(store(administrator));
    QString error;
    QCOMPARE(password.set(QStringLiteral("Beacon4y"), &error), stored);
    QCOMPARE(error.isEmpty(), stored);
    if (!stored)
        QVERIFY2(error.contains(systemFile()), qPrintable(error));

    // Each file is checked in both directions, written when named and untouched otherwise. In the
    // row where the administrator overrules a user, the system hash goes from empty to a value,
    // true against true, and the user's hash stays as it was, false against false. With an empty
    // writtenTo both files must be unchanged.
    QCOMPARE(hashIn(systemFile()) != systemHashBefore, writtenTo == QLatin1String("system"));
    QCOMPARE(hashIn(settingsFile()) != userHashBefore, writtenTo == QLatin1String("user"));
    // Qt's permission flags hold one octal digit per hex digit, so 0x0644 reads like mode 0644;
    // the mask drops the separate digit for the owner. The system file has to be readable for all,
    // since users verify against it, while the user's own stays private.
    if (writtenTo == QLatin1String("system"))
        QCOMPARE(QFile::permissions(systemFile()) & 0x0777, QFileDevice::Permissions(0x0644));
    if (writtenTo == QLatin1String("user"))
        QCOMPARE(QFile::permissions(settingsFile()) & 0x0777, QFileDevice::Permissions(0x0600));

    // Users and administrators alike check against the hash that counts.
    for (const bool asAdministrator : {false, true}) {
        const ServicePassword checking(store(asAdministrator));
        QVERIFY(checking.verify(counts));
        for (const QString &other : {systemBefore, userBefore, QStringLiteral("Beacon4y")})
            if (!other.isEmpty() && other != counts)
                QVERIFY2(!checking.verify(other), qPrintable(other));
    }
}

void TestServicePassword::unreadableAdministratorsFileCountsAsSet() {
    // A file of the administrator's that cannot be read must not let the user's own password count instead.
    QVERIFY(ServicePassword(store(false)).set(QStringLiteral("Orvane7x"), nullptr));
    QVERIFY(QDir().mkpath(QFileInfo(systemFile()).absolutePath()));
    // Opening such a link fails for root too, which taking away the read permission would not
    // achieve. A check that follows links would report the file as missing, and that is the
    // confusion this test is after.
    QVERIFY(QFile::link(systemFile(), systemFile())); // a link to itself: there, but never readable

    ServicePassword password(store(false));
    // Both must hold although no hash can be read: unreadable is treated as set by the
    // administrator, never as empty.
    QVERIFY(password.isSet());
    QVERIFY(password.setByAdministrator());
    QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
    QString error;
    QVERIFY(!password.set(QStringLiteral("Beacon4y"), &error));
    QVERIFY(!password.verify(QStringLiteral("Beacon4y")));
}

void TestServicePassword::standardStoreFollowsTheTestHooks() {
    // The variables are set just for the call to standard() and removed before the first check. A
    // failing check leaves the function at once, and the variables would otherwise stay set for
    // the tests that follow.
    qputenv(ServicePassword::kSettingsFileVariable, settingsFile().toLocal8Bit());
    qputenv(ServicePassword::kSystemSettingsFileVariable, systemFile().toLocal8Bit());
    const PasswordStore standard = PasswordStore::standard();
    qunsetenv(ServicePassword::kSettingsFileVariable);
    qunsetenv(ServicePassword::kSystemSettingsFileVariable);
#ifdef ORVANE_TEST_HOOKS
    // Built with the hooks, the variables redirect both files. Built without them, as the other
    // branch checks, the same variables must have no effect on where the password is looked for.
    QCOMPARE(standard.userFile, settingsFile());
    QCOMPARE(standard.systemFile, systemFile());
#else
    QVERIFY(standard.userFile != settingsFile());
    QVERIFY(standard.systemFile != systemFile());
#endif
    // The user's file alone: no system-wide settings, so nothing of the machine's is read or written.
    qputenv(ServicePassword::kSettingsFileVariable, settingsFile().toLocal8Bit());
    const PasswordStore userOnly = PasswordStore::standard();
    qunsetenv(ServicePassword::kSettingsFileVariable);
#ifdef ORVANE_TEST_HOOKS
    QCOMPARE(userOnly.systemFile, QString());
    // Without a system file there is nothing for an administrator to write, so the role is off
    // whoever runs the test, root included, and set() goes to the user's file.
    QVERIFY(!userOnly.administrator);
    QVERIFY(ServicePassword(userOnly).set(QStringLiteral("Orvane7x"), nullptr));
    QCOMPARE(ServicePassword(userOnly).location(), settingsFile());
    QVERIFY(ServicePassword(store()).verify(QStringLiteral("Orvane7x")));
#endif
    // With neither variable set these are the real paths of the machine. The test compares the
    // names and goes no further, because a set() on this store would write outside the temporary
    // folder.
    const PasswordStore machine = PasswordStore::standard();
    QVERIFY2(machine.systemFile.endsWith(QLatin1String("/ORVANE/ProgTool.conf")), qPrintable(machine.systemFile));
    QVERIFY2(machine.userFile.endsWith(QLatin1String("/ORVANE/ProgTool.conf")), qPrintable(machine.userFile));
    QVERIFY(machine.userFile != machine.systemFile);
}

void TestServicePassword::onlyAHashIsStored() {
    ServicePassword password(store());
    QString error;
    QVERIFY2(password.set(QStringLiteral("Orvane7x"), &error), qPrintable(error));
    QVERIFY(password.isSet());

    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QVERIFY(!contents.contains("Orvane7x"));
    // The lower-case search also finds a copy that was stored after folding its case, which the
    // exact search above would miss.
    QVERIFY(!contents.toLower().contains("orvane7x"));

    const QString hash =
        QSettings(settingsFile(), QSettings::IniFormat).value(QLatin1String(ServicePassword::kSettingsKey)).toString();
    // The prefix names the algorithm. Salt and cost follow it in the same string, so this one
    // settings value is all that a later verification needs.
    QVERIFY2(hash.startsWith(QLatin1String("$argon2id$")), qPrintable(hash));
}

// Apart from the two right entries, each row is a near miss, so that trimming, truncating or
// folding the case on either side would show up as a false match. The non-ASCII rows do the same
// for case folding beyond ASCII and for the conversion to bytes.
void TestServicePassword::verify_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("matches");
    QTest::newRow("right") << "Orvane7x"
                           << "Orvane7x" << true;
    QTest::newRow("other letter case") << "Orvane7x"
                                       << "orvane7x" << false;
    QTest::newRow("all upper case") << "Orvane7x"
                                    << "ORVANE7X" << false;
    QTest::newRow("one character off") << "Orvane7x"
                                       << "Orvane8x" << false;
    QTest::newRow("prefix") << "Orvane7x"
                            << "Orvane7" << false;
    QTest::newRow("trailing blank") << "Orvane7x"
                                    << "Orvane7x " << false;
    QTest::newRow("longer") << "Orvane7x"
                            << "Orvane7xx" << false;
    QTest::newRow("empty entry") << "Orvane7x"
                                 << "" << false;
    QTest::newRow("non-ASCII right") << QStringLiteral("P\u00e4sswort1") << QStringLiteral("P\u00e4sswort1") << true;
    QTest::newRow("non-ASCII other case")
        << QStringLiteral("P\u00e4sswort1") << QStringLiteral("P\u00c4sswort1") << false;
}

void TestServicePassword::verify() {
    QFETCH(QString, password);
    QFETCH(QString, entry);
    QFETCH(bool, matches);

    ServicePassword stored(store());
    QVERIFY(stored.set(password, nullptr));
    // A second object reads the same settings: nothing is cached in the one that stored it.
    QCOMPARE(ServicePassword(store()).verify(entry), matches);
}

void TestServicePassword::refusedPasswordKeepsTheOldOne_data() {
    QTest::addColumn<bool>("setBefore");
    QTest::newRow("nothing set before") << false;
    QTest::newRow("a password set before") << true;
}

// setBefore serves as the expected value as well: after the refused empty password, isSet() and
// the old password's verification must be exactly what they were. The empty entry itself must fail
// in both rows.
void TestServicePassword::refusedPasswordKeepsTheOldOne() {
    QFETCH(bool, setBefore);

    ServicePassword password(store());
    if (setBefore)
        QVERIFY(password.set(QStringLiteral("Orvane7x"), nullptr));
    QString error;
    QVERIFY(!password.set(QString(), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(password.isSet(), setBefore);
    QCOMPARE(password.verify(QStringLiteral("Orvane7x")), setBefore);
    QVERIFY(!password.verify(QString()));
}

void TestServicePassword::newPasswordReplacesTheOld() {
    ServicePassword password(store());
    QVERIFY(password.set(QStringLiteral("Orvane7x"), nullptr));
    QVERIFY(password.set(QStringLiteral("Beacon4y"), nullptr));
    QVERIFY(password.verify(QStringLiteral("Beacon4y")));
    QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
}

void TestServicePassword::commandFromInput_data() {
    QTest::addColumn<QString>("systemBefore"); // the administrator's password before, or none
    QTest::addColumn<QString>("userBefore");   // the user's own password before, or none
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<QByteArray>("input");
    // The codes seen in these rows: 0 when the password was stored, 2 when an entry was missing,
    // empty or wrong, 1 when the store itself does not permit the change, however right the
    // entries are.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("counts"); // the password that unlocks afterwards; empty: none is set
    QTest::newRow("one line") << ""
                              << "" << false << QByteArray("Orvane7x\n") << 0 << "Orvane7x";
    QTest::newRow("no line end") << ""
                                 << "" << false << QByteArray("Orvane7x") << 0 << "Orvane7x";
    QTest::newRow("CR LF line end") << ""
                                    << "" << false << QByteArray("Orvane7x\r\n") << 0 << "Orvane7x";
    // The same bytes appear again in the row "replacing takes the current password first". Here
    // nothing is set, so line one is the new password and line two is ignored; there line one
    // answers for the current password and line two becomes the new one.
    QTest::newRow("only the first line counts") << ""
                                                << "" << false << QByteArray("Orvane7x\nBeacon4y\n") << 0 << "Orvane7x";
    QTest::newRow("UTF-8") << ""
                           << "" << false << QByteArray("P\xc3\xa4sswort1\n") << 0 << QStringLiteral("P\u00e4sswort1");
    QTest::newRow("empty line") << ""
                                << "" << false << QByteArray("\n") << 2 << "";
    QTest::newRow("no input") << ""
                              << "" << false << QByteArray() << 2 << "";
    QTest::newRow("replacing takes the current password first")
        << ""
        << "Orvane7x" << false << QByteArray("Orvane7x\nBeacon4y\n") << 0 << "Beacon4y";
    QTest::newRow("wrong current password")
        << ""
        << "Orvane7x" << false << QByteArray("Orvane7y\nBeacon4y\n") << 2 << "Orvane7x";
    QTest::newRow("current password missing") << ""
                                              << "Orvane7x" << false << QByteArray() << 2 << "Orvane7x";
    QTest::newRow("the new one empty after the current")
        << ""
        << "Orvane7x" << false << QByteArray("Orvane7x\n\n") << 2 << "Orvane7x";
    // The current password is given correctly, yet the code is 1 and not 2: the user has no say
    // over the administrator's file, so the entries do not decide the outcome.
    QTest::newRow("a user cannot replace the administrator's")
        << "Orvane7x"
        << "" << false << QByteArray("Orvane7x\nBeacon4y\n") << 1 << "Orvane7x";
    // An administrator is not asked for the current password. The input has a single line, and
    // taking it for the current one would end in code 2.
    QTest::newRow("the administrator replaces without the current")
        << "Orvane7x"
        << "" << true << QByteArray("Beacon4y\n") << 0 << "Beacon4y";
    QTest::newRow("the administrator's overrules a user's")
        << ""
        << "Orvane7x" << true << QByteArray("Beacon4y\n") << 0 << "Beacon4y";
}

void TestServicePassword::commandFromInput() {
    QFETCH(QString, systemBefore);
    QFETCH(QString, userBefore);
    QFETCH(bool, administrator);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, counts);
    if (!systemBefore.isEmpty())
        QVERIFY(ServicePassword(store(true)).set(systemBefore, nullptr));
    if (!userBefore.isEmpty())
        QVERIFY(ServicePassword(store(false)).set(userBefore, nullptr));

    // Temporary files are not terminals, so the command takes the path for redirected input, where
    // the new password is read once and not repeated.
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    QVERIFY(in && out && err);
    std::fwrite(input.constData(), 1, static_cast<std::size_t>(input.size()), in);
    // Flushes the bytes just written and puts the read position back to the start; without it the
    // command would find the end of the file and every row would look like "no input".
    std::rewind(in);

    QCOMPARE(ServicePassword::runSetCommand(in, out, err, store(administrator)), exitCode);
    const QByteArray printed = readAll(out) + readAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);

    QVERIFY(!printed.isEmpty());
    // Read back as a plain user, whichever role set it, because the password that counts is the
    // same for both roles.
    const ServicePassword password(store());
    QCOMPARE(password.isSet(), !counts.isEmpty());
    if (!counts.isEmpty())
        QVERIFY(password.verify(counts));
    for (const QString &entry : {systemBefore, userBefore, QStringLiteral("Beacon4y"), QStringLiteral("Orvane7x")}) {
        if (!entry.isEmpty() && entry != counts)
            QVERIFY2(!password.verify(entry), qPrintable(entry));
        // Neither the old nor the new password may appear in what the command prints, in success
        // and in refusal alike.
        if (!entry.isEmpty())
            QVERIFY2(!printed.contains(entry.toUtf8()), printed.constData());
    }
}

void TestServicePassword::commandOnTerminal_data() {
    QTest::addColumn<QString>("userBefore");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("counts");
    QTest::addColumn<QByteArray>("firstQuestion");
    // An empty value also tightens the check at the end: the terminal must then have shown exactly
    // one question.
    QTest::addColumn<QByteArray>("lastQuestion"); // empty: no other question
    const QByteArray current("Current service password: ");
    const QByteArray fresh("New service password: ");
    const QByteArray repeat("Repeat the service password: ");
    QTest::newRow("both entries alike") << "" << QByteArray("Orvane7x\nOrvane7x\n") << 0 << "Orvane7x" << fresh
                                        << repeat;
    QTest::newRow("entries differ") << "" << QByteArray("Orvane7x\nOrvane7y\n") << 2 << "" << fresh << repeat;
    QTest::newRow("entries differ in case") << "" << QByteArray("Orvane7x\norvane7x\n") << 2 << "" << fresh << repeat;
    QTest::newRow("both empty") << "" << QByteArray("\n\n") << 2 << "" << fresh << repeat;
    QTest::newRow("the current one first")
        << "Orvane7x" << QByteArray("Orvane7x\nBeacon4y\nBeacon4y\n") << 0 << "Beacon4y" << current << repeat;
    // One line is typed and no more. A command that went on to ask for the new password after a
    // wrong current one would wait for input, and the deadline in commandOnTerminal would fail the
    // row.
    QTest::newRow("a wrong current one ends it")
        << "Orvane7x" << QByteArray("Beacon4y\n") << 2 << "Orvane7x" << current << QByteArray();
}

void TestServicePassword::commandOnTerminal() {
    QFETCH(QString, userBefore);
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(QString, counts);
    QFETCH(QByteArray, firstQuestion);
    QFETCH(QByteArray, lastQuestion);
    if (!userBefore.isEmpty())
        QVERIFY(ServicePassword(store()).set(userBefore, nullptr));

    Terminal terminal;
    QVERIFY(terminal.open());
    // The command runs in a child on the terminal, so that a command that asks for more than is typed (a broken
    // check) fails this row after a deadline instead of blocking the whole test.
    Child command{fork()};
    QVERIFY(command.pid >= 0);
    if (command.pid == 0) {
        // Each stream gets a descriptor of its own through dup. _exit ends the child without
        // running the exit handlers or flushing the output buffers it inherited from the test
        // process, which would print them twice. Code 100 sets a failed preparation apart from the
        // command's own 0, 1 and 2.
        std::FILE *in = fdopen(dup(terminal.slave), "r");
        std::FILE *out = fdopen(dup(terminal.slave), "w");
        std::FILE *err = fdopen(dup(terminal.slave), "w");
        _exit(in && out && err ? ServicePassword::runSetCommand(in, out, err, store()) : 100);
    }
    QByteArray shown = readTerminal(terminal.master, firstQuestion);
    QVERIFY2(shown.contains(firstQuestion), shown.constData());
    // All answers go in with one write. The terminal queues them and line mode gives them out one
    // line per read, so the test need not wait for each further question.
    QCOMPARE(write(terminal.master, typed.constData(), static_cast<std::size_t>(typed.size())), ssize_t(typed.size()));

    // Hashing takes a moment; a command that is still running after the deadline waits for input nobody types.
    int status = 0;
    QDeadlineTimer deadline(20000);
    // The wait does not block, and reading goes on meanwhile so that the child cannot get stuck on
    // a full terminal buffer. The text searched for is not part of any question, so each call
    // returns once the terminal has been quiet for 20 ms, and that paces the loop.
    while (waitpid(command.pid, &status, WNOHANG) == 0 && !deadline.hasExpired())
        shown += readTerminal(terminal.master, QByteArray("\x04"), 20);
    const bool ended = !deadline.hasExpired() || waitpid(command.pid, &status, WNOHANG) == command.pid;
    QVERIFY2(ended, qPrintable(QStringLiteral("the command still waits for input after 20 s; the terminal shows: %1")
                                   .arg(QString::fromUtf8(shown))));
    // The process has been reaped by now. On the failing path above the pid is still set, and
    // ~Child kills the command that is waiting.
    command.pid = -1;
    shown += readTerminal(terminal.master, QByteArray());

    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), exitCode);
    QVERIFY(terminal.echoOn());
    // Every question ends in "password: ", so counting that text counts the questions: one for a
    // wrong current password, with none for a new one after it.
    QVERIFY2(lastQuestion.isEmpty() ? shown.count("password: ") == 1 : shown.contains(lastQuestion), shown.constData());
    // Folding the case first lets one search cover Orvane7x, Orvane7y and orvane7x, the variants
    // typed in the rows.
    QVERIFY2(!shown.toLower().contains("orvane7") && !shown.contains("Beacon4y"), shown.constData());
    const ServicePassword password(store());
    QCOMPARE(password.isSet(), !counts.isEmpty());
    if (!counts.isEmpty())
        QVERIFY(password.verify(counts));
}

void TestServicePassword::interruptedCommandRestoresEcho() {
    Terminal terminal;
    QVERIFY(terminal.open());

    Child command{fork()};
    QVERIFY(command.pid >= 0);
    if (command.pid == 0) {
        // Only the test may hold the other end, or closing it would not end a command that is still reading.
        close(terminal.master);
        std::FILE *in = fdopen(dup(terminal.slave), "r");
        std::FILE *out = fdopen(dup(terminal.slave), "w");
        _exit(in && out ? ServicePassword::runSetCommand(in, out, out, store()) : 100);
    }
    QVERIFY(readTerminal(terminal.master, "password: ").contains("password: "));
    QVERIFY(!terminal.echoOn());
    // Sent with kill() because a typed Ctrl-C would do nothing here: the pseudo-terminal is not
    // the controlling terminal of the child, so it raises no signals for it.
    QCOMPARE(kill(command.pid, SIGINT), 0);
    const int status = command.wait();
    // The command has to die of the signal, not exit with a code of its own, so that a calling
    // shell or script can tell an interruption from a refusal.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGINT);
    // Terminal settings belong to the terminal and outlive the process, so echo is on here only if
    // the command restored it before it died.
    QVERIFY(terminal.echoOn());
    QVERIFY(!ServicePassword(store()).isSet());
}

void TestServicePassword::stoppedAndContinuedPromptKeepsEchoOff() {
    // As in a shell: a session whose controlling terminal is the pseudo-terminal, and the prompt in a foreground job
    // of its own that Ctrl-Z (SIGTSTP) stops and `fg` (SIGCONT) continues.
    Terminal terminal;
    QVERIFY(terminal.open());
    // Two pipes order the three processes. `report` carries the job's pid and then one letter per
    // change of state from the session to the test; `go` holds the job back until the session has
    // put it in the foreground.
    int report[2];
    int go[2];
    QVERIFY(pipe(report) == 0 && pipe(go) == 0);
    Child session{fork()};
    QVERIFY(session.pid >= 0);
    if (session.pid == 0) {
        close(terminal.master);
        close(report[0]);
        // setsid() has to come first: only a session leader without a controlling terminal can
        // acquire one. It succeeds because a freshly forked child does not lead a process group.
        if (setsid() < 0 || ioctl(terminal.slave, TIOCSCTTY, 0) != 0)
            _exit(100);
        const pid_t job = fork();
        if (job == 0) {
            // The session calls setpgid for the job as well. Whichever of the two runs first, the
            // group exists before the session names it in tcsetpgrp and before the job goes on.
            setpgid(0, 0);
            // With its own copy of the write end closed, the job's read returns 0 when the session
            // dies early, and the job exits with 101 instead of waiting forever.
            close(go[1]);
            char started = 0;
            // A background job that changes the terminal's settings or reads from it is stopped by
            // the kernel. The prompt therefore must not begin before tcsetpgrp has made this group
            // the foreground one.
            if (read(go[0], &started, 1) != 1)
                _exit(101);
            std::FILE *in = fdopen(dup(terminal.slave), "r");
            std::FILE *out = fdopen(dup(terminal.slave), "w");
            const QString entry = ServicePassword::askWithoutEcho(in, out, QStringLiteral("Service password: "));
            _exit(entry == QLatin1String("Orvane7x") ? 0 : 1);
        }
        close(go[0]);
        setpgid(job, job);
        // Ignoring SIGTTOU keeps tcsetpgrp from stopping the session when it is called from the
        // background. It is set after the fork because an ignored signal is inherited, and the job
        // should have the default that a shell would give it.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(terminal.slave, job);
        const bool told = write(report[1], &job, sizeof job) == sizeof job && write(go[1], "g", 1) == 1;
        int status = 0;
        // WUNTRACED makes waitpid return when the job stops, not just when it ends. The letters
        // are 's' for stopped, 'y' for exit code 0, that is, the entry was read correctly, and 'n'
        // for anything else. After 's' the loop waits again; after the others it ends. The session
        // must live on meanwhile: SIGTSTP does not stop a group by default once it has no parent
        // left in its session.
        while (told && waitpid(job, &status, WUNTRACED) == job) {
            const char what = WIFSTOPPED(status) ? 's' : (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'y' : 'n');
            if (write(report[1], &what, 1) != 1 || !WIFSTOPPED(status))
                break;
        }
        _exit(0);
    }
    // With the test's own copy of the write end closed, a read from `report` returns 0 when the
    // session and the job are gone, and the comparison fails instead of blocking.
    close(report[1]);
    close(go[0]);
    close(go[1]);
    pid_t job = -1;
    QCOMPARE(read(report[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
    QVERIFY(readTerminal(terminal.master, "password: ").contains("password: "));
    QVERIFY(!terminal.echoOn());

    char what = 0;
    QCOMPARE(kill(job, SIGTSTP), 0);
    // Blocks until the session has seen the job stop, so the check of the echo below cannot run
    // too early.
    QCOMPARE(read(report[0], &what, 1), ssize_t(1));
    QCOMPARE(what, 's');
    QVERIFY(terminal.echoOn()); // the shell has its echo while the job is stopped

    QCOMPARE(kill(job, SIGCONT), 0);
    // No letter is sent for the continuation, so the test polls the terminal instead. Typing has
    // to wait for this: text that arrives while echo is still on would be shown.
    QTRY_VERIFY(!terminal.echoOn());
    const QByteArray typed("Orvane7x\n");
    QCOMPARE(write(terminal.master, typed.constData(), static_cast<std::size_t>(typed.size())),
             static_cast<ssize_t>(typed.size()));
    QCOMPARE(read(report[0], &what, 1), ssize_t(1));
    QCOMPARE(what, 'y');
    QVERIFY(terminal.echoOn());
    QVERIFY(!readTerminal(terminal.master, QByteArray()).contains("Orvane7x"));
    close(report[0]);
    // Reaps the session so that ~Child has nothing left to kill. Its exit status does not matter,
    // as the outcome of the job came through the pipe.
    session.wait();
}

void TestServicePassword::passwordFile_data() {
    QTest::addColumn<QString>("kind"); // file, folder, fifo, missing
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("password"); // empty: refused
    QTest::addColumn<QString>("errorHas");
    QTest::newRow("private") << "file" << QByteArray("Orvane7x\n") << 0600 << "Orvane7x"
                             << "";
    QTest::newRow("read-only for its owner") << "file" << QByteArray("Orvane7x") << 0400 << "Orvane7x"
                                             << "";
    QTest::newRow("CR LF") << "file" << QByteArray("Orvane7x\r\n") << 0600 << "Orvane7x"
                           << "";
    QTest::newRow("first line only") << "file" << QByteArray("Orvane7x\nBeacon4y\n") << 0600 << "Orvane7x"
                                     << "";
    // Any right for the group or for others leads to refusal, reading as well as writing. These
    // three rows look at different parts of the message: the remedy, the mode found and the
    // reason.
    QTest::newRow("group may read") << "file" << QByteArray("Orvane7x\n") << 0640 << ""
                                    << "chmod 600";
    QTest::newRow("others may read") << "file" << QByteArray("Orvane7x\n") << 0604 << ""
                                     << "mode 0604";
    QTest::newRow("group may write") << "file" << QByteArray("Orvane7x\n") << 0620 << ""
                                     << "other users";
    QTest::newRow("empty") << "file" << QByteArray() << 0600 << ""
                           << "holds no password";
    QTest::newRow("empty first line") << "file" << QByteArray("\nOrvane7x\n") << 0600 << ""
                                      << "holds no password";
    // 5000 bytes against a limit of 4096; the file has to be refused as a whole, not cut to a
    // password of 4096 characters.
    QTest::newRow("too long") << "file" << QByteArray(5000, 'x') << 0600 << ""
                              << "longer than 4096 bytes";
    QTest::newRow("a folder") << "folder" << QByteArray() << 0700 << ""
                              << "not a regular file";
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so the row also shows that the function does not hang on one.
    QTest::newRow("a FIFO") << "fifo" << QByteArray() << 0600 << ""
                            << "not a regular file";
    QTest::newRow("missing") << "missing" << QByteArray() << 0600 << ""
                             << "No such file or directory";
}

void TestServicePassword::passwordFile() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(QString, password);
    QFETCH(QString, errorHas);

    const QString path = m_dir->filePath(QStringLiteral("password"));
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(mkfifo(native.constData(), 0600), 0);
    }
    // The mode is set in a step of its own because the umask takes bits away when a file, folder
    // or FIFO is created. It also comes after the contents are written, so 0400 does not get in
    // the way.
    if (kind != QLatin1String("missing"))
        QCOMPARE(chmod(native.constData(), static_cast<mode_t>(mode)), 0);

    QString error;
    const std::optional<QString> read = ServicePassword::readPasswordFile(path, &error);
    if (password.isEmpty()) {
        QVERIFY(!read);
        // Every refusal has to name the path beside the reason, so the message is of use without
        // knowing how the command was called.
        QVERIFY2(error.contains(errorHas) && error.contains(path), qPrintable(error));
    } else {
        QVERIFY2(read, qPrintable(error));
        QCOMPARE(*read, password);
    }
}

void TestServicePassword::existingFolderKeepsItsMode_data() {
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<bool>("administrator");
    QTest::addColumn<int>("modeBefore");
    QTest::addColumn<int>("modeAfter");
    QTest::newRow("a user's settings right in a shared folder like /tmp") << "shared" << false << 01777 << 01777;
    QTest::newRow("a user's settings right in the home folder") << "home" << false << 0755 << 0755;
    QTest::newRow("the administrator's settings right in a folder of root's") << "etc" << true << 0700 << 0700;
    // The same folder name goes opposite ways by role: a user's is narrowed from 0755 to 0700, the
    // administrator's is opened from 0700 to 0755 so that users can reach the file they are
    // checked against.
    QTest::newRow("the program's own folder of a user") << "ORVANE" << false << 0755 << 0700;
    QTest::newRow("the program's own folder of the administrator") << "ORVANE" << true << 0700 << 0755;
}

// A settings path whose folder exists is written there. The program's own folder (ORVANE) gets its mode; any other
// folder is not the program's to change (a settings file right in /tmp must not close /tmp to everybody else).
void TestServicePassword::existingFolderKeepsItsMode() {
    QFETCH(QString, folderName);
    QFETCH(bool, administrator);
    QFETCH(int, modeBefore);
    QFETCH(int, modeAfter);
    const QString folder = m_dir->filePath(QStringLiteral("existing/") + folderName);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(modeBefore)), 0);
    const QString file = folder + QStringLiteral("/ProgTool.conf");
    // The file under test takes the place that belongs to the role. The other path names a file
    // that does not exist, so no second password can interfere.
    const PasswordStore where =
        administrator ? PasswordStore{file, settingsFile(), true} : PasswordStore{systemFile(), file, false};
    QString error;
    QVERIFY2(ServicePassword(where).set(QStringLiteral("Orvane7x"), &error), qPrintable(error));
    QCOMPARE(modeOf(folder), mode_t(modeAfter));
    QCOMPARE(modeOf(file), mode_t(administrator ? 0644 : 0600));
    QVERIFY(ServicePassword(where).verify(QStringLiteral("Orvane7x")));
}

void TestServicePassword::newUserSetsAPassword_data() {
    QTest::addColumn<QString>("config");     // the settings folder the program uses, below the home folder
    QTest::addColumn<bool>("xdgConfigHome"); // named by XDG_CONFIG_HOME rather than found as ~/.config
    QTest::addColumn<int>("existingMode");   // the mode it has before, 0: it does not exist yet
    QTest::newRow("a fresh account without ~/.config") << ".config" << false << 0;
    QTest::newRow("~/.config that other programs made") << ".config" << false << 0755;
    // Two levels are missing in this row, so it also shows what mode the folder in between is
    // given.
    QTest::newRow("XDG_CONFIG_HOME that does not exist yet") << "settings/here" << true << 0;
}

// As a user who is not root, on an account that has never kept settings: the folders made for the settings are the
// user's alone and usable (0700), the file 0600, and a folder that was there keeps its mode.
void TestServicePassword::newUserSetsAPassword() {
    QFETCH(QString, config);
    QFETCH(bool, xdgConfigHome);
    QFETCH(int, existingMode);
    const QString program = qEnvironmentVariable("ORVANE_PROGTOOL");
    if (program.isEmpty())
        QSKIP("ORVANE_PROGTOOL does not name the desktop program.");
    // Run as root, the test hands the home folder to the unprivileged user and starts the program
    // as that user. Otherwise the account running the test is already the unprivileged one and
    // nothing is switched.
    const bool switchUser = ::geteuid() == 0;
    // The program reaches its home folder through the test's folder.
    QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0711), 0);
    const QString home = m_dir->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    const QString folder = home + QLatin1Char('/') + config;
    if (existingMode != 0) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(existingMode)), 0);
    }
    // Only what exists is handed over. A folder that the program has yet to make is left out,
    // since creating it as the other user is what the row is about.
    if (switchUser)
        for (const QString &path : {home, folder})
            if (QFileInfo::exists(path))
                QCOMPARE(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherGroup), 0);

    // Runs the program once with the input given and returns its exit code, -1 when it has not
    // finished within a minute, or -2 when it did not end normally. `printed` is replaced with
    // standard output followed by standard error, and is left alone on a timeout.
    const auto run = [&](const QByteArray &input, QString *printed) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (xdgConfigHome)
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder);
        // The user's settings where the program finds them itself; no system-wide ones.
        env.remove(QString::fromLatin1(ServicePassword::kSettingsFileVariable));
        // Names a file that does not exist, so an administrator's password on the machine running
        // the test cannot count.
        env.insert(QString::fromLatin1(ServicePassword::kSystemSettingsFileVariable),
                   m_dir->filePath(QStringLiteral("no-system/ORVANE/ProgTool.conf")));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home);
        if (switchUser)
            process.setChildProcessModifier([] {
                // The order is fixed: once setuid has given up root, the process may no longer
                // change its groups. This runs between fork and exec, so it is limited to plain
                // system calls. Code 99 tells the test below that the switch is impossible here,
                // which skips the test and does not fail it.
                if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
                    _exit(99);
                // A usual umask would leave new folders at 0755 and files at 0644. The 0700 and
                // 0600 expected below must therefore come from the program itself.
                umask(022);
            });
        process.start(program, {QStringLiteral("--set-service-password")});
        process.write(input);
        // Ends the input, so a program that asks for more than the given lines finds the end of
        // the file and does not wait.
        process.closeWriteChannel();
        if (!process.waitForFinished(60000))
            return -1;
        *printed = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    };
    QString printed;
    const int code = run("Mine2026\n", &printed);
    if (code == 99)
        QSKIP("The test cannot switch to an unprivileged user here.");
    QVERIFY2(code == 0, qPrintable(printed));
    const QString file = folder + QStringLiteral("/ORVANE/ProgTool.conf");
    // The whole output is compared, both streams together, so an additional warning would fail the
    // test as well.
    QCOMPARE(printed, QStringLiteral("Service password set (%1).\n").arg(file));
    QCOMPARE(modeOf(folder), mode_t(existingMode != 0 ? existingMode : 0700));
    QCOMPARE(modeOf(folder + QStringLiteral("/ORVANE")), mode_t(0700));
    QCOMPARE(modeOf(file), mode_t(0600));
    if (xdgConfigHome)
        QCOMPARE(modeOf(home + QStringLiteral("/settings")), mode_t(0700));
    QVERIFY(QSettings(file, QSettings::IniFormat)
                .value(QLatin1String(ServicePassword::kSettingsKey))
                .toString()
                .startsWith(QLatin1String("$argon2id$")));
    // The same user reads it back: replacing it takes the current one, which now checks.
    QCOMPARE(run("Mine2026\nNewer2027\n", &printed), 0);
    // Now that a password is set, "wrong" is taken for the current one and the second line never
    // counts: code 2, as for the same mistake in commandFromInput.
    QCOMPARE(run("wrong\nnewest\n", &printed), 2);
    QVERIFY2(printed.contains("The current service password is wrong."), qPrintable(printed));
}

void TestServicePassword::untrustedSettingsFailClosed_data() {
    QTest::addColumn<bool>("system");    // the administrator's settings rather than the user's
    QTest::addColumn<QString>("change"); // MODE:nnnn the file, FOLDER:nnnn its folder, LINK, OWNER
    QTest::addColumn<QString>("reason"); // FILE, FOLDER: the paths
    QTest::newRow("user's file others may write") << false << "MODE:0666"
                                                  << "The settings file FILE can be changed by other users (mode 0666)";
    QTest::newRow("user's file the group may write")
        << false << "MODE:0620"
        << "The settings file FILE can be changed by other users (mode 0620)";
    QTest::newRow("user's file a link") << false << "LINK"
                                        << "The settings file FILE is a symbolic link";
    QTest::newRow("user's file of another user") << false << "OWNER"
                                                 << "The settings file FILE belongs to another user (uid 65534)";
    QTest::newRow("user's folder others may write")
        << false << "FOLDER:0777"
        << "The settings folder FOLDER can be changed by other users (mode 0777)";
    QTest::newRow("administrator's file others may write")
        << true << "MODE:0666"
        << "The settings file FILE can be changed by other users (mode 0666)";
    QTest::newRow("administrator's file of another user")
        << true << "OWNER"
        << "The settings file FILE belongs to another user (uid 65534)";
    QTest::newRow("administrator's folder the group may write")
        << true << "FOLDER:0775"
        << "The settings folder FOLDER can be changed by other users (mode 0775)";
}

// A settings file that someone else could have written holds no password of the user's or the administrator's: it
// counts as set, nothing verifies, nothing is written over it, and every message says why.
void TestServicePassword::untrustedSettingsFailClosed() {
    QFETCH(bool, system);
    QFETCH(QString, change);
    QFETCH(QString, reason);
    if (change == QLatin1String("OWNER") && ::geteuid() != 0)
        QSKIP("Giving a file to another user needs root.");
    const QString file = system ? systemFile() : settingsFile();
    const QString folder = QFileInfo(file).absolutePath();
    // The password is stored and verified before anything is changed, so each refusal further down
    // can only stem from that one change.
    QVERIFY(ServicePassword(store(system)).set(QStringLiteral("Orvane7x"), nullptr));
    QVERIFY(ServicePassword(store()).verify(QStringLiteral("Orvane7x")));
    const QByteArray path = QFile::encodeName(file);
    if (change.startsWith(QLatin1String("MODE:"))) {
        // Skips the five characters of "MODE:" and reads the rest as octal: "MODE:0620" gives
        // "0620", the mode 0620.
        QCOMPARE(::chmod(path.constData(), mode_t(change.mid(5).toInt(nullptr, 8))), 0);
    } else if (change.startsWith(QLatin1String("FOLDER:"))) {
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(change.mid(7).toInt(nullptr, 8))), 0);
    } else if (change == QLatin1String("LINK")) {
        // The contents remain readable through the link and the target keeps its owner and mode,
        // so it is the link alone that is refused.
        QVERIFY(QFile::rename(file, file + QStringLiteral(".real")));
        QVERIFY(QFile::link(file + QStringLiteral(".real"), file));
    } else if (change == QLatin1String("OWNER")) {
        QCOMPARE(::chown(path.constData(), kOtherUser, kOtherGroup), 0);
    }
    reason.replace(QLatin1String("FILE"), file).replace(QLatin1String("FOLDER"), folder);
    const auto contents = [&file] {
        QFile settings(file);
        return settings.open(QIODevice::ReadOnly) ? settings.readAll() : QByteArray();
    };
    const QByteArray before = contents();
    QVERIFY(!before.isEmpty());

    for (const bool administrator : {false, true}) {
        ServicePassword password(store(administrator));
        QVERIFY2(password.problem().startsWith(reason), qPrintable(password.problem()));
        QVERIFY(password.isSet());
        QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
    }
    // A user cannot replace it; an administrator does not write into an administrator's file others may change.
    ServicePassword password(store(system));
    QString error;
    QVERIFY(!password.set(QStringLiteral("Beacon4y"), &error));
    QVERIFY2(error.startsWith(reason), qPrintable(error));
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    QVERIFY(in && out && err);
    // Enough lines for the current password, the new one and a repetition, so code 1 cannot be put
    // down to missing input.
    std::fputs("Orvane7x\nBeacon4y\nBeacon4y\n", in);
    std::rewind(in);
    QCOMPARE(ServicePassword::runSetCommand(in, out, err, store(system)), 1);
    const QByteArray printed = readAll(out) + readAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    // Standard output is read first, so the reason has to be the very first thing printed: the
    // command stops before it asks for anything.
    QVERIFY2(printed.startsWith(reason.toUtf8()) && printed.endsWith("The service password was not changed.\n"),
             printed.constData());
    QCOMPARE(contents(), before);

    // Whoever may write a system-wide file that others may change is not an administrator for it: only root is.
    if (system && ::geteuid() == 0 && change.startsWith(QLatin1String("MODE:"))) {
        // Lets the other user pass through the temporary folder, which QTemporaryDir makes
        // accessible to its owner alone; otherwise the file could not be reached and the child
        // would report 98.
        QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0711), 0);
        qputenv(ServicePassword::kSettingsFileVariable, settingsFile().toLocal8Bit());
        qputenv(ServicePassword::kSystemSettingsFileVariable, systemFile().toLocal8Bit());
        Child user{fork()};
        QVERIFY(user.pid >= 0);
        if (user.pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kOtherGroup) != 0 || setuid(kOtherUser) != 0)
                _exit(99);
            const PasswordStore standard = PasswordStore::standard();
            // 98 means that this user cannot write the file at all, so the row would show nothing;
            // 1 means that write access alone was taken for the administrator's role; 0 is the
            // expected result.
            _exit(access(path.constData(), W_OK) != 0 ? 98 : standard.administrator ? 1 : 0);
        }
        const int status = user.wait();
        qunsetenv(ServicePassword::kSettingsFileVariable);
        qunsetenv(ServicePassword::kSystemSettingsFileVariable);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
}

void TestServicePassword::weakPasswordRefusedWithTheRule_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("taken");
    QTest::newRow("four digits") << "4711" << false;
    QTest::newRow("seven characters") << "Orvan7x" << false;
    QTest::newRow("letters only") << "Orvanexx" << false;
    QTest::newRow("digits only") << "12345678" << false;
    QTest::newRow("signs and digits") << "+-*/1234" << false;
    // The lower edge of the rule: exactly eight characters with a single letter among them.
    QTest::newRow("eight: a letter and seven digits") << "a1234567" << true;
    // Seven letters outside ASCII and a digit make eight characters. A test for A to Z alone would
    // find no letter here and refuse it.
    QTest::newRow("letters beyond ASCII") << QStringLiteral("\u00c4\u00d6\u00dc\u00df\u00e4\u00f6\u00fc1") << true;
    // Characters, not UTF-16 units or bytes: four characters outside the BMP are four.
    QTest::newRow("four characters in eight UTF-16 units") << QString::fromUcs4(U"\U0001D400\U0001D401\U0001D402"
                                                                                U"1")
                                                           << false;
}

// Any non-empty password would do before: four digits fall to a guessing loop in seconds.
void TestServicePassword::weakPasswordRefusedWithTheRule() {
    QFETCH(QString, password);
    QFETCH(bool, taken);
    const QString rule = QStringLiteral("A service password needs eight or more characters, at least one letter and "
                                        "one digit.");
    QCOMPARE(ServicePassword::weakness(password), taken ? QString() : rule);

    ServicePassword direct(store());
    QString error;
    QCOMPARE(direct.set(password, &error), taken);
    QCOMPARE(error, taken ? QString() : rule);
    QCOMPARE(direct.isSet(), taken);
    // Removing the file does two jobs. For an accepted password it shows that a file was written,
    // and it clears the store so that the command below is not asked for a current password first.
    // For a refused one there is normally nothing to remove, which `!taken` allows for.
    QVERIFY(QFile::remove(settingsFile()) || !taken);

    // The command says the rule too, and stores nothing.
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    QVERIFY(in && out && err);
    const QByteArray line = password.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), in);
    std::rewind(in);
    QCOMPARE(ServicePassword::runSetCommand(in, out, err, store()), taken ? 0 : 2);
    const QByteArray said = readAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    QCOMPARE(said, taken ? QByteArray() : (rule + " The service password was not changed.\n").toUtf8());
    QCOMPARE(ServicePassword(store()).isSet(), taken);
}

// The programs hash at the cost that makes a guess expensive; tests lower it through the hook, never the programs.
// Hashes made at the cost of earlier versions still unlock.
void TestServicePassword::newHashCostsMuchOldHashStillVerifies() {
    // The test run has to supply this variable. Without it, removing it below would change nothing
    // and the comparison with the full cost would not show that the hook had been in effect.
    QVERIFY(qEnvironmentVariableIsSet(ServicePassword::kLowHashCostVariable));
    qunsetenv(ServicePassword::kLowHashCostVariable);
    // Puts the low cost back however the function is left, a failing check included, so that later
    // tests do not hash at the full cost.
    const auto restore = qScopeGuard([] { qputenv(ServicePassword::kLowHashCostVariable, "1"); });
    QCOMPARE(ServicePassword::hashCost().passes, ServicePassword::kHashCost.passes);
    QCOMPARE(ServicePassword::hashCost().memoryBytes, ServicePassword::kHashCost.memoryBytes);
    // A floor for the constants themselves: three passes and 64 << 20 = 67108864 bytes, 64 MiB.
    // The comparisons above would still hold if somebody lowered kHashCost; this one would not.
    QVERIFY(ServicePassword::kHashCost.passes >= 3 &&
            ServicePassword::kHashCost.memoryBytes >= (std::size_t(64) << 20));

    QVERIFY(ServicePassword(store()).set(QStringLiteral("Orvane7x"), nullptr));
    const QString hash =
        QSettings(settingsFile(), QSettings::IniFormat).value(ServicePassword::kSettingsKey).toString();
    // The hash string gives the memory in KiB, hence the division: 64 MiB would read m=65536.
    QVERIFY2(hash.startsWith(QStringLiteral("$argon2id$v=19$m=%1,t=%2,p=1$")
                                 .arg(ServicePassword::kHashCost.memoryBytes / 1024)
                                 .arg(ServicePassword::kHashCost.passes)),
             qPrintable(hash));
    QVERIFY(ServicePassword(store()).verify(QStringLiteral("Orvane7x")));

    // Made with libsodium directly at its interactive limits, a lower cost than the floor checked
    // above. The 8 is the length of "Beacon4y" without the terminating zero.
    char old[crypto_pwhash_STRBYTES];
    QCOMPARE(crypto_pwhash_str_alg(old, "Beacon4y", 8, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13),
             0);
    {
        // The block ends the life of this QSettings object, and its destructor writes the value to
        // the file before the checks below read it.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(ServicePassword::kSettingsKey, QString::fromLatin1(old));
    }
    QVERIFY(ServicePassword(store()).verify(QStringLiteral("Beacon4y")));
    // The string carries its own salt and cost, so an old hash is checked at the cost it was made
    // with, and one wrong character must still fail.
    QVERIFY(!ServicePassword(store()).verify(QStringLiteral("Beacon4z")));
}

void TestServicePassword::wrongEntriesInARowWaitLonger_data() {
    QTest::addColumn<int>("wrongInARow");
    QTest::addColumn<qint64>("sinceLastMs");
    QTest::addColumn<qint64>("wait");
    QTest::newRow("none wrong") << 0 << qint64(0) << qint64(0);
    // The delay doubles with each wrong entry in a row and the time already passed is taken off:
    // 1000 ms after one, 2000 after two, 16000 after five. The sixth would give 32000 and is held
    // at 30000, as is the hundredth. One wrong entry 400 ms ago leaves 600, and a difference below
    // zero gives 0.
    QTest::newRow("one wrong, at once") << 1 << qint64(0) << qint64(1000);
    QTest::newRow("one wrong, 400 ms ago") << 1 << qint64(400) << qint64(600);
    QTest::newRow("one wrong, a second ago") << 1 << qint64(1000) << qint64(0);
    QTest::newRow("two in a row") << 2 << qint64(0) << qint64(2000);
    QTest::newRow("three in a row") << 3 << qint64(0) << qint64(4000);
    QTest::newRow("five in a row") << 5 << qint64(0) << qint64(16000);
    QTest::newRow("six in a row: at most half a minute") << 6 << qint64(0) << qint64(30000);
    QTest::newRow("a hundred in a row") << 100 << qint64(0) << qint64(30000);
    QTest::newRow("three in a row, long ago") << 3 << qint64(3600000) << qint64(0);
    // A clock set back does not make anyone wait longer than the delay.
    QTest::newRow("the clock set back an hour") << 2 << qint64(-3600000) << qint64(2000);
}

void TestServicePassword::wrongEntriesInARowWaitLonger() {
    QFETCH(int, wrongInARow);
    QFETCH(qint64, sinceLastMs);
    QFETCH(qint64, wait);
    const QString file = m_dir->filePath(QStringLiteral("tries"));
    // Times are handed in and not read from the clock, so the expected waits are exact and the
    // test needs no pauses.
    constexpr qint64 kStart = 1700000000000;
    {
        // The recording object is gone before the next one reads the file, so the count checked
        // below comes from the file. kept() is true although the file did not exist before.
        PasswordTries tries(file);
        QVERIFY(tries.kept());
        for (int i = 0; i < wrongInARow; ++i)
            tries.record(false, kStart);
    }
    const PasswordTries later(file);
    QCOMPARE(later.wrongInARow(), wrongInARow);
    QCOMPARE(later.waitBefore(kStart + sinceLastMs), wait);
}

// Kept in a file of the user's only, between runs; a right entry starts the count again. A record that cannot be
// kept makes every entry wait as after a wrong one.
void TestServicePassword::triesAreKeptBetweenRuns() {
    // The folder "state" does not exist either; the record has to make it.
    const QString file = m_dir->filePath(QStringLiteral("state/tries"));
    {
        PasswordTries tries(file);
        QCOMPARE(tries.waitBefore(0), qint64(0));
        tries.record(false, 5000);
        tries.record(false, 6000);
    }
    QCOMPARE(modeOf(file), mode_t(0600));
    {
        PasswordTries tries(file);
        QCOMPARE(tries.wrongInARow(), 2);
        // Two wrong entries mean 2000 ms, counted from the later one at 6000. At 6500, 500 ms have
        // passed and 1500 remain; counted from the first entry at 5000 it would be 500.
        QCOMPARE(tries.waitBefore(6500), qint64(1500));
        tries.record(true, 9000);
    }
    QCOMPARE(PasswordTries(file).waitBefore(9000), qint64(0));

    // Others could have reset a record open to them.
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0666), 0);
    // The mode is changed first and the object made afterwards, so that it meets the open file
    // when it starts. It then asks for the first delay although the last entry recorded was a
    // right one.
    const PasswordTries open(file);
    QVERIFY(!open.kept());
    QCOMPARE(open.waitBefore(9000), PasswordTries::kFirstDelayMs);
    QFile garbage(m_dir->filePath(QStringLiteral("garbage")));
    // The permissions are made private so that the contents are the one thing wrong with this
    // file. A line that does not hold the expected numbers counts as no wrong entries.
    QVERIFY(garbage.open(QIODevice::WriteOnly) && garbage.write("x y z\n") > 0 &&
            garbage.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Closing writes the buffered line to the file; before that the record could still look empty.
    garbage.close();
    QCOMPARE(PasswordTries(garbage.fileName()).wrongInARow(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestServicePassword)
#include "tst_service_password.moc"
