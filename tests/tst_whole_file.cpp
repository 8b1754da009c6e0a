// Writing a file a user named as a whole: where the bytes go through links and folders, what is refused, and that a
// link another user flips in a shared folder while the file is written never makes it land elsewhere.

#include "platform/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestWholeFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writes_data();
    void writes();
    void ownerOnly();
    void flippingLinkOfAnotherUser_data();
    void flippingLinkOfAnotherUser();
};

namespace {

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot be read)");
}

bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

mode_t modeOf(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

} // namespace

void TestWholeFile::writes_data() {
    // The folder holds "old" (a file with "old contents", mode 0640) and "sub/" (a folder); `setup` adds more.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("path");       // relative to the folder
    QTest::addColumn<QString>("lands");      // where the bytes must be afterwards; empty when refused
    QTest::addColumn<QString>("refusal");    // a part of the error
    QTest::addColumn<QString>("stillALink"); // a link that must be a link afterwards
    QTest::newRow("a new file") << ""
                                << "new.json"
                                << "new.json"
                                << ""
                                << "";
    QTest::newRow("replaces a file, keeping its modes") << ""
                                                        << "old"
                                                        << "old"
                                                        << ""
                                                        << "";
    QTest::newRow("through a folder and back") << ""
                                               << "sub/../sub/./new"
                                               << "sub/new"
                                               << ""
                                               << "";
    QTest::newRow("through one's own link: its target is written") << "link>old"
                                                                   << "link"
                                                                   << "old"
                                                                   << ""
                                                                   << "link";
    QTest::newRow("through a chain of links") << "link>link2 link2>sub/../old"
                                              << "link"
                                              << "old"
                                              << ""
                                              << "link";
    QTest::newRow("through a link to a folder") << "dir>sub"
                                                << "dir/new"
                                                << "sub/new"
                                                << ""
                                                << "dir";
    QTest::newRow("through an absolute link") << "link>@/old"
                                              << "link"
                                              << "old"
                                              << ""
                                              << "link";
    QTest::newRow("a dangling link makes its target") << "link>sub/made"
                                                      << "link"
                                                      << "sub/made"
                                                      << ""
                                                      << "link";
    QTest::newRow("a folder") << ""
                              << "sub"
                              << ""
                              << "is a folder"
                              << "";
    QTest::newRow("a path ending in a slash") << ""
                                              << "new/"
                                              << ""
                                              << "names a folder"
                                              << "";
    QTest::newRow("a link to a folder at the end") << "dir>sub"
                                                   << "dir"
                                                   << ""
                                                   << "is a folder"
                                                   << "dir";
    // Refused at once, not opened and waited on.
    QTest::newRow("a FIFO") << "fifo"
                            << "fifo"
                            << ""
                            << "is not a regular file"
                            << "";
    QTest::newRow("a folder that does not exist") << ""
                                                  << "none/new"
                                                  << ""
                                                  << "No such file or directory"
                                                  << "";
    QTest::newRow("a file as a folder") << ""
                                        << "old/new"
                                        << ""
                                        << "Not a directory"
                                        << "";
    QTest::newRow("a loop of links") << "a>b b>a"
                                     << "a"
                                     << ""
                                     << "Too many levels of symbolic links"
                                     << "a";
}

void TestWholeFile::writes() {
    QFETCH(QString, setup);
    QFETCH(QString, path);
    QFETCH(QString, lands);
    QFETCH(QString, refusal);
    QFETCH(QString, stillALink);
    QTemporaryDir dir;
    QVERIFY(writeBytes(dir.filePath("old"), "old contents"));
    QCOMPARE(::chmod(QFile::encodeName(dir.filePath("old")).constData(), 0640), 0);
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    for (const QString &item : setup.split(' ', Qt::SkipEmptyParts)) {
        if (item == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(item)).constData(), 0600), 0);
            continue;
        }
        const QStringList link = item.split('>');
        QString target = link[1];
        target.replace('@', dir.path());
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(dir.filePath(link[0])).constData()),
                 0);
    }
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

    QString error;
    const bool written = writeWholeFile(dir.filePath(path), "new contents", &error);
    QCOMPARE(written, !lands.isEmpty());
    if (written) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(contents(dir.filePath(lands)), QByteArray("new contents"));
        if (lands == "old")
            QCOMPARE(modeOf(dir.filePath(lands)), mode_t(0640));
    } else {
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QVERIFY(error.endsWith('.'));
        QCOMPARE(contents(dir.filePath("old")), QByteArray("old contents"));
    }
    if (!stillALink.isEmpty())
        QVERIFY(QFileInfo(dir.filePath(stillALink)).isSymLink());
    // Nothing of the write is left beside the file.
    QStringList after = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    if (written && !before.contains(lands))
        after.removeOne(lands);
    QCOMPARE(after, before);
    QCOMPARE(QDir(dir.filePath("sub")).entryList(QDir::Files | QDir::Hidden),
             lands.startsWith("sub/") ? QStringList{lands.mid(4)} : QStringList());
}

void TestWholeFile::ownerOnly() {
    QTemporaryDir dir;
    const QString path = dir.filePath("secret");
    QVERIFY(writeBytes(path, "open to all"));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    QString error;
    QVERIFY2(writeWholeFile(path, "closed", &error, NewFileAccess::OwnerOnly), qPrintable(error));
    QCOMPARE(modeOf(path), mode_t(0600));
    QVERIFY2(writeWholeFile(dir.filePath("new"), "closed", &error, NewFileAccess::OwnerOnly), qPrintable(error));
    QCOMPARE(modeOf(dir.filePath("new")), mode_t(0600));
}

void TestWholeFile::flippingLinkOfAnotherUser_data() {
    QTest::addColumn<bool>("folderFlips"); // the link stands for a folder of the path rather than the file
    QTest::newRow("the file's name") << false;
    QTest::newRow("a folder on the path") << true;
}

// Another local user makes and removes a link in a shared folder as fast as they can, aiming it at a file of ours,
// while we write through that name again and again: whatever moment the write meets, the file aimed at stays as it
// was. (Checking the link first and opening the path after would be overtaken here within a few dozen writes.)
void TestWholeFile::flippingLinkOfAnotherUser() {
    QFETCH(bool, folderFlips);
    if (::geteuid() != 0)
        QSKIP("Playing another user needs root.");
    constexpr uid_t kOther = 65534;
    constexpr int kWrites = 400;
    QTemporaryDir dir;
    const QString mine = dir.filePath("mine");
    const QString shared = dir.filePath("shared");
    QVERIFY(QDir().mkdir(mine) && QDir().mkdir(shared));
    QVERIFY(writeBytes(mine + "/x.json", "mine"));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QByteArray target = QFile::encodeName(folderFlips ? mine : mine + "/x.json");
    const QByteArray sharedName = QFile::encodeName(shared);
    const QString path = folderFlips ? shared + "/d/x.json" : shared + "/x.json";

    const pid_t flipper = ::fork();
    QVERIFY(flipper >= 0);
    if (flipper == 0) {
        // The other user works in the shared folder only; the folders above it need not let them in.
        if (::chdir(sharedName.constData()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 ||
            ::setuid(kOther) != 0)
            ::_exit(1);
        const char *name = folderFlips ? "d" : "x.json";
        for (;;) {
            [[maybe_unused]] const int made = ::symlink(target.constData(), name);
            ::unlink(name);
        }
    }
    int refused = 0;
    for (int i = 0; i < kWrites; ++i) {
        QString error;
        if (writeWholeFile(path, "written", &error))
            QVERIFY(QFile::remove(path)); // our own new file there; gone, so that the flipping goes on
        else
            ++refused;
    }
    ::kill(flipper, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(flipper, &status, 0), flipper);
    QVERIFY2(WIFSIGNALED(status), "the flipping user could not start");

    QCOMPARE(contents(mine + "/x.json"), QByteArray("mine"));
    QCOMPARE(QDir(mine).entryList(QDir::Files | QDir::Hidden), QStringList{"x.json"});
    qInfo("%d of %d writes met the link and were refused", refused, kWrites);
}

QTEST_GUILESS_MAIN(TestWholeFile)
#include "tst_whole_file.moc"
