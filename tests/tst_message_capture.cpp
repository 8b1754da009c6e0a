#include "platform/message_capture.h"

#include <QByteArrayList>
#include <QTest>

namespace {

const QByteArray kCrLf = QByteArrayLiteral("\r\n");
const QByteArray kLf = QByteArrayLiteral("\n");

// Distinct characters, so that a test sees which end of an overlong message was kept.
QByteArray counting(qsizetype length) {
    QByteArray text(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        text[i] = static_cast<char>('A' + i % 26);
    return text;
}

QByteArray withZero(const char *before, const char *after) {
    return QByteArray(before) + '\0' + QByteArray(after);
}

struct Outcome {
    QByteArrayList messages;
    QByteArray pending;
};

// Feeds the pieces through the handler, the way a bound port delivers them.
Outcome feedPieces(const QByteArray &terminator, const QByteArrayList &pieces) {
    MessageCapture capture(terminator);
    Outcome outcome;
    capture.setMessageHandler([&outcome](const QByteArray &message) { outcome.messages.append(message); });
    for (const QByteArray &piece : pieces)
        capture.feed(piece);
    outcome.pending = capture.pending();
    return outcome;
}

} // namespace

class TestMessageCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void streams_data();
    void streams();
    void messageContinuesAfterReopen();
    void terminatorChangeAppliesToTheNextBytes();
    void limitPerFeed_data();
    void limitPerFeed();
};

void TestMessageCapture::streams_data() {
    QTest::addColumn<QByteArray>("terminator");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<QByteArray>("pending");

    // Main window: CR LF. The message ends in the CR.
    QTest::newRow("crlf: one reply") << kCrLf << QByteArray("$PZEO,MMSI,211234560,2.1*3A\r\n")
                                     << QByteArrayList{"$PZEO,MMSI,211234560,2.1*3A\r"} << QByteArray();
    QTest::newRow("crlf: two replies in one batch")
        << kCrLf << QByteArray("A\r\nB\r\n") << QByteArrayList{"A\r", "B\r"} << QByteArray();
    QTest::newRow("crlf: unfinished tail is kept")
        << kCrLf << QByteArray("A\r\nBC\r") << QByteArrayList{"A\r"} << QByteArray("BC\r");
    QTest::newRow("crlf: nothing but a terminator")
        << kCrLf << QByteArray("\r\n") << QByteArrayList{} << QByteArray("\r\n");
    QTest::newRow("crlf: empty line at the start joins the next")
        << kCrLf << QByteArray("\r\nA\r\n") << QByteArrayList{"\r\nA\r"} << QByteArray();
    QTest::newRow("crlf: empty line between two")
        << kCrLf << QByteArray("A\r\n\r\nB\r\n") << QByteArrayList{"A\r", "\r\nB\r"} << QByteArray();
    QTest::newRow("crlf: two empty lines make one message")
        << kCrLf << QByteArray("A\r\n\r\n\r\n") << QByteArrayList{"A\r", "\r\n\r"} << QByteArray();
    QTest::newRow("crlf: terminator right after a leading CR")
        << kCrLf << QByteArray("\r\r\n") << QByteArrayList{"\r\r"} << QByteArray();
    QTest::newRow("crlf: leading LF then terminator")
        << kCrLf << QByteArray("\n\r\n") << QByteArrayList{"\n\r"} << QByteArray();
    QTest::newRow("crlf: lone LF and lone CR do not end a message")
        << kCrLf << QByteArray("A\nB\rC\r\n") << QByteArrayList{"A\nB\rC\r"} << QByteArray();
    QTest::newRow("crlf: LF CR is no terminator")
        << kCrLf << QByteArray("A\n\rB\r\n") << QByteArrayList{"A\n\rB\r"} << QByteArray();
    QTest::newRow("crlf: zero byte becomes a blank")
        << kCrLf << withZero("A", "B\r\n") << QByteArrayList{"A B\r"} << QByteArray();
    QTest::newRow("crlf: zero byte as a whole message")
        << kCrLf << withZero("", "\r\n") << QByteArrayList{" \r"} << QByteArray();
    QTest::newRow("crlf: zero byte in the pending tail")
        << kCrLf << withZero("A\r\nB", "") << QByteArrayList{"A\r"} << QByteArray("B ");
    QTest::newRow("crlf: 8-bit bytes unchanged")
        << kCrLf << QByteArray("\xFF\x80\x7F\r\n") << QByteArrayList{"\xFF\x80\x7F\r"} << QByteArray();
    QTest::newRow("crlf: 999 characters kept whole") << kCrLf << counting(998) + "\r\n"
                                                     << QByteArrayList{counting(998) + "\r"} << QByteArray();
    QTest::newRow("crlf: 1000 characters lose the first")
        << kCrLf << counting(999) + "\r\n"
        << QByteArrayList{counting(999).mid(1) + "\r"} << QByteArray();
    QTest::newRow("crlf: 100000 bytes without terminator, then one")
        << kCrLf << counting(100000) + "\r\nX\r\n"
        << QByteArrayList{(counting(100000) + "\r").right(999), "X\r"} << QByteArray();
    QTest::newRow("crlf: the cap does not cut into the next message")
        << kCrLf << counting(1500) + "\r\nAB" << QByteArrayList{(counting(1500) + "\r").right(999)} << QByteArray("AB");

    // Firmware-update window: LF alone. A line the beacon ends with CR LF keeps its CR.
    QTest::newRow("lf: one line") << kLf << QByteArray("Next\n") << QByteArrayList{"Next"} << QByteArray();
    QTest::newRow("lf: CR LF line keeps the CR")
        << kLf << QByteArray("Initialized\r\n") << QByteArrayList{"Initialized\r"} << QByteArray();
    QTest::newRow("lf: several lines in one batch")
        << kLf << QByteArray("Next\r\nRepeat\r\nNe") << QByteArrayList{"Next\r", "Repeat\r"} << QByteArray("Ne");
    QTest::newRow("lf: lone LF is never a message") << kLf << QByteArray("\n") << QByteArrayList{} << QByteArray("\n");
    QTest::newRow("lf: empty line joins the next")
        << kLf << QByteArray("A\n\nB\n") << QByteArrayList{"A", "\nB"} << QByteArray();
    QTest::newRow("lf: two LF after a line make one message")
        << kLf << QByteArray("A\n\n\n") << QByteArrayList{"A", "\n"} << QByteArray();
    QTest::newRow("lf: three empty lines")
        << kLf << QByteArray("\n\n\n\n") << QByteArrayList{"\n", "\n"} << QByteArray();
    QTest::newRow("lf: zero byte becomes a blank")
        << kLf << withZero("BOO,DEV", ",1\n") << QByteArrayList{"BOO,DEV ,1"} << QByteArray();
    QTest::newRow("lf: 999 characters kept whole") << kLf << counting(999) + "\n"
                                                   << QByteArrayList{counting(999)} << QByteArray();
    QTest::newRow("lf: 1000 characters lose the first") << kLf << counting(1000) + "\n"
                                                        << QByteArrayList{counting(1000).mid(1)} << QByteArray();
    QTest::newRow("lf: 100000 bytes without terminator, then one")
        << kLf << counting(100000) + "\n"
        << QByteArrayList{counting(100000).right(999)} << QByteArray();
}

void TestMessageCapture::streams() {
    QFETCH(QByteArray, terminator);
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, messages);
    QFETCH(QByteArray, pending);

    MessageCapture atOnce(terminator);
    QCOMPARE(atOnce.feedCollect(stream), messages);
    QCOMPARE(atOnce.pending(), pending);

    QByteArrayList single;
    for (char byte : stream)
        single.append(QByteArray(1, byte));
    const Outcome byteByByte = feedPieces(terminator, single);
    QCOMPARE(byteByByte.messages, messages);
    QCOMPARE(byteByByte.pending, pending);

    // Every place where a batch can end, including inside the terminator.
    const qsizetype step = stream.size() < 2000 ? 1 : 997;
    for (qsizetype cut = 0; cut <= stream.size(); cut += step) {
        const Outcome split = feedPieces(terminator, {stream.left(cut), stream.mid(cut)});
        QVERIFY2(split.messages == messages, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QCOMPARE(split.pending, pending);
    }
}

void TestMessageCapture::messageContinuesAfterReopen() {
    // The capture outlives the port's close and reopen; the bytes after the reopen finish the old message.
    MessageCapture capture;
    QByteArrayList received;
    capture.setMessageHandler([&received](const QByteArray &message) { received.append(message); });
    capture.feed("$PZEO,NSHID,3,2113");
    QVERIFY(received.isEmpty());
    capture.feed("45670*0C\r\n$PZEO");
    QCOMPARE(received, QByteArrayList{"$PZEO,NSHID,3,211345670*0C\r"});
    capture.feed(",MMSI\r\n");
    QCOMPARE(received, (QByteArrayList{"$PZEO,NSHID,3,211345670*0C\r", "$PZEO,MMSI\r"}));
    QVERIFY(capture.pending().isEmpty());
}

void TestMessageCapture::terminatorChangeAppliesToTheNextBytes() {
    // The firmware-update window sets LF at every showing, while the main window's capture stays at CR LF.
    MessageCapture capture;
    QCOMPARE(capture.terminator(), kCrLf);
    QCOMPARE(capture.feedCollect("A\nB\r\n"), QByteArrayList{"A\nB\r"});
    capture.setTerminator(kLf);
    QCOMPARE(capture.terminator(), kLf);
    QCOMPARE(capture.feedCollect("A\nB\r\n"), (QByteArrayList{"A", "B\r"}));
}

void TestMessageCapture::limitPerFeed_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<QByteArray>>("feeds");
    QTest::addColumn<QList<QByteArray>>("handled");
    QTest::addColumn<QList<qint64>>("dropped");
    QTest::newRow("no limit") << 0 << QList<QByteArray>{"a\r\nb\r\nc\r\n"} << QList<QByteArray>{"a\r", "b\r", "c\r"}
                              << QList<qint64>{0};
    QTest::newRow("two of three, then two again")
        << 2 << QList<QByteArray>{"a\r\nb\r\nc\r\n", "d\r\ne\r\n"} << QList<QByteArray>{"a\r", "b\r", "d\r", "e\r"}
        << QList<qint64>{1, 0};
    // A message begun in a dropped part is not cut short: the unfinished one goes on into the next feed.
    QTest::newRow("the unfinished message survives")
        << 1 << QList<QByteArray>{"a\r\nb\r\nc", "d\r\n"} << QList<QByteArray>{"a\r", "cd\r"} << QList<qint64>{1, 0};
}

void TestMessageCapture::limitPerFeed() {
    QFETCH(int, limit);
    QFETCH(QList<QByteArray>, feeds);
    QFETCH(QList<QByteArray>, handled);
    QFETCH(QList<qint64>, dropped);
    MessageCapture capture;
    capture.setMessagesPerFeed(limit);
    QList<QByteArray> messages;
    capture.setMessageHandler([&messages](const QByteArray &message) { messages.append(message); });
    QList<qint64> droppedPerFeed;
    for (const QByteArray &feed : feeds)
        droppedPerFeed.append(capture.feed(feed));
    QCOMPARE(messages, handled);
    QCOMPARE(droppedPerFeed, dropped);
}

QTEST_APPLESS_MAIN(TestMessageCapture)
#include "tst_message_capture.moc"
