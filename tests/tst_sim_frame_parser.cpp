/*
 * Feeds byte streams to a BeaconFrameParser and compares the events it returns, flattened to
 * strings, with expected lists. Each table row supplies a stream, a DataNext limit, a flag for a
 * pause at the end and the expected events. One test feeds the row's stream whole, and another
 * feeds it again cut at each position. Two further tests change the limit in the middle of a burst
 * and check that random streams give the same events however they are chunked. The strings built
 * for expectations must match what describe() produces, prefix and space included.
 */
#include "sim/beacon_frame_parser.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

using Event = BeaconFrameParser::Event;
using Kind = BeaconFrameParser::EventKind;

// Sentences stay readable text, while the other kinds are written in hex so that zero bytes and
// line ends show up in a failed comparison. Latin-1 maps each byte to one character, so differing
// bytes give differing strings.
QString describe(const Event &event) {
    switch (event.kind) {
    case Kind::Sentence:
        return QStringLiteral("sentence ") + QString::fromLatin1(event.bytes);
    case Kind::DataStart:
        return QStringLiteral("DataStart ") + QString::fromLatin1(event.bytes.toHex());
    case Kind::DataNext:
        return QStringLiteral("DataNext ") + QString::fromLatin1(event.bytes.toHex());
    case Kind::ConfigStart:
        return QStringLiteral("ConfigStart ") + QString::fromLatin1(event.bytes.toHex());
    case Kind::Garbage:
        return QStringLiteral("garbage ") + QString::fromLatin1(event.bytes.toHex());
    }
    // Reached only for a kind without a case above. The null string equals none of the expected
    // strings, which all carry a prefix, so the comparison fails.
    return {};
}

QString sentence(const char *text) {
    return QStringLiteral("sentence ") + QLatin1String(text);
}
// An empty payload still leaves the space after the keyword, giving "DataNext " just as describe()
// does.
QString frame(const char *keyword, const QByteArray &bytes) {
    return QLatin1String(keyword) + QLatin1Char(' ') + QString::fromLatin1(bytes.toHex());
}
QString garbage(const QByteArray &bytes) {
    return frame("garbage", bytes);
}

// Bytes a frame may carry: every value, the line ends, the start character and keywords among them.
QByteArray opaque(qsizetype size, quint32 seed) {
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    for (char &byte : bytes)
        byte = static_cast<char>(random.bounded(256));
    const QByteArray tricky = QByteArrayLiteral("\r\n$DataNext\n");
    // Puts the tricky bytes at every second position, with random bytes between: for size 32 they
    // land on 0, 2, up to 22. The modulo keeps short arrays in range, where later bytes overwrite
    // earlier ones: size 4 ends with '$' at 0 and 'D' at 2. Size 0 skips the loop, so there is no
    // division by zero.
    for (qsizetype i = 0; i < qMin(size, tricky.size()); ++i)
        bytes[i * 2 % size] = tricky.at(i);
    return bytes;
}

// Stops at the first empty result, which means the parser needs more input or a pause before it
// can report anything else.
QStringList drain(BeaconFrameParser &parser) {
    QStringList events;
    while (const auto event = parser.next())
        events << describe(*event);
    return events;
}

// The cuts are offsets into the stream and must ascend. A cut below the previous one would make
// the length passed to mid() negative, which returns the whole rest and would feed bytes twice.
// With no cuts the stream goes in as one chunk.
QStringList parseInChunks(const QByteArray &stream, const QList<qsizetype> &cuts, qsizetype limit, bool idle) {
    BeaconFrameParser parser;
    parser.setDataNextLimit(limit);
    QStringList events;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        parser.feed(stream.mid(from, cut - from));
        // Draining after each chunk exposes events reported too early. Garbage fed byte by byte
        // must still come out as one event, so the parser has to hold it back until it knows where
        // it ends.
        events << drain(parser);
        from = cut;
    }
    parser.feed(stream.mid(from));
    events << drain(parser);
    // The pause comes once, after the last chunk. A pause between chunks would end a short block
    // early and make the result depend on the cuts.
    if (idle) {
        parser.lineIdle();
        events << drain(parser);
    }
    return events;
}

} // namespace

class TestSimFrameParser : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void events_data();
    void events();
    // Both tests run on the same rows, so a row added to events_data() must hold for any cut as
    // well.
    void splitAnywhere_data() { events_data(); }
    void splitAnywhere();
    void limitMovesBetweenFramesOfOneBurst();
    void randomStreamsDoNotDependOnChunking();
};

void TestSimFrameParser::events_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<bool>("idle");
    QTest::addColumn<QStringList>("expected");

    const qsizetype block = BeaconFrameParser::kBlockSize;
    // Different seeds give each payload its own content, so a mix-up between two frames shows in
    // the comparison.
    const QByteArray piece = opaque(32, 1);
    const QByteArray fullBlock = opaque(block, 2);
    const QByteArray shortBlock = opaque(100, 3);
    const QByteArray record = opaque(28, 4);

    QTest::newRow("sentence with CR LF") << QByteArray("$PZEO,GET,MMSI*4C\r\n") << block << false
                                         << QStringList{sentence("$PZEO,GET,MMSI*4C")};
    QTest::newRow("sentence with LF alone")
        << QByteArray("$PZEO,GET,MMSI*4C\n") << block << false << QStringList{sentence("$PZEO,GET,MMSI*4C")};
    QTest::newRow("two sentences in one burst, empty lines between")
        << QByteArray("$PZEO,SET,RESET*17\r\n\r\n\n$PZEO,BOO,ZEbootload*75\r\n") << block << false
        << QStringList{sentence("$PZEO,SET,RESET*17"), sentence("$PZEO,BOO,ZEbootload*75")};
    // The explicit length of 25 is needed because the stream starts with a zero byte, which would
    // otherwise end the string at once: 6 bytes of junk, 17 of sentence and 2 for CR LF.
    QTest::newRow("junk before a sentence")
        << QByteArray("\x00\xffxy\r\n$PZEO,GET,MMSI*4C\r\n", 25) << block << false
        << QStringList{garbage(QByteArray("\x00\xffxy\r\n", 6)), sentence("$PZEO,GET,MMSI*4C")};
    QTest::newRow("sentence cut off by a new start character")
        << QByteArray("$PZEO,GE$PZEO,GET,MMSI*4C\r\n") << block << false
        << QStringList{garbage("$PZEO,GE"), sentence("$PZEO,GET,MMSI*4C")};
    QTest::newRow("unfinished sentence waits through a pause")
        << QByteArray("$PZEO,GET,MM") << block << true << QStringList{};
    QTest::newRow("first piece carries line ends and keywords unharmed")
        << QByteArray("DataStart" + piece) << block << false << QStringList{frame("DataStart", piece)};
    QTest::newRow("first piece then a full block in one burst")
        << QByteArray("DataStart" + piece + "DataNext" + fullBlock) << block << false
        << QStringList{frame("DataStart", piece), frame("DataNext", fullBlock)};
    // The first block ends by reaching the limit, but the second has only 100 bytes and needs the
    // pause.
    QTest::newRow("full block followed at once by the next keyword")
        << QByteArray("DataNext" + fullBlock + "DataNext" + shortBlock) << block << true
        << QStringList{frame("DataNext", fullBlock), frame("DataNext", shortBlock)};
    QTest::newRow("short block ends at the pause")
        << QByteArray("DataNext" + shortBlock) << block << true << QStringList{frame("DataNext", shortBlock)};
    QTest::newRow("short block without a pause is not finished")
        << QByteArray("DataNext" + shortBlock) << block << false << QStringList{};
    QTest::newRow("empty block ends at the pause")
        << QByteArray("DataNext") << block << true << QStringList{frame("DataNext", {})};
    // The braces give the zero the column's type; a plain 0 is an int, which the test table
    // rejects.
    QTest::newRow("empty block with limit 0 needs no pause")
        << QByteArray("DataNext") << qsizetype{0} << false << QStringList{frame("DataNext", {})};
    QTest::newRow("block at its limit, then a sentence")
        << QByteArray("DataNext" + shortBlock + "$PZEO,SET,RESET*17\r\n") << qsizetype{100} << false
        << QStringList{frame("DataNext", shortBlock), sentence("$PZEO,SET,RESET*17")};
    QTest::newRow("production record") << QByteArray("ConfigStart" + record + "$PZEO,SET,RESET*17\n") << block << false
                                       << QStringList{frame("ConfigStart", record), sentence("$PZEO,SET,RESET*17")};
    // The second D breaks the keyword but may begin a new one, and '$' then breaks that too. Both
    // failed attempts come out as the single garbage event "DatD", and '$' opens the sentence.
    QTest::newRow("broken keyword is garbage, the byte that broke it counts again")
        << QByteArray("DatD$PZEO,SET,RESET*17\n") << block << false
        << QStringList{garbage("DatD"), sentence("$PZEO,SET,RESET*17")};
    QTest::newRow("doubled first letter")
        << QByteArray("DDataStart" + piece) << block << false << QStringList{garbage("D"), frame("DataStart", piece)};
    QTest::newRow("keyword broken off by the pause")
        << QByteArray("xDataSt") << block << true << QStringList{garbage("xDataSt")};
    QTest::newRow("first piece cut short by the pause") << QByteArray("DataStart" + piece.left(20)) << block << true
                                                        << QStringList{garbage("DataStart" + piece.left(20))};
    // The stream has 1 + 1500 + 1 = 1502 bytes. Garbage is reported once 1024 bytes have gathered,
    // and the remaining 477 letters and the line end, 478 bytes, follow at the pause.
    QTest::newRow("runaway line becomes garbage in pieces")
        << QByteArray("$" + QByteArray(1500, 'A') + "\n") << block << true
        << QStringList{garbage("$" + QByteArray(1023, 'A')), garbage(QByteArray(477, 'A') + "\n")};
}

void TestSimFrameParser::events() {
    QFETCH(QByteArray, stream);
    QFETCH(qsizetype, limit);
    QFETCH(bool, idle);
    QFETCH(QStringList, expected);
    QCOMPARE(parseInChunks(stream, {}, limit, idle), expected);
}

void TestSimFrameParser::splitAnywhere() {
    QFETCH(QByteArray, stream);
    QFETCH(qsizetype, limit);
    QFETCH(bool, idle);
    QFETCH(QStringList, expected);

    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        const QStringList got = parseInChunks(stream, {cut}, limit, idle);
        // A plain comparison would not say which cut failed, so the message carries the cut and
        // the events received.
        if (got != expected)
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(got.join(QLatin1String(" | ")))));
    }
    // Cutting at each offset from 1 to size - 1 makes every chunk a single byte.
    QList<qsizetype> everyByte;
    for (qsizetype i = 1; i < stream.size(); ++i)
        everyByte << i;
    QCOMPARE(parseInChunks(stream, everyByte, limit, idle), expected);
}

void TestSimFrameParser::limitMovesBetweenFramesOfOneBurst() {
    // The bootloader learns the image length from the first piece; the block behind it in the same burst must
    // already end at the new limit.
    BeaconFrameParser parser;
    const QByteArray piece = opaque(32, 5);
    const QByteArray tail = opaque(40, 6);
    parser.feed("DataStart" + piece + "DataNext" + tail + "$PZEO,SET,RESET*17\r\n");
    auto event = parser.next();
    QVERIFY(event);
    QCOMPARE(describe(*event), frame("DataStart", piece));
    // The whole burst is already in the parser here, so next() must not parse ahead of the event
    // it returns. Under a larger limit the block would run past its 40 bytes and take in the
    // sentence.
    parser.setDataNextLimit(40);
    event = parser.next();
    QVERIFY(event);
    QCOMPARE(describe(*event), frame("DataNext", tail));
    parser.setDataNextLimit(BeaconFrameParser::kBlockSize);
    event = parser.next();
    QVERIFY(event);
    QCOMPARE(describe(*event), sentence("$PZEO,SET,RESET*17"));
    QVERIFY(!parser.next());
    // Nothing may stay buffered, which also shows that the CR LF after the sentence was consumed.
    QVERIFY(!parser.hasPartial());
}

void TestSimFrameParser::randomStreamsDoNotDependOnChunking() {
    // The fixed seed makes all 200 rounds repeatable.
    QRandomGenerator random(20260315);
    for (int round = 0; round < 200; ++round) {
        QByteArray stream;
        const int parts = random.bounded(1, 8);
        for (int i = 0; i < parts; ++i) {
            switch (random.bounded(6)) {
            case 0:
                stream += "$PZEO,GET,NSHID," + QByteArray::number(random.bounded(8)) + "*00\r\n";
                break;
            case 1:
                stream += "DataStart" + opaque(32, random.generate());
                break;
            case 2:
                stream += "DataNext" + opaque(BeaconFrameParser::kBlockSize, random.generate());
                break;
            case 3:
                stream += "ConfigStart" + opaque(28, random.generate());
                break;
            case 4:
                stream += opaque(random.bounded(1, 60), random.generate());
                break;
            default:
                // Adds one to four letters of "Data", so a keyword may break off or run into the
                // next part, as in "DDataStart".
                stream += QByteArray("Data").left(random.bounded(1, 5));
                break;
            }
        }
        // Random parts can merge in ways that are hard to predict, so the run in one chunk serves
        // as the reference instead of a written list.
        const QStringList whole = parseInChunks(stream, {}, BeaconFrameParser::kBlockSize, true);
        QList<qsizetype> cuts;
        // Steps of 1 to 299 bytes keep the cuts strictly ascending, as parseInChunks() needs.
        for (qsizetype at = random.bounded(1, 50); at < stream.size(); at += random.bounded(1, 300))
            cuts << at;
        QCOMPARE(parseInChunks(stream, cuts, BeaconFrameParser::kBlockSize, true), whole);
    }
}

// Runs the tests without a GUI. The include below is needed because the Q_OBJECT class is defined
// in a source file, so its moc output has to be compiled here.
QTEST_GUILESS_MAIN(TestSimFrameParser)
#include "tst_sim_frame_parser.moc"
