#include "identities/service_password.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads what the program wrote to the terminal until `until` shows up (or the terminal stays quiet for the
// timeout). Waiting for the prompt is what tells that echo is off and input can be typed.
QByteArray readTerminal(int master, const QByteArray &until, int timeoutMs = 10000) {
    QByteArray seen;
    while (until.isEmpty() || !seen.contains(until)) {
        pollfd ready{master, POLLIN, 0};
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

struct Terminal {
    int master = -1;
    int slave = -1;

    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        termios settings{};
        if (slave < 0 || tcgetattr(slave, &settings) != 0)
            return false;
        settings.c_lflag |= ECHO | ICANON;
        return tcsetattr(slave, TCSANOW, &settings) == 0;
    }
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
    pid_t pid = -1;

    int wait() {
        int status = 0;
        const bool waited = waitpid(pid, &status, 0) == pid;
        pid = -1;
        return waited ? status : -1;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

QByteArray readAll(std::FILE *file) {
    std::rewind(file);
    QByteArray text;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, static_cast<qsizetype>(got));
    return text;
}

} // namespace

class TestServicePassword : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void nothingSetVerifiesNothing();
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

private:
    QString settingsFile() const { return m_dir->filePath(QStringLiteral("progtool.ini")); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestServicePassword::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv(ServicePassword::kSettingsFileVariable, settingsFile().toLocal8Bit());
}

void TestServicePassword::nothingSetVerifiesNothing() {
    const ServicePassword password;
    QVERIFY(!password.isSet());
    QVERIFY(!password.verify(QString()));
    QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
    QCOMPARE(password.location(), settingsFile());
}

void TestServicePassword::onlyAHashIsStored() {
    ServicePassword password;
    QString error;
    QVERIFY2(password.set(QStringLiteral("Orvane7x"), &error), qPrintable(error));
    QVERIFY(password.isSet());

    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    QVERIFY(!contents.contains("Orvane7x"));
    QVERIFY(!contents.toLower().contains("orvane7x"));

    const QString hash =
        QSettings(settingsFile(), QSettings::IniFormat).value(QLatin1String(ServicePassword::kSettingsKey)).toString();
    QVERIFY2(hash.startsWith(QLatin1String("$argon2id$")), qPrintable(hash));
}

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

    ServicePassword stored;
    QVERIFY(stored.set(password, nullptr));
    // A second object reads the same settings: nothing is cached in the one that stored it.
    QCOMPARE(ServicePassword().verify(entry), matches);
}

void TestServicePassword::refusedPasswordKeepsTheOldOne_data() {
    QTest::addColumn<bool>("setBefore");
    QTest::newRow("nothing set before") << false;
    QTest::newRow("a password set before") << true;
}

void TestServicePassword::refusedPasswordKeepsTheOldOne() {
    QFETCH(bool, setBefore);

    ServicePassword password;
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
    ServicePassword password;
    QVERIFY(password.set(QStringLiteral("Orvane7x"), nullptr));
    QVERIFY(password.set(QStringLiteral("Beacon4y"), nullptr));
    QVERIFY(password.verify(QStringLiteral("Beacon4y")));
    QVERIFY(!password.verify(QStringLiteral("Orvane7x")));
}

void TestServicePassword::commandFromInput_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stored"); // empty: nothing may be stored
    QTest::newRow("one line") << QByteArray("Orvane7x\n") << 0 << "Orvane7x";
    QTest::newRow("no line end") << QByteArray("Orvane7x") << 0 << "Orvane7x";
    QTest::newRow("CR LF line end") << QByteArray("Orvane7x\r\n") << 0 << "Orvane7x";
    QTest::newRow("only the first line counts") << QByteArray("Orvane7x\nBeacon4y\n") << 0 << "Orvane7x";
    QTest::newRow("UTF-8") << QByteArray("P\xc3\xa4sswort1\n") << 0 << QStringLiteral("P\u00e4sswort1");
    QTest::newRow("empty line") << QByteArray("\n") << 2 << "";
    QTest::newRow("no input") << QByteArray() << 2 << "";
}

void TestServicePassword::commandFromInput() {
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, stored);

    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    QVERIFY(in && out && err);
    std::fwrite(input.constData(), 1, static_cast<std::size_t>(input.size()), in);
    std::rewind(in);

    QCOMPARE(ServicePassword::runSetCommand(in, out, err), exitCode);
    const QByteArray printed = readAll(out) + readAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);

    QVERIFY(!printed.isEmpty());
    const ServicePassword password;
    QCOMPARE(password.isSet(), !stored.isEmpty());
    if (!stored.isEmpty()) {
        QVERIFY(password.verify(stored));
        QVERIFY2(!printed.contains(stored.toUtf8()), printed.constData());
    }
}

void TestServicePassword::commandOnTerminal_data() {
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("stored");
    QTest::newRow("both entries alike") << QByteArray("Orvane7x\nOrvane7x\n") << 0 << true;
    QTest::newRow("entries differ") << QByteArray("Orvane7x\nOrvane7y\n") << 2 << false;
    QTest::newRow("entries differ in case") << QByteArray("Orvane7x\norvane7x\n") << 2 << false;
    QTest::newRow("both empty") << QByteArray("\n\n") << 2 << false;
}

void TestServicePassword::commandOnTerminal() {
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(bool, stored);

    Terminal terminal;
    QVERIFY(terminal.open());
    std::FILE *in = fdopen(dup(terminal.slave), "r");
    std::FILE *out = fdopen(dup(terminal.slave), "w");
    std::FILE *err = fdopen(dup(terminal.slave), "w");
    QVERIFY(in && out && err);

    // The command blocks on the terminal; type both lines once it has asked.
    Child typist{fork()};
    QVERIFY(typist.pid >= 0);
    if (typist.pid == 0) {
        const bool asked = readTerminal(terminal.master, "password: ").contains("password: ");
        const bool written =
            asked && write(terminal.master, typed.constData(), static_cast<std::size_t>(typed.size())) == typed.size();
        _exit(written ? 0 : 1);
    }
    const int result = ServicePassword::runSetCommand(in, out, err);
    const int typistStatus = typist.wait();
    QVERIFY(WIFEXITED(typistStatus) && WEXITSTATUS(typistStatus) == 0);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);

    QCOMPARE(result, exitCode);
    QVERIFY(terminal.echoOn());
    const QByteArray shown = readTerminal(terminal.master, QByteArray());
    QVERIFY2(shown.contains("Repeat"), shown.constData());
    QVERIFY2(!shown.toLower().contains("orvane7"), shown.constData());
    QCOMPARE(ServicePassword().isSet(), stored);
    if (stored)
        QVERIFY(ServicePassword().verify(QStringLiteral("Orvane7x")));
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
        _exit(in && out ? ServicePassword::runSetCommand(in, out, out) : 100);
    }
    QVERIFY(readTerminal(terminal.master, "password: ").contains("password: "));
    QVERIFY(!terminal.echoOn());
    QCOMPARE(kill(command.pid, SIGINT), 0);
    const int status = command.wait();
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGINT);
    QVERIFY(terminal.echoOn());
    QVERIFY(!ServicePassword().isSet());
}

QTEST_GUILESS_MAIN(TestServicePassword)
#include "tst_service_password.moc"
