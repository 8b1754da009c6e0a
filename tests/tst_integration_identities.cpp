// Load and Save through the real Qt serial port and timers, against the virtual beacon on a pseudo-terminal, with
// the beacon's faults switched on one at a time.

#include "identities/main_logic.h"
#include "platform/console_prompts.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_window_timer.h"
#include "sim/beacon_sim.h"

#include <QTest>

namespace {

struct Bench {
    BeaconSim beacon;
    QtSerialPort port;
    QtWindowTimer timer{1000};
    ConsolePrompts prompts;
    MainLogic logic{port, timer, prompts};

    explicit Bench(const QStringList &switches = {}) : beacon(*BeaconSimOptions::parse(switches)) {
        prompts.setQuiet(true);
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        port.setPortName(beacon.slavePath());
        MainLogic::Hooks hooks;
        hooks.runPortDialog = [] { return true; };
        logic.setHooks(hooks);
        logic.FormShow();
        logic.SpeedButton_COM_PortClick();
    }
    bool run(void (MainLogic::*start)(), int limitMs = 20000) {
        (logic.*start)();
        return QTest::qWaitFor([this] { return logic.scanIdle(); }, limitMs);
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
    QTest::newRow("clean") << QStringList{} << true << QStringList{};
    QTest::newRow("noise between replies") << QStringList{"--noise"} << true << QStringList{};
    QTest::newRow("two lost replies are resent")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:2"} << true << QStringList{};
    QTest::newRow("three lost replies abandon the job")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:3"} << false << QStringList{};
    QTest::newRow("silent beacon") << QStringList{"--silent"} << false
                                   << QStringList{"No information! Please check COM-Port."};
    QTest::newRow("line rate emulated") << QStringList{"--baud", "19200"} << true << QStringList{};
}

void TestIntegrationIdentities::loadWithFaults() {
    QFETCH(QStringList, switches);
    QFETCH(bool, complete);
    QFETCH(QStringList, messages);
    Bench b(switches + QStringList{"--own", "211000777", "--ship", "5=211000005"});
    QVERIFY(b.port.isOpen());
    QVERIFY(b.run(&MainLogic::Button_ConnectClick));
    QCOMPARE(b.prompts.shown(), messages);
    QCOMPARE(!b.logic.lastJobAbandoned(), complete);
    if (complete) {
        QCOMPARE(b.logic.view().ownMmsi, QString("211000777"));
        QCOMPARE(b.logic.view().ships[4], QString("211000005"));
        QCOMPARE(b.logic.view().ships[7], QString());
        QCOMPARE(b.logic.view().progress, 100);
    } else if (!switches.contains("--silent")) {
        QCOMPARE(b.logic.view().ships[3], QString()); // slot 4 never came: the job stopped there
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
    QVERIFY(b.run(&MainLogic::Button_ConnectClick));
    b.logic.setOwnMmsiText(QStringLiteral("2345678"));
    b.logic.setShipCell(2, QStringLiteral("211000003"));
    b.logic.setShipCell(0, QString());
    b.prompts.clear();
    QVERIFY(b.run(&MainLogic::Button_SaveClick, 30000));
    QCOMPARE(b.prompts.shown(), QStringList{message});
    if (message == QLatin1String("Programming successful.")) {
        QCOMPARE(b.beacon.ownMmsi(), QString("002345678"));
        QCOMPARE(b.beacon.ships()[2], QString("211000003"));
        QCOMPARE(b.beacon.ships()[0], QString("000000000"));
    }
}

QTEST_GUILESS_MAIN(TestIntegrationIdentities)
#include "tst_integration_identities.moc"
