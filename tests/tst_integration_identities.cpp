// Load and Save through the real Qt serial port and timers, against the virtual beacon on a pseudo-terminal, with
// the beacon's faults switched on one at a time.

#include "session/identity_session.h"
#include "platform/console_prompts.h"
#include "platform/qt_clock.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "sim/beacon_sim.h"

#include <QTest>

namespace {

struct Bench {
    BeaconSim beacon;
    QtSerialPort port;
    QtTimer timer{1000};
    ConsolePrompts prompts;
    QtClock clock;
    MainLogic logic{port, timer, prompts, clock};
    QList<IdentityOutcome> outcomes;

    explicit Bench(const QStringList &switches = {}) : beacon(*BeaconSimOptions::parse(switches)) {
        prompts.setQuiet(true);
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        logic.setOutcomeHandler([this](const IdentityOutcome &outcome) { outcomes.append(outcome); });
        logic.windowShown();
        logic.openPort(beacon.slavePath(), SerialSettings{});
        outcomes.clear();
    }
    // Runs a job until it reports how it ended.
    bool run(const std::function<void()> &start, int limitMs = 20000) {
        outcomes.clear();
        start();
        return QTest::qWaitFor([this] { return !outcomes.isEmpty(); }, limitMs) && logic.scanIdle();
    }
    bool load() {
        return run([this] { logic.load(); });
    }
};

} // namespace

class TestIntegrationIdentities : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadWithFaults_data();
    void loadWithFaults();
    void saveWithReadBack_data();
    void saveWithReadBack();
};

void TestIntegrationIdentities::loadWithFaults_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("unanswered"); // the item named by the outcome when the job was abandoned
    const int none = -1;
    QTest::newRow("clean") << QStringList{} << true << QStringList{} << none;
    QTest::newRow("noise between replies") << QStringList{"--noise"} << true << QStringList{} << none;
    QTest::newRow("two lost replies are resent")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:2"} << true << QStringList{} << none;
    QTest::newRow("three lost replies abandon the job")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:3"} << false << QStringList{} << int(ScanItem::ShipId4);
    QTest::newRow("silent beacon") << QStringList{"--silent"} << false
                                   << QStringList{"No information! Please check COM-Port."} << int(ScanItem::Mmsi);
    QTest::newRow("line rate emulated") << QStringList{"--baud", "19200"} << true << QStringList{} << none;
}

void TestIntegrationIdentities::loadWithFaults() {
    QFETCH(QStringList, switches);
    QFETCH(bool, complete);
    QFETCH(QStringList, messages);
    QFETCH(int, unanswered);
    Bench b(switches + QStringList{"--own", "211000777", "--ship", "1=211000001", "--ship", "5=211000005"});
    QVERIFY(b.port.isOpen());
    QVERIFY(b.load());
    QCOMPARE(b.prompts.shown(), messages);
    QCOMPARE(b.outcomes.size(), 1);
    const IdentityOutcome &outcome = b.outcomes.first();
    QCOMPARE(outcome.job, IdentityJob::Load);
    QCOMPARE(outcome.result == IdentityOutcome::Result::Success, complete);
    if (!complete) {
        QCOMPARE(outcome.result, IdentityOutcome::Result::NoAnswer);
        QCOMPARE(int(*outcome.item), unanswered);
    }
    if (complete) {
        QCOMPARE(b.logic.view().ownMmsi, QString("211000777"));
        QCOMPARE(b.logic.view().ships[4], QString("211000005"));
        QCOMPARE(b.logic.view().ships[7], QString());
        QCOMPARE(b.logic.view().progress, 100);
    } else if (!switches.contains("--silent")) {
        // The beacon holds 211000005 in slot 4 ("ShipID #5"), whose request went unanswered: its row stays empty,
        // and so do the rows after it; the rows before it were read.
        QCOMPARE(b.logic.view().ships[4], QString());
        QCOMPARE(b.logic.view().ships[7], QString());
        QCOMPARE(b.logic.view().ships[0], QString("211000001"));
        QCOMPARE(b.logic.view().ownMmsi, QString("211000777"));
    }
}

void TestIntegrationIdentities::saveWithReadBack_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<QString>("message");
    QTest::newRow("clean") << QStringList{} << "Programming successful.";
    QTest::newRow("noise") << QStringList{"--noise"} << "Programming successful.";
    QTest::newRow("read-back mismatch on slot 2") << QStringList{"--mismatch", "2"} << "FAIL: Programming failed!";
    QTest::newRow("read-back mismatch on own") << QStringList{"--mismatch", "own"} << "FAIL: Programming failed!";
}

void TestIntegrationIdentities::saveWithReadBack() {
    QFETCH(QStringList, switches);
    QFETCH(QString, message);
    Bench b(switches);
    QVERIFY(b.load());
    IdentityEntries entries{QStringLiteral("2345678"), b.logic.view().ships};
    entries.ships[2] = QStringLiteral("211000003");
    entries.ships[0] = QString();
    b.prompts.clear();
    QVERIFY(b.run([&] { b.logic.save(entries); }, 30000));
    QCOMPARE(b.prompts.shown(), QStringList{message});
    QCOMPARE(b.outcomes.first().result == IdentityOutcome::Result::Success,
             message == QLatin1String("Programming successful."));
    if (message == QLatin1String("Programming successful.")) {
        QCOMPARE(b.beacon.ownMmsi(), QString("002345678"));
        QCOMPARE(b.beacon.ships()[2], QString("211000003"));
        QCOMPARE(b.beacon.ships()[0], QString("000000000"));
    }
}

QTEST_GUILESS_MAIN(TestIntegrationIdentities)
#include "tst_integration_identities.moc"
