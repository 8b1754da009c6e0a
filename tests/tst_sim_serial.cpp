/*
 * Runs the simulator inside the test process and talks to it through a real pseudo-terminal.
 * startSim() turns switches into a running beacon, and Client opens the beacon's path, sends
 * sentences or raw frames and hands back the replies line by line. Signal spies and the
 * simulator's own getters show the other end of the same exchange. Firmware tests keep a fixed
 * order: reset, read the device information, enter the bootloader, read its answer, then send
 * data. Waiting is done with Qt Test helpers that keep handling events, since received bytes
 * arrive through a handler.
 */
#include "codec/nmea_codec.h"
#include "platform/qt_serial_port.h"
#include "sim/beacon_sim.h"
#include "sim/zeo_image.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Longer than the delays the tests work with, such as the default restart of 150 ms and the late
// reply of 400 ms, so running out means that no reply came.
constexpr int kReplyTimeoutMs = 3000;

// The tool's side of the line: the real Qt serial port at 19200 8N1 on the simulator's pseudo-terminal.
class Client {
public:
    // The handlers are set before the port opens, so bytes or a loss right after opening are not
    // missed. Losses are counted and not just flagged, which lets a test notice a second report.
    bool open(const QString &path) {
        port.setPortName(path);
        port.setSettings(SerialSettings{});
        port.setReceiveHandler([this](const QByteArray &bytes) { received += bytes; });
        port.setDeviceLostHandler([this](const QString &reason) {
            ++losses;
            lossReason = reason;
        });
        QString error;
        const bool ok = port.open(&error);
        if (!ok)
            qWarning("cannot open %s: %s", qPrintable(path), qPrintable(error));
        return ok;
    }

    // Sends bytes as they are, which data frames need; sendSentence() adds the checksum and the
    // line ending.
    void send(const QByteArray &bytes) { port.write(bytes); }
    void sendSentence(const QString &body) { send(nmea::toWire(nmea::addChecksum(body)) + "\r\n"); }

    // The next line with its CR LF, or an empty array when none comes in time.
    QByteArray nextLine(int timeoutMs = kReplyTimeoutMs) {
        if (!QTest::qWaitFor([this] { return received.contains('\n'); }, timeoutMs))
            return {};
        // Takes one line and leaves the rest for the next call. With "A\r\nB\r\n" waiting, the
        // line feed is at 2, so the first three bytes are returned and "B\r\n" stays.
        const qsizetype end = received.indexOf('\n') + 1;
        const QByteArray line = received.left(end);
        received.remove(0, end);
        return line;
    }

    QtSerialPort port;
    // Holds bytes that arrived but have not been taken by nextLine(), so a test can also check
    // that nothing extra came.
    QByteArray received;
    int losses = 0;
    QString lossReason;
};

QByteArray line(const QString &body) {
    return nmea::toWire(nmea::addChecksum(body)) + "\r\n";
}

// Wrong switches or a failed start are faults of the test's setup, so they end the program with a
// message. The callers declare the simulator before the client, so the client is destroyed first
// and the line outlives it.
std::unique_ptr<BeaconSim> startSim(const QStringList &args) {
    QString error;
    const auto options = BeaconSimOptions::parse(args, &error);
    if (!options)
        qFatal("bad options in a test: %s", qPrintable(error));
    auto sim = std::make_unique<BeaconSim>(*options);
    if (!sim->start(&error))
        qFatal("the simulator cannot start: %s", qPrintable(error));
    return sim;
}

} // namespace

class TestSimSerial : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void getOwnMmsi();
    void setThenGet_data();
    void setThenGet();
    void portCanBeReopened();
    void outputForAClosedPortIsLost_data();
    void outputForAClosedPortIsLost();
    void restartAndBootloader();
    void transfer_data();
    void transfer();
    void productionRecord();
    void closeFaultIsADeviceLoss();
    void closeAtTheRecord();
    void lateReplyHoldsBackTheNext();
    void floodArrivesUnasked();
    void lineRateIsEmulated();
};

// Request and reply are written out as literal bytes, so the codec cannot hide a mistake of its
// own. Both carry checksum 4C: the digits of 211234560 XOR to 34, those of 2.1.7 also give 34, and
// the commas and dots come in pairs, so the added text cancels out.
void TestSimSerial::getOwnMmsi() {
    auto sim = startSim({});
    QSignalSpy sentences(sim.get(), &BeaconSim::sentenceReceived);
    Client client;
    QVERIFY(client.open(sim->slavePath()));

    client.send("$PZEO,GET,MMSI*4C\r\n");
    const QByteArray reply = client.nextLine();
    QCOMPARE(reply, QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    QStringList fields;
    // The line ending is cut off before the split. The first two fields are the talker and the
    // verb, so the comparison starts at the third.
    QCOMPARE(nmea::split(QString::fromLatin1(reply.chopped(2)), fields), nmea::SentenceKind::Mmsi);
    QCOMPARE(fields.mid(2), (QStringList{"MMSI", "211234560", "2.1.7"}));
    QCOMPARE(sentences.size(), 1);
    QCOMPARE(sentences.first().first().toString(), QString("$PZEO,GET,MMSI*4C"));
    QCOMPARE(sim->requestsSeen(), 1);
}

void TestSimSerial::setThenGet_data() {
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("get");
    QTest::addColumn<QString>("reply");
    QTest::newRow("own") << "PZEO,SET,MMSI,366000001"
                         << "PZEO,GET,MMSI"
                         << "PZEO,GET,MMSI,366000001,2.1.7";
    // Nine zeros mean an empty slot. Slot 0 holds 244123456 at the start, so reading zeros back
    // shows that the write took effect.
    QTest::newRow("slot 0 emptied") << "PZEO,SET,NSHID,0,000000000"
                                    << "PZEO,GET,NSHID,0"
                                    << "PZEO,GET,NSHID,0,000000000";
    QTest::newRow("slot 7") << "PZEO,SET,NSHID,7,211000008"
                            << "PZEO,GET,NSHID,7"
                            << "PZEO,GET,NSHID,7,211000008";
}

// The two sentences go out back to back with no wait between them, so the read-back also shows
// that the beacon handles them in order.
void TestSimSerial::setThenGet() {
    QFETCH(QString, set);
    QFETCH(QString, get);
    QFETCH(QString, reply);
    auto sim = startSim({});
    Client client;
    QVERIFY(client.open(sim->slavePath()));

    client.sendSentence(set);
    client.sendSentence(get);
    QCOMPARE(client.nextLine(), line(reply));
    // A write is never answered: nothing follows the read-back.
    QCOMPARE(client.nextLine(100), QByteArray());
}

// The same simulator serves three clients in turn. Closing one's own port must not be reported as
// a loss of the device, hence the check for zero losses.
void TestSimSerial::portCanBeReopened() {
    auto sim = startSim({});
    for (int round = 0; round < 3; ++round) {
        Client client;
        QVERIFY(client.open(sim->slavePath()));
        client.sendSentence("PZEO,GET,NSHID,1");
        QCOMPARE(client.nextLine(), line("PZEO,GET,NSHID,1,211987654"));
        client.port.close();
        QCOMPARE(client.losses, 0);
    }
}

// The rows differ in where the reply is when the port closes: already in the terminal's queue,
// still held back by the restart, or not yet produced because the request itself has not been
// read.
void TestSimSerial::outputForAClosedPortIsLost_data() {
    QTest::addColumn<QString>("lastRequest");
    QTest::addColumn<bool>("closeAtOnce");
    QTest::newRow("reply sent but never read") << "PZEO,GET,MMSI" << false;
    QTest::newRow("reply still held back by the restart") << "PZEO,SET,RESET" << false;
    QTest::newRow("request read after the tool left") << "PZEO,GET,MMSI" << true;
}

void TestSimSerial::outputForAClosedPortIsLost() {
    QFETCH(QString, lastRequest);
    QFETCH(bool, closeAtOnce);
    auto sim = startSim({});
    QSignalSpy sentences(sim.get(), &BeaconSim::sentenceReceived);

    // A plain descriptor that never reads, so whatever the beacon sends stays in the terminal's input queue.
    const int leaving = ::open(QFile::encodeName(sim->slavePath()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(leaving >= 0);
    const QByteArray request = line(lastRequest);
    QCOMPARE(::write(leaving, request.constData(), request.size()), ssize_t(request.size()));
    if (closeAtOnce)
        ::close(leaving);
    // The received sentence proves that the beacon has read the request, whichever way the
    // descriptor was closed.
    QTRY_COMPARE_WITH_TIMEOUT(sentences.size(), 1, kReplyTimeoutMs);
    // Time enough for a plain reply to reach the queue, but far less than the 150 ms restart, so
    // in the restart row the descriptor closes while the reply is still held back.
    QTest::qWait(20);
    if (!closeAtOnce)
        ::close(leaving);
    // Outlasts the 150 ms restart, so the held-back reply falls due while nobody has the port
    // open.
    QTest::qWait(250);

    Client next;
    QVERIFY(next.open(sim->slavePath()));
    next.sendSentence("PZEO,GET,NSHID,1");
    QCOMPARE(next.nextLine(), line("PZEO,GET,NSHID,1,211987654"));
    // The first line must be the answer to the new request and nothing may follow it, so leftovers
    // would be noticed on either side.
    QCOMPARE(next.received, QByteArray());
}

void TestSimSerial::restartAndBootloader() {
    auto sim = startSim({});
    Client client;
    QVERIFY(client.open(sim->slavePath()));

    QElapsedTimer clock;
    clock.start();
    client.sendSentence("PZEO,SET,RESET");
    const QByteArray device = client.nextLine();
    // The default restart takes 150 ms; the bound is 10 ms lower to leave room for timer
    // inaccuracy.
    QVERIFY2(clock.elapsed() >= 140, "the device information comes after the restart");
    // The six characters "$PZEO," are skipped, and the next seven name the kind of sentence.
    QCOMPARE(device.mid(6, 7), QByteArray("BOO,DEV"));
    QStringList fields;
    nmea::split(QString::fromLatin1(device), fields);
    QCOMPARE(fields.mid(3), (QStringList{"PN:4711", "HW:03", "BL:1.04", "SW:2.1.7", "DATE:150326", "SNR:260001234"}));

    client.sendSentence("PZEO,BOO,ZEbootload");
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,BOO,Initialized*0E\r\n"));
    QVERIFY(sim->beacon().inBootloader());
}

void TestSimSerial::transfer_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("replies");

    // 1884 bytes make one first piece of 32, one full block of 1552 and a short block of 300, so a
    // transfer without repeats takes three frames.
    const QByteArray zeo = makeZeoPayload(32 + 1552 + 300);
    // Overwriting the first four bytes removes the mark of a payload with a declared length. The
    // beacon then cannot know the size in advance and takes the pause after the short block as the
    // end.
    QByteArray plain = zeo;
    plain.replace(0, 4, "ABCD");
    QTest::newRow("declared length") << zeo << QStringList{} << "Next Next Restarting";
    QTest::newRow("short block ended by the pause") << plain << QStringList{} << "Next Next Restarting";
    QTest::newRow("repeat of the first piece")
        << zeo << QStringList{"--repeat-at", "0"} << "Repeat Next Next Restarting";
    // Frames count from 0, with DataStart as frame 0, so 1 is the first DataNext. The repeat adds
    // one reply to the row and nothing to the image.
    QTest::newRow("repeat of a block") << zeo << QStringList{"--repeat-at", "1"} << "Next Repeat Next Restarting";
}

// Plays the sending side of a transfer and lets the replies decide what goes out next. The
// sequence of replies, the image in memory and the image file are compared at the end.
void TestSimSerial::transfer() {
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, args);
    QFETCH(QString, replies);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString imageFile = dir.filePath("image.bin");
    auto sim = startSim(args + QStringList{"--image-out", imageFile, "--restart-delay", "5"});
    QSignalSpy completed(sim.get(), &BeaconSim::imageCompleted);
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    client.sendSentence("PZEO,SET,RESET");
    QVERIFY(client.nextLine().startsWith("$PZEO,BOO,DEV,"));
    client.sendSentence("PZEO,BOO,ZEbootload");
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,BOO,Initialized*0E\r\n"));

    QStringList got;
    // Keeps the piece sent last, so that a Repeat can send the same bytes again.
    QByteArray block = payload.left(32);
    qsizetype position = 32;
    client.send("DataStart" + block);
    // Bounds the loop in case the beacon never finishes; the longest row needs four replies.
    for (int guard = 0; guard < 20; ++guard) {
        const QByteArray reply = client.nextLine();
        QVERIFY2(!reply.isEmpty(), qPrintable(got.join(' ')));
        QStringList fields;
        nmea::split(QString::fromLatin1(reply.chopped(2)), fields);
        QCOMPARE(fields.value(1), QString("BOO"));
        got << fields.value(2);
        if (fields.value(2) == QLatin1String("Next")) {
            // Position is the first byte not yet sent and goes from 32 to 1584 to 1884. mid()
            // stops at the end of the payload, so the last block comes out with 300 bytes.
            block = payload.mid(position, 1552);
            position += block.size();
            client.send("DataNext" + block);
        } else if (fields.value(2) == QLatin1String("Repeat")) {
            // Position stays where it is, since nothing new was sent. The repeated piece goes out
            // under DataNext, even when it is the first one.
            client.send("DataNext" + block);
        } else {
            // Restarting is the expected end, but any other word also leaves the loop and then
            // shows up in the comparison of the replies.
            break;
        }
    }
    QCOMPARE(got.join(' '), replies);
    QCOMPARE(completed.size(), 1);
    // A piece sent twice must be stored once, otherwise the image would be longer than the
    // payload.
    QCOMPARE(sim->image(), payload);
    QFile written(imageFile);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), payload);
}

void TestSimSerial::productionRecord() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recordFile = dir.filePath("record.bin");
    auto sim = startSim({"--record-out", recordFile, "--restart-delay", "5"});
    QSignalSpy stored(sim.get(), &BeaconSim::recordStored);
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    client.sendSentence("PZEO,SET,RESET");
    QVERIFY(!client.nextLine().isEmpty());
    client.sendSentence("PZEO,BOO,ZEbootload");
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,BOO,Initialized*0E\r\n"));

    // The bytes run from A0 to BB and are all different, so a shifted or cut record would not
    // compare equal.
    QByteArray record(28, '\0');
    for (int i = 0; i < 28; ++i)
        record[i] = static_cast<char>(0xA0 + i);
    client.send("ConfigStart" + record);
    // The test waits for the signal and not for a reply, because the signal tells directly that
    // the record was stored.
    QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 1, kReplyTimeoutMs);
    QCOMPARE(sim->record(), record);
    QFile written(recordFile);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), record);
}

// The fault is set for frame 1, so DataStart is still answered and the line goes down at the first
// DataNext. Both ends are checked: the simulator stops running, and the client's port reports the
// loss and closes itself.
void TestSimSerial::closeFaultIsADeviceLoss() {
    auto sim = startSim({"--close-at", "1", "--restart-delay", "5"});
    QSignalSpy closed(sim.get(), &BeaconSim::deviceClosed);
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    client.sendSentence("PZEO,SET,RESET");
    QVERIFY(!client.nextLine().isEmpty());
    client.sendSentence("PZEO,BOO,ZEbootload");
    QVERIFY(!client.nextLine().isEmpty());
    // Two full blocks follow the first piece, so the transfer is still short of one block when the
    // line closes.
    const QByteArray payload = makeZeoPayload(32 + 2 * 1552);
    client.send("DataStart" + payload.left(32));
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,BOO,Next*65\r\n"));
    client.send("DataNext" + payload.mid(32, 1552));

    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, kReplyTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(client.losses, 1, kReplyTimeoutMs);
    QCOMPARE(client.lossReason, QString("the device hung up"));
    QVERIFY(!client.port.isOpen());
    QVERIFY(!sim->isRunning());
    // The loss is reported once, not over and over.
    QTest::qWait(100);
    QCOMPARE(client.losses, 1);
}

void TestSimSerial::closeAtTheRecord() {
    auto sim = startSim({"--close-at", "record", "--restart-delay", "5"});
    QSignalSpy closed(sim.get(), &BeaconSim::deviceClosed);
    QSignalSpy stored(sim.get(), &BeaconSim::recordStored);
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    client.sendSentence("PZEO,SET,RESET");
    QVERIFY(!client.nextLine().isEmpty());
    client.sendSentence("PZEO,BOO,ZEbootload");
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,BOO,Initialized*0E\r\n"));
    client.send("ConfigStart" + QByteArray(28, '\x11'));

    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, kReplyTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(client.losses, 1, kReplyTimeoutMs);
    QCOMPARE(client.lossReason, QString("the device hung up"));
    // The line closes before the record is taken, so there is neither a signal nor any stored
    // bytes.
    QCOMPARE(stored.size(), 0);
    QCOMPARE(sim->record(), QByteArray());
}

void TestSimSerial::lateReplyHoldsBackTheNext() {
    // The count of 1 uses up the fault with the first matching reply, so a later request for the
    // same sentence is answered without the delay.
    auto sim = startSim({"--late", "PZEO,GET,MMSI:1", "--late-by", "400"});
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    QElapsedTimer clock;
    clock.start();
    client.sendSentence("PZEO,GET,MMSI");
    client.sendSentence("PZEO,GET,NSHID,1");
    // A beacon answers in the order it was asked: the second reply waits behind the late one.
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    // Taken before the second reply is read, so it measures the first reply alone. The bound below
    // is 5 ms under the 400 ms asked for, to allow for timer inaccuracy.
    const qint64 late = clock.elapsed();
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,GET,NSHID,1,211987654*0C\r\n"));
    QVERIFY2(late >= 395, qPrintable(QStringLiteral("%1 ms").arg(late)));
    // Only the next one was late.
    clock.restart();
    client.sendSentence("PZEO,GET,MMSI");
    QCOMPARE(client.nextLine(), QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    // The reply that waited behind the late one does not count as late itself.
    QCOMPARE(sim->beacon().repliesLate(), 1);
}

// The client sends nothing at all, so the nine lines come from the flood alone. Row 3 of --ship
// shows up as slot 2.
void TestSimSerial::floodArrivesUnasked() {
    auto sim = startSim({"--flood", "10", "--ship", "3=211000003"});
    Client client;
    QVERIFY(client.open(sim->slavePath()));
    QStringList lines;
    for (int i = 0; i < 9; ++i)
        lines << QString::fromLatin1(client.nextLine());
    // A whole round from wherever the flood stood when the port opened: the own MMSI and the eight slots.
    const QStringList expected = {"$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n", "$PZEO,GET,NSHID,0,244123456*0B\r\n",
                                  "$PZEO,GET,NSHID,1,211987654*0C\r\n",    "$PZEO,GET,NSHID,2,211000003*0D\r\n",
                                  "$PZEO,GET,NSHID,3,000000000*0D\r\n",    "$PZEO,GET,NSHID,4,000000000*0A\r\n",
                                  "$PZEO,GET,NSHID,5,000000000*0B\r\n",    "$PZEO,GET,NSHID,6,000000000*08\r\n",
                                  "$PZEO,GET,NSHID,7,000000000*09\r\n"};
    // The flood may stand anywhere in its round when the port opens, so both lists are sorted
    // first. Equal lists then mean that the nine sentences each came exactly once.
    QStringList sorted = lines;
    sorted.sort();
    QStringList expectedSorted = expected;
    expectedSorted.sort();
    QCOMPARE(sorted, expectedSorted);
    QCOMPARE(sim->requestsSeen(), 0);
}

// With 8N1 a byte takes ten bits on the line, so 19200 baud carry 1920 bytes per second. The clock
// starts before the request is sent, because the way in takes line time as well.
void TestSimSerial::lineRateIsEmulated() {
    auto sim = startSim({"--baud", "19200"});
    Client client;
    QVERIFY(client.open(sim->slavePath()));

    QElapsedTimer clock;
    clock.start();
    const QByteArray request = "$PZEO,GET,MMSI*4C\r\n";
    client.send(request);
    const QByteArray reply = client.nextLine();
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(reply, QByteArray("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    // 19 bytes in and 37 bytes out at 1920 bytes per second take 29 ms on a real line.
    const qint64 onTheWire = (request.size() + reply.size()) * 1000 / 1920;
    // (19 + 37) * 1000 / 1920 gives 29 after rounding down, and 27 ms already pass. There is no
    // upper bound, since a busy machine can only make the exchange slower.
    QVERIFY2(elapsed >= onTheWire - 2, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

QTEST_GUILESS_MAIN(TestSimSerial)
#include "tst_sim_serial.moc"
