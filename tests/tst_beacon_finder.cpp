// The beacon finder on virtual time with fake ports: what each port gets and when, what counts as an answer, when the
// search ends, and the text the user reads.

#include "codec/nmea_codec.h"
#include "platform/testing/fake_port_factory.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fixed_port_list.h"
#include "platform/testing/virtual_clock.h"
#include "session/beacon_finder.h"

#include <QTest>

// A data column of type BeaconSearch is stored in a QVariant, and this declaration makes the type
// known to it for addColumn and QFETCH.
Q_DECLARE_METATYPE(BeaconSearch)

namespace {

// Member order matters here: the factory keeps to the clock and the finder is built from the list
// and the factory, so those come first and, since destruction runs backwards, outlive the finder.
// The finished handler captures this, so a Rig stays where it was built and is not copied or
// moved.
struct Rig {
    VirtualClock clock;
    FixedPortList list;
    FakePortFactory factory{clock};
    BeaconFinder finder{list, factory};
    QList<BeaconSearch> reports;
    // Stays -1 until the first report, a value the virtual clock does not show, as it starts at 0.
    qint64 reportedAt = -1;

    // The handler is set before a test can call start(), because a search with nothing to ask
    // reports from inside start() itself.
    explicit Rig(const QStringList &ports) : list(ports) {
        finder.setFinishedHandler([this](const BeaconSearch &search) {
            reports.append(search);
            reportedAt = clock.now();
        });
    }
    // Works only for a name the factory has already made a port for, so call it after start(). The
    // fake stays reachable once the finder has closed it, which lets tests look at its writes and
    // open state after the search.
    FakeSerialPort &port(const QString &name) { return *factory.port(name); }
    // Delivers a complete, valid reply at the current virtual time. It takes effect at once, so
    // the position of the call between two clock advances decides when the answer arrives.
    void answer(const QString &name, const QString &mmsi, const QString &firmware) {
        port(name).inject(nmea::addChecksum(QStringLiteral("PZEO,GET,MMSI,%1,%2").arg(mmsi, firmware)).toLatin1() +
                          "\r\n");
    }
};

const QByteArray kRequest = "$PZEO,GET,MMSI*4C\r\n";

BeaconSearch::Answer answer(const QString &port, const QString &mmsi, const QString &firmware) {
    return BeaconSearch::Answer{port, mmsi, firmware};
}

} // namespace

class TestBeaconFinder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void asksEveryPortOnceAtTheBeaconsSettings();
    void whatCountsAsAnAnswer_data();
    void whatCountsAsAnAnswer();
    void endsAsSoonAsEveryPortAnswered();
    void portLostWhileAskedIsNamed();
    void endsAtOnceWithNothingToAsk();
    void searchesAgainFromScratch();
    void describesTheSearch_data();
    void describesTheSearch();
};

// Follows one search with a port that answers, one that stays silent, one that cannot be opened
// and one listed twice, so that each kind of result shows up in the same report.
void TestBeaconFinder::asksEveryPortOnceAtTheBeaconsSettings() {
    Rig rig({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyUSB0"});
    // Must come before start(), which opens the ports at once, without waiting for the clock.
    rig.factory.failOpen("/dev/ttyS0", "Permission denied");
    rig.finder.start();
    QVERIFY(rig.finder.running());
    // Four names are listed but three differ. The port that fails to open is counted too, as it is
    // created before opening is tried.
    QCOMPARE(rig.factory.portsCreated(), 3); // a port listed twice is asked once

    // The question goes out 100 ms after the start, once.
    QVERIFY(rig.port("/dev/ttyUSB0").isOpen());
    QVERIFY(rig.port("/dev/ttyUSB0").writes().isEmpty());
    rig.clock.advance(100);
    for (const QString name : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        FakeSerialPort &port = rig.port(name);
        QVERIFY(port.isOpen());
        QCOMPARE(port.settings().baudRate, 19200);
        QCOMPARE(port.settings().dataBits, 8);
        QCOMPARE(port.settings().parity, SerialSettings::Parity::None);
        QCOMPARE(port.settings().stopBits, SerialSettings::StopBits::One);
        QCOMPARE(port.settings().flowControl, SerialSettings::FlowControl::None);
        QCOMPARE(port.writes().size(), 1);
        QCOMPARE(port.writes().first().at, 100);
        QCOMPARE(port.writes().first().bytes, kRequest);
    }

    // The clock goes from 100 to 300 for the answer, then to 1099 and to 1100. The silent port was
    // asked at 100 and has 1000 ms to reply, so the report is due at 1100 and not a millisecond
    // sooner.
    rig.clock.advance(200);
    rig.answer("/dev/ttyUSB1", "211234560", "2.1.7");
    rig.clock.advance(799);
    QVERIFY(rig.reports.isEmpty()); // ttyUSB0 still has its reply timeout
    rig.clock.advance(1);
    QCOMPARE(rig.reports.size(), 1);
    QCOMPARE(rig.reportedAt, 1100);
    QVERIFY(!rig.finder.running());

    const BeaconSearch &search = rig.reports.first();
    QCOMPARE(search.answered, QList<BeaconSearch::Answer>{answer("/dev/ttyUSB1", "211234560", "2.1.7")});
    QCOMPARE(search.silent, QStringList{"/dev/ttyUSB0"});
    QCOMPARE(search.failed, (QList<BeaconSearch::Failure>{{"/dev/ttyS0", "Permission denied"}}));
    QCOMPARE(search.verdict(), BeaconSearch::Verdict::OneAnswered);
    // With exactly one answer found() points at it; with several it is null, as
    // endsAsSoonAsEveryPortAnswered checks.
    QCOMPARE(search.found()->port, QString("/dev/ttyUSB1"));

    // No second request to the silent port, and every port is released.
    QCOMPARE(rig.port("/dev/ttyUSB0").writes().size(), 1);
    QVERIFY(!rig.port("/dev/ttyUSB0").isOpen());
    QVERIFY(!rig.port("/dev/ttyUSB1").isOpen());
    // Runs well past the old deadline to show that no timer is left that could report a second
    // time.
    rig.clock.advance(5000);
    QCOMPARE(rig.reports.size(), 1);
}

// Each row gives the bytes injected, the virtual time of injection and the expected result. The
// question goes out at 100, so 140 means 40 ms after it.
void TestBeaconFinder::whatCountsAsAnAnswer_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("atMs");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("mmsi");
    QTest::addColumn<QString>("firmware");

    // The checksum equals that of the request, 4C, because the added text ",211234560,2.1.7" XORs
    // to zero: the commas cancel, and the digits give 34 hex as does the version.
    const QByteArray reply = "$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n";
    QTest::newRow("reply with firmware") << QList<QByteArray>{reply} << 140 << true << "211234560"
                                         << "2.1.7";
    QTest::newRow("reply without firmware")
        << QList<QByteArray>{nmea::addChecksum("PZEO,GET,MMSI,211234560").toLatin1() + "\r\n"} << 140 << true
        << "211234560"
        << "";
    // The field between the two commas is empty, yet the port still counts as answered: a beacon
    // is recognised by the reply, not by having an MMSI.
    QTest::newRow("beacon without own MMSI")
        << QList<QByteArray>{nmea::addChecksum("PZEO,GET,MMSI,,2.1.7").toLatin1() + "\r\n"} << 140 << true << ""
        << "2.1.7";
    // The 35 bytes are cut into 5, 20 and 10, so neither the header nor the end of the line
    // arrives whole in one read, and the finder has to gather bytes until the line ends.
    QTest::newRow("reply in three pieces")
        << QList<QByteArray>{reply.left(5), reply.mid(5, 20), reply.mid(25)} << 140 << true << "211234560"
        << "2.1.7";
    // The length 12 is given because the text starts with a zero byte, which would otherwise end
    // it at once. Noise, a sentence with a wrong checksum and a valid reply to another question
    // must all be passed over without losing the reply behind them.
    QTest::newRow("after other sentences")
        << QList<QByteArray>{QByteArray("\0\xff garbage\r\n", 12) + "$GPRMC,1,2,3*00\r\n" +
                             nmea::addChecksum("PZEO,GET,NSHID,0,244123456").toLatin1() + "\r\n" + reply}
        << 140 << true << "211234560"
        << "2.1.7";
    QTest::newRow("just before the timeout") << QList<QByteArray>{reply} << 1099 << true << "211234560"
                                             << "2.1.7";
    // Advancing to 1100 runs the timeout before the bytes are injected, so the port is already
    // counted as silent. One millisecond earlier, in the row above, the same reply counts.
    QTest::newRow("at the timeout") << QList<QByteArray>{reply} << 1100 << false << ""
                                    << "";
    QTest::newRow("wrong checksum") << QList<QByteArray>{"$PZEO,GET,MMSI,211234560,2.1.7*00\r\n"} << 140 << false << ""
                                    << "";
    // 4c is the right value, but the checksum is compared as upper-case text.
    QTest::newRow("lower-case checksum") << QList<QByteArray>{"$PZEO,GET,MMSI,211234560,2.1.7*4c\r\n"} << 140 << false
                                         << ""
                                         << "";
    // The echo has a valid checksum and the header of a reply, but no MMSI field follows, so an
    // adapter that returns what was sent is not taken for a beacon.
    QTest::newRow("echo of the request") << QList<QByteArray>{kRequest} << 140 << false << ""
                                         << "";
    QTest::newRow("ship reply only") << QList<QByteArray>{nmea::addChecksum("PZEO,GET,NSHID,0,244123456").toLatin1() +
                                                          "\r\n"}
                                     << 140 << false << ""
                                     << "";
    // Only the closing CR LF is missing. Without it the sentence is not taken as received, even
    // though its checksum is there.
    QTest::newRow("line not ended") << QList<QByteArray>{reply.left(reply.size() - 2)} << 140 << false << ""
                                    << "";
}

void TestBeaconFinder::whatCountsAsAnAnswer() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, atMs);
    QFETCH(bool, answered);
    QFETCH(QString, mmsi);
    QFETCH(QString, firmware);
    Rig rig({"/dev/ttyACM0"});
    rig.finder.start();
    rig.clock.advance(atMs);
    for (const QByteArray &chunk : chunks)
        rig.port("/dev/ttyACM0").inject(chunk);
    // Long enough for either ending, the 50 ms after an answer or the timeout at 1100, so one
    // report is expected in both cases.
    rig.clock.advance(2000);
    QCOMPARE(rig.reports.size(), 1);
    const BeaconSearch &search = rig.reports.first();
    if (answered) {
        QCOMPARE(search.answered, QList<BeaconSearch::Answer>{answer("/dev/ttyACM0", mmsi, firmware)});
        QVERIFY(search.silent.isEmpty());
    } else {
        QVERIFY(search.answered.isEmpty());
        QCOMPARE(search.silent, QStringList{"/dev/ttyACM0"});
    }
}

// The answers come at 180 and 220, and the report at 270 is well ahead of the timeout at 1100. The
// port that could not be opened does not hold up the end.
void TestBeaconFinder::endsAsSoonAsEveryPortAnswered() {
    Rig rig({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"});
    rig.factory.failOpen("/dev/ttyUSB2", "Device or resource busy");
    rig.finder.start();
    rig.clock.advance(180);
    rig.answer("/dev/ttyUSB1", "211000002", "2.1.7");
    rig.clock.advance(40);
    rig.answer("/dev/ttyUSB0", "211000001", "2.0.3");
    // Reported from the event loop, when the last port's question has ended (50 ms after its answer), not from
    // inside the port's handler.
    QVERIFY(rig.reports.isEmpty());
    rig.clock.advance(50);
    QCOMPARE(rig.reports.size(), 1);
    QCOMPARE(rig.reportedAt, 270);
    // A reply after the search changes nothing.
    rig.answer("/dev/ttyUSB0", "999999999", "9.9.9");
    // Passes the time at which the unanswered question would have timed out, so a leftover timeout
    // would show as a second report.
    rig.clock.advance(1000);
    QCOMPARE(rig.reports.size(), 1);
    const BeaconSearch &search = rig.reports.first();
    QCOMPARE(search.verdict(), BeaconSearch::Verdict::SeveralAnswered);
    QVERIFY(!search.found());
    // In the order the system lists them, not the order they answered in.
    QCOMPARE(search.answered, (QList<BeaconSearch::Answer>{answer("/dev/ttyUSB0", "211000001", "2.0.3"),
                                                           answer("/dev/ttyUSB1", "211000002", "2.1.7")}));
    QCOMPARE(search.failed, (QList<BeaconSearch::Failure>{{"/dev/ttyUSB2", "Device or resource busy"}}));
    QVERIFY(!rig.port("/dev/ttyUSB0").isOpen());
    QVERIFY(!rig.port("/dev/ttyUSB1").isOpen());
}

// The loss at 200 ends the question for that port alone. The other port answers at 300 and the
// report follows at 350.
void TestBeaconFinder::portLostWhileAskedIsNamed() {
    Rig rig({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    rig.finder.start();
    rig.clock.advance(200);
    rig.port("/dev/ttyUSB0").loseDevice("Input/output error");
    rig.clock.advance(100);
    QVERIFY(rig.reports.isEmpty());
    rig.answer("/dev/ttyUSB1", "211000002", "2.1.7");
    rig.clock.advance(50);
    QCOMPARE(rig.reportedAt, 350);
    const BeaconSearch &search = rig.reports.first();
    QCOMPARE(search.answered, QList<BeaconSearch::Answer>{answer("/dev/ttyUSB1", "211000002", "2.1.7")});
    QVERIFY(search.silent.isEmpty());
    // A lost port is listed with those that could not be opened, and the prefix in its reason
    // tells the two cases apart.
    QCOMPARE(search.failed, (QList<BeaconSearch::Failure>{{"/dev/ttyUSB0", "lost while asked: Input/output error"}}));
}

// The clock is not advanced in this test: with no open port there is nothing to wait for and
// start() reports before it returns. An empty list and a list of ports that all fail give
// different verdicts.
void TestBeaconFinder::endsAtOnceWithNothingToAsk() {
    Rig none({});
    none.finder.start();
    QCOMPARE(none.reports.size(), 1);
    QVERIFY(!none.finder.running());
    QCOMPARE(none.reports.first().verdict(), BeaconSearch::Verdict::NoPorts);

    Rig locked({"/dev/ttyS0", "/dev/ttyS1"});
    locked.factory.failOpen("/dev/ttyS0", "Permission denied");
    locked.factory.failOpen("/dev/ttyS1", "Permission denied");
    locked.finder.start();
    QCOMPARE(locked.reports.size(), 1);
    QCOMPARE(locked.reports.first().verdict(), BeaconSearch::Verdict::NoneAnswered);
    QCOMPARE(locked.reports.first().failed.size(), 2);
}

// The first search answers at 500 and reports at 550. The second starts at 550, asks at 650 and
// times out at 1650, so its times count from its own start.
void TestBeaconFinder::searchesAgainFromScratch() {
    Rig rig({"/dev/ttyUSB0"});
    rig.finder.start();
    rig.clock.advance(500);
    rig.finder.start(); // ignored while a search runs
    QCOMPARE(rig.factory.portsCreated(), 1);
    rig.answer("/dev/ttyUSB0", "211000001", "2.1.7");
    rig.clock.advance(50);
    QCOMPARE(rig.reports.size(), 1);

    // The port list is read again at each start that is not ignored, so the second search asks
    // only the new name and carries over no answer from the first.
    rig.list.setPorts({"/dev/ttyUSB1"});
    rig.finder.start();
    rig.clock.advance(100);
    QCOMPARE(rig.port("/dev/ttyUSB1").writes().size(), 1);
    rig.clock.advance(1000);
    QCOMPARE(rig.reports.size(), 2);
    QCOMPARE(rig.reportedAt, 1650);
    QVERIFY(rig.reports.last().answered.isEmpty());
    QCOMPARE(rig.reports.last().silent, QStringList{"/dev/ttyUSB1"});
    QCOMPARE(rig.finder.result().silent, QStringList{"/dev/ttyUSB1"});
}

// The parts are joined by line breaks with none at the end, and a part with no ports in it is left
// out.
void TestBeaconFinder::describesTheSearch_data() {
    QTest::addColumn<BeaconSearch>("search");
    QTest::addColumn<QString>("text");

    BeaconSearch one;
    one.answered = {answer("/dev/ttyUSB1", "211234560", "2.1.7")};
    one.silent = {"/dev/ttyS4", "/dev/ttyUSB0"};
    one.failed = {{"/dev/ttyS0", "Permission denied"}};
    QTest::newRow("one") << one
                         << "Beacon found on /dev/ttyUSB1 (MMSI 211234560, firmware 2.1.7).\n"
                            "No answer: /dev/ttyS4, /dev/ttyUSB0\n"
                            "Cannot be opened: /dev/ttyS0 (Permission denied)";

    // An empty MMSI is spelled out, whereas an empty firmware is dropped together with its label.
    BeaconSearch alone;
    alone.answered = {answer("/dev/ttyACM0", "", "")};
    QTest::newRow("one without MMSI or firmware") << alone << "Beacon found on /dev/ttyACM0 (MMSI empty).";

    BeaconSearch several;
    several.answered = {answer("/dev/pts/3", "211000001", "2.1.7"), answer("/dev/pts/4", "211000002", "2.0.3")};
    QTest::newRow("several") << several
                             << "Beacons answered on 2 ports; choose one: /dev/pts/3 (MMSI 211000001, firmware 2.1.7), "
                                "/dev/pts/4 (MMSI 211000002, firmware 2.0.3).";

    BeaconSearch none;
    none.silent = {"/dev/ttyUSB0"};
    none.failed = {{"/dev/ttyS0", "Permission denied"}, {"/dev/ttyS1", "lost while asked: Input/output error"}};
    QTest::newRow("none") << none
                          << "No beacon answered.\n"
                             "No answer: /dev/ttyUSB0\n"
                             "Cannot be opened: /dev/ttyS0 (Permission denied), /dev/ttyS1 (lost while asked: "
                             "Input/output error)";

    QTest::newRow("no ports") << BeaconSearch{} << "No serial ports found.";

    // Text from a beacon may hold control characters, which are shown as escapes. The backslash is
    // doubled as well, so that a real one cannot be mistaken for the start of an escape.
    BeaconSearch hostile;
    hostile.answered = {answer("/dev/ttyUSB0", "211\r\n", "2.1\x1b[2J\\")};
    QTest::newRow("beacon texts escaped") << hostile
                                          << "Beacon found on /dev/ttyUSB0 (MMSI 211\\r\\n, firmware "
                                             "2.1\\x1B[2J\\\\).";
}

// The description depends on the result alone, so no Rig, port or clock is needed.
void TestBeaconFinder::describesTheSearch() {
    QFETCH(BeaconSearch, search);
    QFETCH(QString, text);
    QCOMPARE(describeBeaconSearch(search), text);
}

QTEST_GUILESS_MAIN(TestBeaconFinder)
#include "tst_beacon_finder.moc"
