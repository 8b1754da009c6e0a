// Ports announced by this user's virtual beacons: only the pseudo-terminals of this user's running announcers are
// listed, and only from a folder that is this user's alone.

#include "platform/announced_ports.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A pseudo-terminal whose slave end an announcement can name, closed with the object.
struct Terminal {
    // Has to stay open while the test uses the slave's path, which disappears from /dev/pts when
    // the master is closed. Close-on-exec keeps programs started by a test from holding it open.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after grantpt and unlockpt. If any step fails the result is
    // empty, which callers can check.
    QString slave() const {
        return master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? QString::fromLatin1(ptsname(master))
                                                                            : QString();
    }
    ~Terminal() {
        if (master >= 0)
            ::close(master);
    }
};

} // namespace

// The test process plays both sides: it writes and locks announcements as a beacon would, then
// asks PortAnnouncement what it finds. Resources that must outlast a helper or a failed check are
// members, released in cleanup().
class TestAnnouncedPorts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void announceAndWithdraw();
    void foundAnnouncements_data();
    void foundAnnouncements();
    void folderOpenToOthersIsNotUsed();

private:
    void writeAnnouncement(const QString &name, const QByteArray &content, bool locked);

    std::unique_ptr<QTemporaryDir> m_runtime;
    QList<int> m_locks;
    // -1 while there is no child; set only when the tests run as root.
    pid_t m_otherUsersProcess = -1;
};

// Qt Test calls this before each test function and each data row, so each starts with a runtime
// folder of its own and sees no announcements left by an earlier one. Assigning the new folder
// removes the previous one.
void TestAnnouncedPorts::init() {
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

// Called even when a check has failed and left the test early, which is why locks and the child
// process are released here and not at the end of the tests.
void TestAnnouncedPorts::cleanup() {
    for (const int fd : std::as_const(m_locks))
        ::close(fd);
    m_locks.clear();
    // The guard matters: kill() with -1 would signal every process this user may signal. waitpid()
    // then reaps the child so that no zombie keeps its id.
    if (m_otherUsersProcess > 0) {
        ::kill(m_otherUsersProcess, SIGKILL);
        ::waitpid(m_otherUsersProcess, nullptr, 0);
    }
    m_otherUsersProcess = -1;
}

// As the virtual beacon writes it; `locked`: held locked as by a running beacon, until the test's cleanup.
void TestAnnouncedPorts::writeAnnouncement(const QString &name, const QByteArray &content, bool locked) {
    // A failed check in this helper marks the test as failed but returns only from the helper; the
    // calling test goes on.
    const QString folder = PortAnnouncement::folder();
    QVERIFY(!folder.isEmpty());
    QFile file(QDir(folder).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (!locked)
        return;
    // A flock lock belongs to one opening of the file, so it needs a descriptor that outlives this
    // function. It also conflicts with other openings in the same process, which lets this process
    // hold the lock and test for it too.
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Stored before locking, so cleanup() closes the descriptor even if the lock is refused.
    m_locks.append(fd);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
}

void TestAnnouncedPorts::announceAndWithdraw() {
    Terminal terminal;
    const QString slave = terminal.slave();
    QVERIFY(!slave.isEmpty());
    {
        PortAnnouncement announcement;
        QString error;
        QVERIFY2(announcement.announce(slave, &error), qPrintable(error));
        QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{slave});
        // Asked again: the announcement is still held, so it is neither dropped nor removed.
        QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{slave});
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(PortAnnouncement::folder()).constData(), &info), 0);
        // The mask drops the file type bits; 0700 leaves access to the owner alone.
        QCOMPARE(int(info.st_mode & 0777), 0700);
        // Nothing but the announcement itself is left in the folder.
        QCOMPARE(QDir(PortAnnouncement::folder()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::number(QCoreApplication::applicationPid())});
    }
    // Gone with the object that announced it.
    QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{});
    // Hidden files are listed too, so a leftover under a dotted name would also fail the test.
    QCOMPARE(QDir(PortAnnouncement::folder()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

void TestAnnouncedPorts::foundAnnouncements_data() {
    // SELF: this process's id, ENDED: the id of a process that has ended, OTHER: a process of another user
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("port"); // TERMINAL: a pseudo-terminal's slave end
    // Whether the test holds the lock while the ports are listed.
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("listed");
    // Whether the file is still there after listing. Only the row with the free lock expects
    // removal; locked files stay even when their content or name is of no use.
    QTest::addColumn<bool>("fileKept");

    QTest::newRow("a running beacon's pseudo-terminal") << "SELF"
                                                        << "TERMINAL" << true << true << true;
    // The beacon ended (even killed) and its process id is now someone else's, e.g. this process's.
    QTest::newRow("the lock is free") << "SELF"
                                      << "TERMINAL" << false << false << false;
    // The lock is held here, so this row shows that a lock alone is not enough: the process named
    // must be running.
    QTest::newRow("an ended process") << "ENDED"
                                      << "TERMINAL" << true << false << true;
    QTest::newRow("another user's process") << "OTHER"
                                            << "TERMINAL" << true << false << true;
    // /dev/null is a character device, so a check for that file type alone would let it through.
    QTest::newRow("a device that is no pseudo-terminal") << "SELF"
                                                         << "/dev/null" << true << false << true;
    QTest::newRow("another device that is no pseudo-terminal") << "SELF"
                                                               << "/dev/zero" << true << false << true;
    // Opening this device creates a new pseudo-terminal, so it is not the slave end of an existing
    // one.
    QTest::newRow("the pseudo-terminal multiplexer") << "SELF"
                                                     << "/dev/ptmx" << true << false << true;
    QTest::newRow("a path that is no device") << "SELF"
                                              << "/etc/hostname" << true << false << true;
    QTest::newRow("a path that does not exist") << "SELF"
                                                << "/dev/pts/999999" << true << false << true;
    QTest::newRow("an empty file") << "SELF"
                                   << "" << true << false << true;
    QTest::newRow("a name that is no process id") << "notes"
                                                  << "TERMINAL" << true << false << true;
}

void TestAnnouncedPorts::foundAnnouncements() {
    QFETCH(QString, name);
    QFETCH(QString, port);
    QFETCH(bool, locked);
    QFETCH(bool, listed);
    QFETCH(bool, fileKept);
    Terminal terminal;
    // The placeholder is replaced in the variable itself, so the comparison further down expects
    // the real path.
    if (port == "TERMINAL") {
        port = terminal.slave();
        QVERIFY(!port.isEmpty());
    }
    if (name == "SELF") {
        name = QString::number(QCoreApplication::applicationPid());
    } else if (name == "ENDED") {
        QProcess ended;
        ended.start("true", {});
        QVERIFY(ended.waitForFinished());
        // QProcess gives 0 once the process has ended, and then 999999999 is used, which lies
        // above the highest process id Linux hands out (4194304).
        name = QString::number(ended.processId() > 0 ? ended.processId() : 999999999);
        QVERIFY(name != "0");
    } else if (name == "OTHER") {
        // An ordinary user cannot create a process of another user, so the one with id 1 serves.
        // Root can, and has to, since process 1 would be its own.
        if (::geteuid() != 0) {
            name = QStringLiteral("1"); // init: root's
        } else {
            // Forked before writeAnnouncement() takes the lock, so the child holds no copy of the
            // locked descriptor.
            m_otherUsersProcess = ::fork();
            QVERIFY(m_otherUsersProcess >= 0);
            if (m_otherUsersProcess == 0) {
                if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
                    ::pause();
                // Leaves without running destructors or exit handlers, which in this copy of the
                // test would remove the parent's temporary folder.
                _exit(1);
            }
            // Until the child has become the other user, /proc still shows it as ours.
            struct stat info = {};
            const QByteArray proc = QByteArray("/proc/") + QByteArray::number(m_otherUsersProcess);
            QTRY_VERIFY(::stat(proc.constData(), &info) == 0 && info.st_uid == 65534);
            name = QString::number(m_otherUsersProcess);
        }
    }
    // An empty port gives a file of zero bytes, without even the line end.
    writeAnnouncement(name, port.isEmpty() ? QByteArray() : QFile::encodeName(port) + '\n', locked);
    // Listing comes before the check of the file, because it is the listing that removes a stale
    // announcement.
    QCOMPARE(PortAnnouncement::announcedPorts(), listed ? QStringList{port} : QStringList{});
    QCOMPARE(QFile::exists(QDir(PortAnnouncement::folder()).filePath(name)), fileKept);
}

void TestAnnouncedPorts::folderOpenToOthersIsNotUsed() {
    Terminal terminal;
    // Own process id, real pseudo-terminal, lock held: the same as the row that is listed above.
    // The empty list below can therefore only come from the folder's mode.
    writeAnnouncement(QString::number(QCoreApplication::applicationPid()), QFile::encodeName(terminal.slave()) + '\n',
                      true);
    const QString folder = PortAnnouncement::folder();
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    QString error;
    QCOMPARE(PortAnnouncement::folder(&error), QString());
    QVERIFY2(error.contains("is not a folder of this user's alone"), qPrintable(error));
    QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{});
    PortAnnouncement announcement;
    // Announcing must refuse the folder as well, not just reading from it.
    QVERIFY(!announcement.announce(terminal.slave(), &error));
}

// Uses a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestAnnouncedPorts)
#include "tst_announced_ports.moc"
