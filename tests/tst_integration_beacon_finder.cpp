// Finding the beacon through the real Qt serial port: virtual beacons on pseudo-terminals, some answering, some
// silent, and a port that cannot be opened.

#include "platform/qt_event_pump.h"
#include "platform/qt_port_factory.h"
#include "platform/system_port_list.h"
#include "platform/testing/fixed_port_list.h"
#include "session/beacon_finder.h"
#include "sim/beacon_sim.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <vector>

// Qt Test runs findsTheAnsweringPorts once for each row that findsTheAnsweringPorts_data adds.
// Each run builds the row's ports, searches them once, and checks the report text, the requests
// each simulator saw and the time taken. The system list test stands apart and uses the machine's
// own ports.
class TestIntegrationBeaconFinder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void findsTheAnsweringPorts_data();
    void findsTheAnsweringPorts();
    void systemListHoldsDevicePaths();
};

void TestIntegrationBeaconFinder::findsTheAnsweringPorts_data() {
    // Each letter is one listed port: A answers, S is a silent beacon, M a device that does not exist.
    QTest::addColumn<QString>("ports");
    // The expected report. @N stands for the path of the port at index N, which is known only once
    // its simulator has started; missing ports have fixed paths and are written out.
    QTest::addColumn<QString>("text");
    // S is index 0, A is index 1 and M is index 2, so the answering beacon has MMSI 211000002
    // (index plus one) and the missing path ends in 2.
    QTest::newRow("one answering among silent and missing")
        << "SAM"
        << "Beacon found on @1 (MMSI 211000002, firmware 2.1.7).\n"
           "No answer: @0\n"
           "Cannot be opened: /dev/orvane-no-such-port-2 (No such file or directory)";
    QTest::newRow("none answering") << "SS"
                                    << "No beacon answered.\n"
                                       "No answer: @0, @1";
    QTest::newRow("two answering") << "AA"
                                   << "Beacons answered on 2 ports; choose one: @0 (MMSI 211000001, firmware 2.1.7), "
                                      "@1 (MMSI 211000002, firmware 2.1.7).";
    QTest::newRow("only a missing port") << "M"
                                         << "No beacon answered.\n"
                                            "Cannot be opened: /dev/orvane-no-such-port-0 (No such file or directory)";
}

void TestIntegrationBeaconFinder::findsTheAnsweringPorts() {
    QFETCH(QString, ports);
    QFETCH(QString, text);

    // Owns the simulators until the test returns, so they outlive the search. Missing ports add no
    // entry, so an index here can differ from the port's index in the row.
    std::vector<std::unique_ptr<BeaconSim>> beacons;
    QStringList paths;
    for (int i = 0; i < ports.size(); ++i) {
        if (ports.at(i) == u'M') {
            paths.append(QStringLiteral("/dev/orvane-no-such-port-%1").arg(i));
            continue;
        }
        BeaconSimOptions options;
        // The index plus one is the last digit, so the MMSI keeps nine digits for up to nine ports
        // in a row.
        options.ownMmsi = QStringLiteral("21100000%1").arg(i + 1);
        options.silent = ports.at(i) == u'S';
        beacons.push_back(std::make_unique<BeaconSim>(options));
        QString error;
        QVERIFY2(beacons.back()->start(&error), qPrintable(error));
        paths.append(beacons.back()->slavePath());
        // Plain text replacement: @1 would also match the start of @10, so port indexes must stay
        // in one digit.
        text.replace(QStringLiteral("@%1").arg(i), beacons.back()->slavePath());
    }

    FixedPortList list(paths);
    QtPortFactory factory;
    QtEventPump pump;
    // Started after the simulators, so their setup does not count towards the limits below.
    QElapsedTimer elapsed;
    elapsed.start();
    const BeaconSearch search = findBeacon(list, factory, pump);
    const qint64 took = elapsed.elapsed();

    QCOMPARE(describeBeaconSearch(search), text);
    // Silent beacons are counted too: each must have been asked exactly once, even though it gave
    // no reply.
    for (const auto &beacon : beacons)
        QCOMPARE(beacon->requestsSeen(), 1);
    // A silent port gets the whole reply timeout; when every port answered, the search does not wait for it.
    if (ports.contains(u'S'))
        QVERIFY2(took >= 1000, qPrintable(QString::number(took)));
    else if (ports.contains(u'A'))
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
    // Applies to every row, and is the only time check for a row with just missing ports.
    QVERIFY2(took < 5000, qPrintable(QString::number(took)));
}

void TestIntegrationBeaconFinder::systemListHoldsDevicePaths() {
    const QStringList ports = SystemPortList().ports();
    // Without the skip, an empty list would pass with nothing checked.
    if (ports.isEmpty())
        QSKIP("this machine lists no serial ports");
    for (const QString &port : ports) {
        QVERIFY2(port.startsWith(QLatin1String("/dev/")), qPrintable(port));
        QVERIFY2(QFileInfo::exists(port), qPrintable(port));
    }
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestIntegrationBeaconFinder)
#include "tst_integration_beacon_finder.moc"
