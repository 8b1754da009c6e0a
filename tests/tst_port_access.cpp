// What the command-line tool tells about a serial port that is there but cannot be had: who holds its lock file, and
// what to do about one that is left behind.

#include "cli/port_problem.h"
#include "platform/port_access.h"
#include "support/open_terminal.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

class TestPortAccess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lockFileExplained_data();
    void lockFileExplained();
};

namespace {

// A process number that no process has now: a child's that has ended.
qint64 endedProcess() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace

void TestPortAccess::lockFileExplained_data() {
    QTest::addColumn<QByteArray>("lock");   // the lock file's contents; "-": none. PID, ENDED: a process
    QTest::addColumn<bool>("othersLock");   // it belongs to another user (nobody)
    QTest::addColumn<QString>("explained"); // LOCK, PORT and PID stand for the lock file, the port and the process
    QTest::newRow("no lock file") << QByteArray("-") << false
                                  << "PORT is there and you may use it: is another program using it?";
    QTest::newRow("a lock of one's own, its program runs")
        << QByteArray("PID minicom\n") << false << "PORT is in use by minicom (process PID); end that program first.";
    QTest::newRow("another user's lock, its program runs") << QByteArray("      PID\n") << true
                                                           << "PORT is in use by a program (process PID of the user "
                                                              "'nobody', lock file LOCK); that program must end first: "
                                                              "ask nobody, or the administrator.";
    QTest::newRow("another user's lock, its program ended")
        << QByteArray("ENDED\norvane-cli\nstation-3\n") << true
        << "PORT is locked by the lock file LOCK of the user 'nobody', but its process ENDED has ended. If no program "
           "uses the port, the administrator removes it with: sudo rm LOCK";
    QTest::newRow("a lock of one's own, its program ended")
        << QByteArray("ENDED\n") << false
        << "PORT is locked by your lock file LOCK, but its process ENDED has ended. If no program of yours uses the "
           "port, remove it with: rm LOCK";
    QTest::newRow("another user's lock that names no process")
        << QByteArray("\x1b[2J") << true
        << "PORT is locked by the lock file LOCK of the user 'nobody', but it names no process that runs. If no "
           "program "
           "uses the port, the administrator removes it with: sudo rm LOCK";
}

void TestPortAccess::lockFileExplained() {
    QFETCH(QByteArray, lock);
    QFETCH(bool, othersLock);
    QFETCH(QString, explained);
    if (othersLock && ::geteuid() != 0)
        QSKIP("Making a file of another user needs root.");
    const OpenTerminal terminal;
    QVERIFY(!terminal.path().isEmpty());
    QTemporaryDir folder;
    const QString lockFile =
        folder.filePath(QStringLiteral("LCK..") + terminal.path().mid(5).replace(QLatin1Char('/'), QLatin1Char('_')));
    const QByteArray pid = QByteArray::number(::getpid());
    const QByteArray ended = QByteArray::number(endedProcess());
    if (lock != "-") {
        QFile file(lockFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(lock).replace("ENDED", ended).replace("PID", pid));
        file.close();
        if (othersLock)
            QCOMPARE(::chown(QFile::encodeName(lockFile).constData(), 65534, 65534), 0);
    }
    const PortAccess access = PortAccess::examine(terminal.path(), {folder.filePath("none"), folder.path()});
    QCOMPARE(access.state, PortAccess::State::Present);
    explained.replace("LOCK", lockFile).replace("PORT", terminal.path());
    explained.replace("ENDED", QString::fromLatin1(ended)).replace("PID", QString::fromLatin1(pid));
    QCOMPARE(explainPortProblem(terminal.path(), access), QStringList{explained});
}

QTEST_GUILESS_MAIN(TestPortAccess)
#include "tst_port_access.moc"
