/*
 * Checks how an update file is opened, how its header is read and how its payload is cut up. A
 * file is a text header, ended by four CR or LF bytes in a row, and then the payload: a first
 * piece of 32 bytes and blocks of up to 1552. scanHeader() looks at the header alone, while
 * openExclusive() keeps the file to itself and hands out an image. On the image, skipHeader() has
 * to come before the first piece, and the first piece before the blocks. The files written here
 * share one temporary folder, so the slots rely on using different names.
 */
#include "firmware_rig.h"
#include "session/update_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <sys/stat.h>

namespace {

// Things that can stand at a chosen path and would make a careless read wait, fail, never end or
// take too much memory.
enum class Hostile { Fifo, Directory, Device, TooLarge };

// Makes the hostile thing at `path`; false when the machine cannot.
bool makeHostile(Hostile kind, const QString &path) {
    switch (kind) {
    case Hostile::Fifo:
        // Opening a FIFO to read normally waits for a writer, and none comes here, so a plain
        // blocking open would hang.
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case Hostile::Directory:
        return QDir().mkdir(path);
    case Hostile::Device:
        // Reading /dev/zero never reaches an end. A link to it needs no special rights, while
        // making a device node does.
        return QFile::link(QStringLiteral("/dev/zero"), path);
    case Hostile::TooLarge: {
        // Sparse: 16 MiB and one byte take no room on the disk.
        QFile file(path);
        // The size is 16777217 bytes, one past the limit. A proper header stands in front, so the
        // size is the one ground for refusal.
        return file.open(QIODevice::WriteOnly) && file.write(kStandardHeader) > 0 && file.resize(16 * 1024 * 1024 + 1);
    }
    }
    // Reached only with a value outside the enum. Without a default case, compilers can warn when
    // a new kind is not handled.
    return false;
}

} // namespace

class TestUpdateFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void headerScan_data();
    void headerScan();
    void cannotOpen_data();
    void cannotOpen();
    void hostileFileChosen_data();
    void hostileFileChosen();
    void payloadPieces_data();
    void payloadPieces();
    void headerSkip_data();
    void headerSkip();
    void framesOfAPayload_data();
    void framesOfAPayload();

private:
    // Lives as long as the test object, so files stay from row to row. missing.zeo must never be
    // written here, because cannotOpen() relies on its absence.
    QTemporaryDir m_dir;
};

// The version has three outcomes: none, an empty one and a text. "SWver: " followed by a line
// break is an empty version, while "SWver:1.0", without the blank, is none.
void TestUpdateFile::headerScan_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hasVersion");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("endMark");

    const QByteArray payload = makePayload(64);
    QTest::newRow("CR LF header ends at its first empty line")
        << kStandardHeader + payload << QString::fromLatin1(kStandardHeader) << true << "2.1.7" << true;
    // The two LF after the version are a run of two, so the header goes on through "b" to the run
    // of four.
    QTest::newRow("LF header needs four LF in a row")
        << QByteArray("a\nSWver: 1.0\n\nb\n\n\n\n") + payload << "a\nSWver: 1.0\n\nb\n\n\n\n"
        << true << "1.0" << true;
    // The four bytes count in any order and mixture; "rest" is already payload.
    QTest::newRow("end mark is any run of four CR or LF bytes")
        << QByteArray("x\r\n\n\rrest") << "x\r\n\n\r" << false << "" << true;
    QTest::newRow("last version line wins")
        << QByteArray("SWver: 1\r\nSWver: 2\r\n\r\n") + payload << "SWver: 1\r\nSWver: 2\r\n\r\n"
        << true << "2" << true;
    QTest::newRow("no blank after the colon") << QByteArray("SWver:1.0\r\n\r\n") << "SWver:1.0\r\n\r\n"
                                              << false << "" << true;
    QTest::newRow("lower case is no version line") << QByteArray("swver: 1.0\r\n\r\n") << "swver: 1.0\r\n\r\n"
                                                   << false << "" << true;
    QTest::newRow("version line not at the start of a line")
        << QByteArray(" SWver: 1.0\r\n\r\n") << " SWver: 1.0\r\n\r\n"
        << false << "" << true;
    QTest::newRow("empty version") << QByteArray("SWver: \r\n\r\n") << "SWver: \r\n\r\n" << true << "" << true;
    QTest::newRow("version line ended by LF alone") << QByteArray("SWver: 3.0\nx\r\n\r\n") << "SWver: 3.0\nx\r\n\r\n"
                                                    << true << "3.0" << true;
    // The header is read as Latin-1, where each byte is one character. As UTF-8, a lone 0xB0 would
    // be invalid.
    QTest::newRow("header byte 0xB0 is the degree sign")
        << QByteArray("Temp 20\xB0\r\nSWver: 4\xB0\r\n\r\n")
        << QStringLiteral("Temp 20\u00B0\r\nSWver: 4\u00B0\r\n\r\n") << true << QStringLiteral("4\u00B0") << true;
    QTest::newRow("payload text is not header") << QByteArray("SWver: 1\r\n\r\n") + "SWver: 9\r\n\r\n"
                                                << "SWver: 1\r\n\r\n"
                                                << true << "1" << true;
    // The line break after the version is what makes the line count: here it is there and gives 9,
    // while in the next row the file ends right after the 9 and there is no version. Neither needs
    // the end mark.
    QTest::newRow("no end mark: stops at the end of the file")
        << QByteArray("SWver: 9\r\nno end") << "SWver: 9\r\nno end" << true << "9" << false;
    QTest::newRow("version without line break at the end of the file")
        << QByteArray("SWver: 9") << "SWver: 9" << false << "" << false;
    QTest::newRow("empty file") << QByteArray() << "" << false << "" << false;
    // The text stops at 4096 characters, so the end mark at offset 5000 is not seen.
    QTest::newRow("no end mark in the first 4 KiB: the scan reads no further")
        << QByteArray(5000, 'a') + "\r\n\r\n"
        << QString(4096, QLatin1Char('a')) << false << "" << false;
    // 4092 + 4 = 4096: the mark just fits into what the scan reads.
    QTest::newRow("end mark in the last bytes of the first 4 KiB")
        << QByteArray(4092, 'a') + "\r\n\r\n" + makePayload(40) << QString(4092, QLatin1Char('a')) + "\r\n\r\n"
        << false << "" << true;
}

// A header without an end mark is no failure: the scan still returns what it read and reports the
// missing mark in endMarkFound.
void TestUpdateFile::headerScan() {
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QFETCH(bool, hasVersion);
    QFETCH(QString, version);
    QFETCH(bool, endMark);

    const QString path = writeFile(m_dir, QStringLiteral("scan.zeo"), content);
    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(path);
    QVERIFY(scan);
    QCOMPARE(scan->text, text);
    QCOMPARE(scan->version.has_value(), hasVersion);
    if (hasVersion)
        QCOMPARE(*scan->version, version);
    QCOMPARE(scan->endMarkFound, endMark);
}

// badFile separates a path that holds the wrong kind of thing, such as the folder itself through
// ".", from one where nothing was chosen, nothing exists or the file is in use.
void TestUpdateFile::cannotOpen_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("heldByTransfer");
    QTest::addColumn<bool>("badFile");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty path") << "" << false << false << "no file was chosen";
    QTest::newRow("no such file") << "missing.zeo" << false << false << "No such file or directory";
    QTest::newRow("a directory") << "." << false << true << "it is not a regular file";
    QTest::newRow("held open by a transfer") << "held.zeo" << true << false << "it is held open by a transfer";
}

void TestUpdateFile::cannotOpen() {
    QFETCH(QString, name);
    QFETCH(bool, heldByTransfer);
    QFETCH(bool, badFile);
    QFETCH(QString, reason);
    // An empty name must stay an empty path; filePath() would turn it into the folder, and the row
    // would test a directory.
    QString path = name.isEmpty() ? QString() : m_dir.filePath(name);
    std::unique_ptr<UpdateFile> holder;
    if (heldByTransfer) {
        path = writeFile(m_dir, name, kStandardHeader + makePayload(40));
        // The holder lives in the same process as the calls it must keep out, so the hold has to
        // work within one process too. Classic fcntl() record locks would not, as they belong to
        // the process.
        holder = UpdateFile::openExclusive(path);
        QVERIFY(holder);
    }
    UpdateFile::OpenError error;
    QVERIFY(!UpdateFile::scanHeader(path, &error));
    QCOMPARE(error.badFile, badFile);
    QCOMPARE(error.reason, reason);
    QVERIFY(!UpdateFile::openExclusive(path));
    if (heldByTransfer) {
        // Destroying the holder gives the file free again. That the scan then succeeds shows that
        // the holder, and not the content, was the reason for the refusal.
        holder.reset();
        QVERIFY(UpdateFile::scanHeader(path));
    }
}

// Only a regular file of a sane size is an update file: anything else is refused at once, before anything is read.
void TestUpdateFile::hostileFileChosen_data() {
    QTest::addColumn<Hostile>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO without a writer") << Hostile::Fifo << "it is not a regular file";
    QTest::newRow("a directory") << Hostile::Directory << "it is not a regular file";
    QTest::newRow("a device that never ends") << Hostile::Device << "it is not a regular file";
    QTest::newRow("16 MiB and one byte") << Hostile::TooLarge << "it is larger than 16 MiB";
}

void TestUpdateFile::hostileFileChosen() {
    QFETCH(Hostile, kind);
    QFETCH(QString, reason);
    const QString path = m_dir.filePath(QStringLiteral("hostile-%1.zeo").arg(QTest::currentDataTag()));
    QVERIFY(makeHostile(kind, path));

    UpdateFile::OpenError error;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!UpdateFile::openExclusive(path, &error));
    QVERIFY(error.badFile);
    QCOMPARE(error.reason, reason);
    // The header scan refuses it the same way, and neither waits for anything.
    UpdateFile::OpenError scanError;
    QVERIFY(!UpdateFile::scanHeader(path, &scanError));
    QCOMPARE(scanError.reason, reason);
    // The time covers both calls. An open that never returned would not get this far; the limit
    // catches one that comes back late, with room for a slow machine.
    QVERIFY(clock.elapsed() < 5000);
}

// blocks lists the sizes readBlock() must give after the first 32 bytes. For 32 + 1552 + 100 =
// 1684 bytes of payload these are 1552 and 100.
void TestUpdateFile::payloadPieces_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<QList<qsizetype>>("blocks");

    QTest::newRow("32 + 3 x 1552: three full blocks")
        << kStandardHeader << qsizetype(32 + 3 * 1552) << QList<qsizetype>{1552, 1552, 1552};
    QTest::newRow("32 + 1552 + 100: a short last block")
        << kStandardHeader << qsizetype(32 + 1552 + 100) << QList<qsizetype>{1552, 100};
    // Nothing is left after the first piece, yet one block of size 0 is expected, with the image
    // at its end afterwards.
    QTest::newRow("exactly 32: one empty block") << kStandardHeader << qsizetype(32) << QList<qsizetype>{0};
    QTest::newRow("LF header") << QByteArray("SWver: 1\n\n\n\n") << qsizetype(32 + 10) << QList<qsizetype>{10};
}

void TestUpdateFile::payloadPieces() {
    QFETCH(QByteArray, header);
    QFETCH(qsizetype, payloadSize);
    QFETCH(QList<qsizetype>, blocks);

    const QByteArray payload = makePayload(payloadSize);
    const QString path = writeFile(m_dir, QStringLiteral("pieces.zeo"), header + payload);
    const std::unique_ptr<UpdateFile> opened = UpdateFile::openExclusive(path);
    QVERIFY(opened);
    UpdateImage image = opened->image();
    UpdateImage *file = &image;
    QCOMPARE(file->size(), header.size() + payloadSize);
    // Moves the image to the payload, so the offset equals the header's length and remaining()
    // counts payload bytes alone.
    QVERIFY(file->skipHeader());
    QCOMPARE(file->payloadOffset(), header.size());
    QCOMPARE(file->remaining(), payloadSize);

    QCOMPARE(file->readFirstPiece(), payload.left(32));
    qsizetype at = 32;
    for (int i = 0; i < blocks.size(); ++i) {
        const QByteArray block = file->readBlock();
        QCOMPARE(block.size(), blocks.at(i));
        QCOMPARE(block, payload.mid(at, blocks.at(i)));
        at += block.size();
        // The end must show right after the last block, not one read later, and not before it.
        QCOMPARE(file->atEnd(), i == blocks.size() - 1);
    }
    // Reading on at the end gives an empty block again, so a caller has to go by atEnd() to tell
    // that the payload is finished.
    QVERIFY(file->readBlock().isEmpty());
}

void TestUpdateFile::headerSkip_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("skipped");
    QTest::addColumn<qint64>("remaining");
    // The content has six line-break bytes, but the X parts them into two runs of three, so the
    // count has to start again at X. The failed skip leaves nothing remaining.
    QTest::newRow("no end mark, three breaks at most") << QByteArray("SWver: 1\r\n\rX\r\n\r") << false << qint64(0);
    // One byte short of a first piece, and the skip still succeeds: a caller has to check for a
    // payload that is too short by itself.
    QTest::newRow("31 payload bytes") << kStandardHeader + makePayload(31) << true << qint64(31);
    QTest::newRow("header only") << kStandardHeader << true << qint64(0);
}

void TestUpdateFile::headerSkip() {
    QFETCH(QByteArray, content);
    QFETCH(bool, skipped);
    QFETCH(qint64, remaining);
    UpdateImage image(content);
    QCOMPARE(image.skipHeader(), skipped);
    QCOMPARE(image.remaining(), remaining);
}

// One frame for the first 32 bytes and one for each block begun after them: 33 bytes give 1 + 1 =
// 2, and 32 + 3 x 1552 + 1 = 4689 give 1 + 4 = 5. With exactly 32 the count is 1, so the empty
// block from payloadPieces_data() is not counted.
void TestUpdateFile::framesOfAPayload_data() {
    QTest::addColumn<qint64>("payload");
    QTest::addColumn<int>("frames");
    QTest::newRow("the first piece alone") << qint64(32) << 1;
    QTest::newRow("one byte more") << qint64(33) << 2;
    QTest::newRow("three full blocks") << qint64(32 + 3 * 1552) << 4;
    QTest::newRow("three blocks and a byte") << qint64(32 + 3 * 1552 + 1) << 5;
}

void TestUpdateFile::framesOfAPayload() {
    QFETCH(qint64, payload);
    QFETCH(int, frames);
    QCOMPARE(UpdateImage::framesOf(payload), frames);
}

QTEST_GUILESS_MAIN(TestUpdateFile)
#include "tst_update_file.moc"
