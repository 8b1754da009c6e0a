// Reading a regular file the programs take whole: what is refused, and that the file checked is the file read.

#include "platform/regular_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Lets the enum be the type of a test data column; addColumn and QFETCH need it known to the
// meta-type system.
Q_DECLARE_METATYPE(RegularFile::Problem)

class TestRegularFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusals_data();
    void refusals();
    void fileThatGrewAfterOpeningIsRefused();
};

namespace {

// Size limit in bytes, inclusive: 16 bytes are accepted, 17 are refused.
constexpr qint64 kLimit = 16;

// A failed check in here returns from this helper only; the calling test is marked as failed but
// runs on. The file is closed on return, so its bytes are written out before a test opens it.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

void TestRegularFile::refusals_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<RegularFile::Problem>("problem");
    QTest::addColumn<QByteArray>("content");
    using P = RegularFile::Problem;
    QTest::newRow("missing") << "missing" << P::Missing << QByteArray();
    QTest::newRow("folder") << "folder" << P::NotRegular << QByteArray();
    // Opened without blocking: a FIFO without a writer is refused at once instead of hanging the program.
    QTest::newRow("FIFO without a writer") << "fifo" << P::NotRegular << QByteArray();
    QTest::newRow("one byte over the limit") << "file" << P::TooLarge << QByteArray(kLimit + 1, 'x');
    QTest::newRow("at the limit") << "file" << P::None << QByteArray(kLimit, 'x');
    // An empty file is a success: readAll() gives a value that holds no bytes, which differs from
    // the empty optional of a refusal.
    QTest::newRow("empty") << "file" << P::None << QByteArray();
}

void TestRegularFile::refusals() {
    QFETCH(QString, kind);
    QFETCH(RegularFile::Problem, problem);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    // For the kind "missing" none of the branches below applies, so nothing exists at this path.
    const QString path = dir.filePath(QStringLiteral("input"));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("input")));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("file"))
        writeFile(path, content);

    RegularFile file;
    const bool opened = file.open(path, kLimit);
    std::optional<QByteArray> bytes;
    if (opened)
        bytes = file.readAll();
    // Asked after the read, so None means that both the opening and the reading went well.
    QCOMPARE(file.problem(), problem);
    QCOMPARE(bytes.has_value(), problem == RegularFile::Problem::None);
    if (bytes)
        QCOMPARE(*bytes, content);
    // The reason is the system's own text for the error, compared through strerror because its
    // wording varies.
    if (problem == RegularFile::Problem::Missing)
        QCOMPARE(file.reason(), QString::fromLocal8Bit(std::strerror(ENOENT)));
}

// A file that grows between the check and the read would take the reader past its limit.
void TestRegularFile::fileThatGrewAfterOpeningIsRefused() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("growing"));
    writeFile(path, QByteArray(kLimit, 'x'));
    RegularFile file;
    QVERIFY(file.open(path, kLimit));
    QFile more(path);
    QVERIFY(more.open(QIODevice::Append));
    QCOMPARE(more.write("yz"), qint64(2));
    // QFile buffers what it writes. Without this close the two bytes might not be in the file yet
    // when it is read.
    more.close();

    QVERIFY(!file.readAll());
    QCOMPARE(file.problem(), RegularFile::Problem::TooLarge);
    // The file now holds 18 bytes, but the reported size is 17: one byte past the limit is enough
    // to refuse it.
    QCOMPARE(file.size(), kLimit + 1);
}

QTEST_GUILESS_MAIN(TestRegularFile)
#include "tst_regular_file.moc"
