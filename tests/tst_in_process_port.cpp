// The virtual beacon inside the program (what --demo runs, on Linux and Windows alike): the port object the programs
// open by name reaches it while it is served under that name, its replies come through the event loop and never
// inside write(), and what it answers to a port that has closed is lost, as on a serial line. With a line rate, no
// reply leaves before the request has gone over the line.

#include "platform/in_process_port.h"
#include "platform/system_serial_port.h"
#include "sim/beacon_behaviour.h"
#include "sim/in_process_beacon.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

const QByteArray kGetMmsi = BeaconBehaviour::sentenceLine(QStringLiteral("PZEO,GET,MMSI"));

} // namespace

class TestInProcessPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void servedNameReachesTheBeacon();
    void nameOpensTheSystemsPortOnceNoLongerServed();
    void replyToAClosedPortIsLost();
    void replyWaitsForTheRequestOnAnEmulatedLine();
};

void TestInProcessPort::servedNameReachesTheBeacon() {
    InProcessBeacon beacon;
    const InProcessPort served(QStringLiteral("beacon-a"), [&beacon] { return beacon.createPort(); });
    QVERIFY(InProcessPort::names().contains(QStringLiteral("beacon-a")));

    SystemSerialPort port;
    QByteArray received;
    port.setReceiveHandler([&](const QByteArray &bytes) { received += bytes; });
    port.setPortName(QStringLiteral("beacon-a"));
    QString error;
    QVERIFY2(port.open(&error), qPrintable(error));
    port.write(kGetMmsi);
    // The beacon has the request, but its answer waits for the event loop.
    QCOMPARE(beacon.behaviour().requestsSeen(), 1);
    QVERIFY(received.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("\r\n"), 2000);
    QCOMPARE(received, BeaconBehaviour::sentenceLine(QStringLiteral("PZEO,GET,MMSI,211234560,2.1.7")));
    port.close();
    QVERIFY(!port.isOpen());
}

void TestInProcessPort::nameOpensTheSystemsPortOnceNoLongerServed() {
    SystemSerialPort port;
    port.setPortName(QStringLiteral("beacon-b"));
    {
        InProcessBeacon beacon;
        const InProcessPort served(QStringLiteral("beacon-b"), [&beacon] { return beacon.createPort(); });
        QVERIFY(port.open());
        port.close();
    }
    QVERIFY(!InProcessPort::names().contains(QStringLiteral("beacon-b")));
    // Now the name is a device of the system, and there is none of that name.
    QString error;
    QVERIFY(!port.open(&error));
    QVERIFY(!error.isEmpty());
}

void TestInProcessPort::replyToAClosedPortIsLost() {
    InProcessBeacon beacon;
    const InProcessPort served(QStringLiteral("beacon-c"), [&beacon] { return beacon.createPort(); });
    SystemSerialPort port;
    QByteArray received;
    port.setReceiveHandler([&](const QByteArray &bytes) { received += bytes; });
    port.setPortName(QStringLiteral("beacon-c"));
    QVERIFY(port.open());
    port.write(kGetMmsi);
    port.close();
    QVERIFY(port.open());
    // The beacon itself heard the request, and the port works after reopening.
    QCOMPARE(beacon.behaviour().requestsSeen(), 1);
    // Replies leave in the order they were made: once the reply to a second request has come, the first one would
    // have come before it.
    port.write(BeaconBehaviour::sentenceLine(QStringLiteral("PZEO,GET,NSHID,0")));
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("\r\n"), 10000);
    QVERIFY2(received.startsWith("$PZEO,GET,NSHID,0,") && received.count("\r\n") == 1, received.constData());
}

void TestInProcessPort::replyWaitsForTheRequestOnAnEmulatedLine() {
    // 600 Bd: the 17 bytes of the request take 283 ms on the line; the reply cannot be earlier, however fast the
    // machine is.
    BeaconSimOptions options;
    options.baud = 600;
    InProcessBeacon beacon(options);
    const InProcessPort served(QStringLiteral("beacon-d"), [&beacon] { return beacon.createPort(); });
    SystemSerialPort port;
    QByteArray received;
    qint64 answeredMs = -1;
    QElapsedTimer clock;
    port.setReceiveHandler([&](const QByteArray &bytes) {
        received += bytes;
        answeredMs = clock.elapsed();
    });
    port.setPortName(QStringLiteral("beacon-d"));
    QVERIFY(port.open());
    clock.start();
    port.write(kGetMmsi);
    QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("\r\n"), 5000);
    QVERIFY2(answeredMs >= kGetMmsi.size() * 10 * 1000 / 600, qPrintable(QString::number(answeredMs)));
}

QTEST_GUILESS_MAIN(TestInProcessPort)
#include "tst_in_process_port.moc"
