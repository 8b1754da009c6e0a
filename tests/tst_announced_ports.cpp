// Ports announced by this user's virtual beacons: only live processes' terminal devices are listed, and only from a
// folder that is this user's alone.

#include "platform/announced_ports.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestAnnouncedPorts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void announceAndWithdraw();
    void foundAnnouncements_data();
    void foundAnnouncements();
    void folderOpenToOthersIsNotUsed();

private:
    void writeAnnouncement(const QString &name, const QByteArray &content);

    std::unique_ptr<QTemporaryDir> m_runtime;
};

void TestAnnouncedPorts::init() {
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

void TestAnnouncedPorts::writeAnnouncement(const QString &name, const QByteArray &content) {
    const QString folder = PortAnnouncement::folder();
    QVERIFY(!folder.isEmpty());
    QFile file(QDir(folder).filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void TestAnnouncedPorts::announceAndWithdraw() {
    {
        PortAnnouncement announcement;
        QString error;
        QVERIFY2(announcement.announce("/dev/null", &error), qPrintable(error));
        QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{"/dev/null"});
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(PortAnnouncement::folder()).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);
    }
    // Gone with the object that announced it.
    QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{});
}

void TestAnnouncedPorts::foundAnnouncements_data() {
    QTest::addColumn<QString>("name"); // SELF: this process's id, ENDED: the id of a process that has ended
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<bool>("fileKept");

    QTest::newRow("a live process's terminal")
        << "SELF" << QByteArray("/dev/null\n") << QStringList{"/dev/null"} << true;
    QTest::newRow("an ended process's terminal") << "ENDED" << QByteArray("/dev/null\n") << QStringList{} << false;
    QTest::newRow("a path that is no device") << "SELF" << QByteArray("/etc/hostname\n") << QStringList{} << true;
    QTest::newRow("a path that does not exist") << "SELF" << QByteArray("/dev/pts/999999\n") << QStringList{} << true;
    QTest::newRow("an empty file") << "SELF" << QByteArray() << QStringList{} << true;
    QTest::newRow("a name that is no process id") << "notes" << QByteArray("/dev/null\n") << QStringList{} << true;
}

void TestAnnouncedPorts::foundAnnouncements() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, listed);
    QFETCH(bool, fileKept);
    if (name == "SELF") {
        name = QString::number(QCoreApplication::applicationPid());
    } else if (name == "ENDED") {
        QProcess ended;
        ended.start("true", {});
        QVERIFY(ended.waitForFinished());
        name = QString::number(ended.processId() > 0 ? ended.processId() : 999999999);
        QVERIFY(name != "0");
    }
    writeAnnouncement(name, content);
    QCOMPARE(PortAnnouncement::announcedPorts(), listed);
    QCOMPARE(QFile::exists(QDir(PortAnnouncement::folder()).filePath(name)), fileKept);
}

void TestAnnouncedPorts::folderOpenToOthersIsNotUsed() {
    writeAnnouncement(QString::number(QCoreApplication::applicationPid()), "/dev/null\n");
    const QString folder = PortAnnouncement::folder();
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    QString error;
    QCOMPARE(PortAnnouncement::folder(&error), QString());
    QVERIFY2(error.contains("is not a folder of this user's alone"), qPrintable(error));
    QCOMPARE(PortAnnouncement::announcedPorts(), QStringList{});
    PortAnnouncement announcement;
    QVERIFY(!announcement.announce("/dev/null", &error));
}

QTEST_GUILESS_MAIN(TestAnnouncedPorts)
#include "tst_announced_ports.moc"
