// The main window's request scan and reply handling, on virtual time: what goes out on the port and when, what the
// window shows, and which boxes come up.

#include "identities/main_logic.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/recording_prompts.h"
#include "platform/testing/virtual_clock.h"
#include "support/scripted_beacon.h"

#include <QTest>

#include <memory>

namespace {

struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    RecordingPrompts prompts{&clock};
    MainLogic logic{port, timer, prompts};
    ScriptedBeacon beacon{clock, port};
    QList<BootLHandOff> handOffs;
    QString viewOwnAtHandOff;
    bool portOpenAtHandOff = true;
    int finishedReports = 0;

    explicit Rig(bool open = true) {
        MainLogic::Hooks hooks;
        hooks.runPortDialog = [] { return true; };
        hooks.showFirmwareWindow = [this](const BootLHandOff &h) {
            handOffs.append(h);
            viewOwnAtHandOff = logic.view().ownMmsi;
            portOpenAtHandOff = port.isOpen();
        };
        hooks.askPassword = [] { return QStringLiteral("Secret12"); };
        hooks.checkPassword = [](const QString &entry) { return entry == QLatin1String("Secret12"); };
        hooks.scanFinished = [this] { ++finishedReports; };
        logic.setHooks(hooks);
        port.setPortName(QStringLiteral("/dev/ttyUSB0"));
        logic.FormShow();
        if (open)
            logic.SpeedButton_COM_PortClick();
    }

    // The sentences written, each with its time, without CR LF.
    QList<QPair<qint64, QString>> sent() const {
        QList<QPair<qint64, QString>> out;
        for (const auto &w : port.writes()) {
            QString text = QString::fromLatin1(w.bytes);
            if (text.endsWith(QLatin1String("\r\n")))
                text.chop(2);
            out.append({w.at, text});
        }
        return out;
    }

    void setShips(const QStringList &cells) {
        for (int i = 0; i < cells.size(); ++i)
            logic.setShipCell(i, cells.at(i));
    }

    void runToIdle(qint64 limit = 20000) {
        clock.runUntil([this] { return logic.scanIdle(); }, limit);
    }
};

QString get(int slot) {
    return nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,%1").arg(slot));
}
const QString kGetMmsi = QStringLiteral("$PZEO,GET,MMSI*4C");

} // namespace

class TestScanEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanLoadTimingAndDisplay();
    void cleanSaveSendsSetPauseGet();
    void abandonAfterThirdSend_data();
    void abandonAfterThirdSend();
    void resendAfterLostReply();
    void saveValidation_data();
    void saveValidation();
    void readBackMismatchFailsSave_data();
    void readBackMismatchFailsSave();
    void replyForOtherPendingItem();
    void replyWhileIdle();
    void repliesThatChangeNothing_data();
    void repliesThatChangeNothing();
    void firmwareVersionField();
    void loadDuringSaveReplacesIt();
    void dkJobRewritesWritesAndHandsOff();
    void dkShortMmsiBecomes972();
    void dkTwoMmsiRepliesInARow();
    void failedDkJobDoesNotLeakIntoLaterJobs_data();
    void failedDkJobDoesNotLeakIntoLaterJobs();
    void handOffFromMenu();
    void connectionStates();
    void deviceLossClosesAndTellsOnce();
    void serviceUnlock();
    void sendsNothingWhileClosed();
};

void TestScanEngine::cleanLoadTimingAndDisplay() {
    Rig rig;
    rig.logic.Button_ConnectClick();
    QCOMPARE(rig.logic.view().progress, 10);
    rig.runToIdle();

    // First request 100 ms after the click; each next one 50 ms after the previous reply (latency 10 ms).
    const auto sent = rig.sent();
    QCOMPARE(sent.size(), 9);
    QCOMPARE(sent.at(0), qMakePair(qint64(100), kGetMmsi));
    for (int slot = 0; slot < 8; ++slot)
        QCOMPARE(sent.at(slot + 1), qMakePair(qint64(100 + (slot + 1) * 60), get(slot)));

    const MainView &v = rig.logic.view();
    QCOMPARE(v.ownMmsi, QString("211234567"));
    QCOMPARE(v.ships[0], QString("211000001"));
    QCOMPARE(v.ships[1], QString()); // "000000000" shows as an empty cell
    QCOMPARE(v.ships[7], QString("211000008"));
    QCOMPARE(v.progress, 100);
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.logic.swVersion(), QString("2.1.7"));
    QVERIFY(!rig.logic.lastJobAbandoned());
    QVERIFY(v.log.contains(QStringLiteral("--> ") + kGetMmsi));
    QVERIFY(v.log.contains(QStringLiteral("$PZEO,GET,MMSI,211234567,2.1.7*") +
                           nmea::addChecksum("PZEO,GET,MMSI,211234567,2.1.7").right(2)));
}

void TestScanEngine::cleanSaveSendsSetPauseGet() {
    Rig rig;
    rig.logic.setOwnMmsiText(QStringLiteral("1234567"));
    rig.setShips({"211000010", "", "0", "", "", "", "", "7"});
    rig.logic.Button_SaveClick();
    QCOMPARE(rig.logic.view().ownMmsi, QString()); // ClearDisplay after the capture
    QCOMPARE(rig.logic.orvane().own.text, QString("001234567"));
    rig.runToIdle();

    const auto sent = rig.sent();
    QCOMPARE(sent.size(), 18);
    QCOMPARE(sent.at(0), qMakePair(qint64(100), nmea::addChecksum("PZEO,SET,MMSI,001234567")));
    QCOMPARE(sent.at(1), qMakePair(qint64(400), kGetMmsi));
    // Next item: 50 ms after the reply (10 ms latency), then the 300 ms pause before its GET.
    QCOMPARE(sent.at(2), qMakePair(qint64(460), nmea::addChecksum("PZEO,SET,NSHID,0,211000010")));
    QCOMPARE(sent.at(3), qMakePair(qint64(760), get(0)));
    QCOMPARE(sent.at(4).second, QString("$PZEO,SET,NSHID,1,000000000*1B"));
    QCOMPARE(sent.at(6).second, nmea::addChecksum("PZEO,SET,NSHID,2,000000000"));
    QCOMPARE(sent.at(16).second, nmea::addChecksum("PZEO,SET,NSHID,7,000000007"));
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QCOMPARE(rig.prompts.shown().first().caption, applicationTitle());
    QCOMPARE(rig.logic.view().ownMmsi, QString("001234567"));
    QCOMPARE(rig.logic.view().ships[7], QString("000000007"));
    QCOMPARE(rig.logic.view().progress, 100);
    QVERIFY(!rig.logic.scanProc().Saving);
    QCOMPARE(rig.prompts.pauses(), QList<int>(9, 300));
}

void TestScanEngine::abandonAfterThirdSend_data() {
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<bool>("saving");
    QTest::addColumn<qint64>("endsAt");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("writes");
    const QString noInfo = "No information! Please check COM-Port.";
    const QString fail = "FAIL: Programming failed!";
    QTest::newRow("load, port closed") << false << false << qint64(3100) << QStringList{noInfo} << 0;
    QTest::newRow("load, silent beacon") << true << false << qint64(3100) << QStringList{noInfo} << 3;
    QTest::newRow("save, silent beacon") << true << true << qint64(4000) << QStringList{noInfo, fail} << 6;
    QTest::newRow("save, port closed") << false << true << qint64(4000) << QStringList{noInfo, fail} << 0;
}

void TestScanEngine::abandonAfterThirdSend() {
    QFETCH(bool, portOpen);
    QFETCH(bool, saving);
    QFETCH(qint64, endsAt);
    QFETCH(QStringList, messages);
    QFETCH(int, writes);
    Rig rig(portOpen);
    rig.beacon.silent = true;
    if (saving) {
        rig.logic.setOwnMmsiText("211234567");
        rig.logic.Button_SaveClick();
    } else {
        rig.logic.Button_ConnectClick();
    }
    rig.clock.advanceTo(endsAt - 1);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advanceTo(endsAt);
    QCOMPARE(rig.prompts.texts(), messages);
    QCOMPARE(rig.port.writes().size(), writes);
    QVERIFY(rig.logic.lastJobAbandoned());
    QVERIFY(!rig.logic.scanProc().Success);
    QCOMPARE(rig.logic.view().progress, 0);
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.timer.interval(), 1000);
}

void TestScanEngine::resendAfterLostReply() {
    Rig rig;
    rig.beacon.dropReplies[QStringLiteral("PZEO,GET,NSHID,3")] = 2;
    rig.logic.Button_ConnectClick();
    rig.runToIdle();
    // The third send was answered: the job goes on and ends cleanly without a message.
    QCOMPARE(rig.sent().last().second, get(7));
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(!rig.logic.lastJobAbandoned());
    // Each resend is one reply timeout after the previous send.
    QList<qint64> times;
    for (const auto &s : rig.sent())
        if (s.second == get(3))
            times.append(s.first);
    QCOMPARE(times.size(), 3);
    QCOMPARE(times.at(1) - times.at(0), qint64(1000));
    QCOMPARE(times.at(2) - times.at(1), qint64(1000));

    // Abandoned after the third unanswered send: the rows after it stay empty, and a Load shows no message.
    Rig lost;
    lost.beacon.dropReplies[QStringLiteral("PZEO,GET,NSHID,3")] = 3;
    lost.logic.Button_ConnectClick();
    lost.runToIdle();
    QVERIFY(lost.logic.lastJobAbandoned());
    QVERIFY(lost.prompts.shown().isEmpty());
    QCOMPARE(lost.logic.view().ships[2], QString("211000003"));
    QCOMPARE(lost.logic.view().ships[7], QString());
    QCOMPARE(lost.sent().last().second, get(3));
}

void TestScanEngine::saveValidation_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("slotsStored");
    QTest::newRow("empty own") << "" << QStringList{} << "MMSI is not a number !" << 0;
    QTest::newRow("own too large") << "1000000000" << QStringList{} << "MMSI is not in range [0..999999999] !" << 0;
    QTest::newRow("own beyond 32 bits") << "2147483648" << QStringList{} << "MMSI is not a number !" << 0;
    QTest::newRow("own negative") << "-1" << QStringList{} << "MMSI is not in range [0..999999999] !" << 0;
    QTest::newRow("own letters") << "21123456X" << QStringList{} << "MMSI is not a number !" << 0;
    QTest::newRow("row 3 letters") << "211234567" << QStringList{"1", "2", "3", "abc"} << "MMSI is not a number !" << 3;
    QTest::newRow("row 0 too large") << "211234567" << QStringList{"1000000000"}
                                     << "MMSI is not in range [0..999999999] !" << 0;
}

void TestScanEngine::saveValidation() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(QString, error);
    QFETCH(int, slotsStored);
    Rig rig;
    rig.logic.setOwnMmsiText(own);
    rig.setShips(ships);
    rig.logic.Button_SaveClick();
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Error);
    QCOMPARE(rig.prompts.shown().first().caption, QString("Error"));
    QCOMPARE(rig.prompts.shown().first().text, error);
    QVERIFY(!rig.timer.enabled());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    for (int i = 0; i < slotsStored; ++i)
        QCOMPARE(rig.logic.orvane().ships[static_cast<std::size_t>(i)], nmea::padMmsi(ships.at(i)));
    QCOMPARE(rig.logic.orvane().ships[static_cast<std::size_t>(slotsStored)], QString());
}

void TestScanEngine::readBackMismatchFailsSave_data() {
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("stored");
    QTest::newRow("own MMSI stored without leading zeros") << "001234567"
                                                           << "1234567";
    QTest::newRow("slot stored differently") << "211000010"
                                             << "211000011";
}

void TestScanEngine::readBackMismatchFailsSave() {
    QFETCH(QString, written);
    QFETCH(QString, stored);
    Rig rig;
    rig.beacon.storeInstead[written] = stored;
    rig.logic.setOwnMmsiText("1234567");
    rig.setShips({"211000010"});
    rig.logic.Button_SaveClick();
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), QStringList{"FAIL: Programming failed!"});
    // What the beacon reported stays visible.
    const MainView &v = rig.logic.view();
    QVERIFY(v.ownMmsi == stored || v.ships[0] == stored);
    QCOMPARE(rig.port.writes().size(), 18);
}

void TestScanEngine::replyForOtherPendingItem() {
    Rig rig;
    rig.beacon.silent = true;
    rig.logic.Button_ConnectClick();
    rig.clock.advanceTo(100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    rig.clock.advanceTo(150);
    rig.clock.advanceTo(160);
    rig.clock.advanceTo(210);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(150), get(0)));
    // Row 4 arrives while row 0 is being asked for: it shows at once and is never asked for in this job.
    rig.clock.advanceTo(300);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,4,211000044"));
    QCOMPARE(rig.logic.view().ships[4], QString("211000044"));
    QCOMPARE(rig.timer.interval(), 50);
    rig.clock.advanceTo(350);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(350), get(0)));
    QCOMPARE(rig.logic.scanProc().Trials, 2);
    rig.beacon.silent = false;
    rig.clock.advanceTo(1350);
    rig.runToIdle();
    for (const auto &s : rig.sent())
        QVERIFY(s.second != get(4));
    QCOMPARE(rig.logic.view().ships[4], QString("211000044"));
}

void TestScanEngine::replyWhileIdle() {
    Rig rig;
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,2,211000002"));
    QCOMPARE(rig.logic.view().ships[2], QString("211000002"));
    rig.clock.advance(49);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advance(1);
    QCOMPARE(rig.prompts.texts(), QStringList{"No information! Please check COM-Port."});

    // After a finished job the same reply only repeats the first check of the report.
    Rig loaded;
    loaded.logic.Button_ConnectClick();
    loaded.runToIdle();
    const int reports = loaded.finishedReports;
    loaded.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211999999"));
    loaded.clock.advance(50);
    QCOMPARE(loaded.finishedReports, reports + 1);
    QVERIFY(loaded.prompts.shown().isEmpty());
    QCOMPARE(loaded.logic.view().ownMmsi, QString("211999999"));
}

void TestScanEngine::repliesThatChangeNothing_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("rearmed");
    QTest::newRow("noise") << QByteArray("#!garbage\x01\x02\r\n") << false;
    QTest::newRow("wrong checksum") << QByteArray("$PZEO,GET,NSHID,0,999999999*00\r\n") << false;
    QTest::newRow("lower-case checksum") << (nmea::addChecksum("PZEO,GET,MMSI,211000099").toLower().toLatin1() + "\r\n")
                                         << false;
    QTest::newRow("another kind") << (nmea::addChecksum("GPRMC,1,2,3").toLatin1() + "\r\n") << false;
    QTest::newRow("mmsi reply without value") << QByteArray("$PZEO,GET,MMSI*4C\r\n") << false;
    QTest::newRow("slot 9") << (nmea::addChecksum("PZEO,GET,NSHID,9,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("slot -2") << (nmea::addChecksum("PZEO,GET,NSHID,-2,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("slot not a number") << (nmea::addChecksum("PZEO,GET,NSHID,x,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("empty line") << QByteArray("\r\n\r\n") << false;
}

void TestScanEngine::repliesThatChangeNothing() {
    QFETCH(QByteArray, line);
    QFETCH(bool, rearmed);
    Rig rig;
    rig.beacon.silent = true;
    rig.logic.Button_ConnectClick();
    rig.clock.advanceTo(300); // GET MMSI went out at 100; the reply timeout runs until 1100
    const ScanState before = rig.logic.scanProc();
    const int logLines = rig.logic.view().log.size();
    rig.port.inject(line);
    const MainView &v = rig.logic.view();
    QCOMPARE(v.ownMmsi, QString());
    for (const QString &cell : v.ships)
        QCOMPARE(cell, QString());
    QCOMPARE(rig.logic.scanProc().Job, before.Job);
    QVERIFY(v.log.size() > logLines || line.startsWith("\r\n"));
    QCOMPARE(rig.timer.deadline(), rearmed ? qint64(350) : qint64(1100));
    QVERIFY(rig.prompts.shown().isEmpty());
}

void TestScanEngine::firmwareVersionField() {
    Rig rig;
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567,V3.0"));
    QCOMPARE(rig.logic.swVersion(), QString("V3.0"));
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.logic.swVersion(), QString());
}

void TestScanEngine::loadDuringSaveReplacesIt() {
    Rig rig;
    rig.logic.setOwnMmsiText("211234567");
    rig.logic.Button_SaveClick();
    rig.clock.advanceTo(700);
    rig.logic.Button_ConnectClick();
    rig.runToIdle();
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(!rig.logic.scanProc().Saving);
    QCOMPARE(rig.sent().last().second, get(7));
}

void TestScanEngine::dkJobRewritesWritesAndHandsOff() {
    Rig rig;
    rig.logic.Button_DK_UpdateClick();
    QVERIFY(rig.logic.dkUpdate());
    rig.clock.advanceTo(100);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(100), kGetMmsi));
    QCOMPARE(rig.logic.view().progress, 20);
    rig.clock.advanceTo(110);
    QCOMPARE(rig.logic.view().ownMmsi, QString("972234567"));
    QCOMPARE(rig.logic.orvane().own.text, QString("972234567"));
    rig.clock.advanceTo(160); // the tick sends the SET, pauses 300 ms, then sends the GET
    QCOMPARE(rig.sent().size(), 3);
    QCOMPARE(rig.sent().at(1), qMakePair(qint64(160), nmea::addChecksum("PZEO,SET,MMSI,972234567")));
    QCOMPARE(rig.sent().at(2), qMakePair(qint64(460), kGetMmsi));
    QCOMPARE(rig.logic.view().progress, 30);
    rig.runToIdle();

    QCOMPARE(rig.handOffs.size(), 1);
    QVERIFY(rig.handOffs.first().DK_Update);
    QCOMPARE(rig.handOffs.first().COM_Nr, QString("/dev/ttyUSB0"));
    QCOMPARE(rig.handOffs.first().SWver, QString("2.1.7"));
    QVERIFY(!rig.portOpenAtHandOff);
    QCOMPARE(rig.viewOwnAtHandOff, QString("972234567")); // kept during a DK hand-off
    const QStringList log = rig.logic.view().log;
    QCOMPARE(log.mid(log.size() - 3),
             (QStringList{"Programming successful.", "Start Bootload.", "Bootload finished."}));
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.logic.view().progress, 100);
    QVERIFY(!rig.logic.dkUpdate());
    QVERIFY(rig.logic.view().dkEnabled);
    QCOMPARE(rig.logic.view().portButtonCaption, QString("Open COM"));
    QVERIFY(!rig.logic.view().loadEnabled);
}

void TestScanEngine::dkShortMmsiBecomes972() {
    Rig rig;
    rig.beacon.own = QStringLiteral("12");
    rig.logic.Button_DK_UpdateClick();
    rig.clock.advanceTo(110);
    QCOMPARE(rig.logic.view().ownMmsi, QString("972"));
    rig.runToIdle();
    QVERIFY(rig.beacon.received.contains(nmea::addChecksum("PZEO,SET,MMSI,972")));
    QCOMPARE(rig.handOffs.size(), 1);
}

void TestScanEngine::dkTwoMmsiRepliesInARow() {
    // The second reply arrives before the SET: it is taken as the read-back and fails it.
    Rig rig;
    rig.beacon.silent = true;
    rig.logic.Button_DK_UpdateClick();
    rig.clock.advanceTo(100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.prompts.texts(), QStringList{"MMSI-Programming failed!"});
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), (QStringList{"MMSI-Programming failed!", "FAIL: Programming failed!"}));
    QCOMPARE(rig.port.writes().size(), 1); // the SET never went out
    QVERIFY(rig.handOffs.isEmpty());
}

void TestScanEngine::failedDkJobDoesNotLeakIntoLaterJobs_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("read-back mismatch") << "mismatch";
    QTest::newRow("no answer") << "silent";
}

void TestScanEngine::failedDkJobDoesNotLeakIntoLaterJobs() {
    QFETCH(QString, failure);
    Rig rig;
    if (failure == QLatin1String("mismatch"))
        rig.beacon.storeInstead[QStringLiteral("972234567")] = QStringLiteral("211234567");
    else
        rig.beacon.silent = true;
    rig.logic.Button_DK_UpdateClick();
    rig.runToIdle();
    QVERIFY(rig.handOffs.isEmpty());
    QVERIFY(!rig.logic.dkUpdate());

    // A later successful Save reports plainly; it does not start a firmware update.
    rig.beacon.silent = false;
    rig.beacon.storeInstead.clear();
    rig.prompts.clear();
    rig.logic.setOwnMmsiText("211234567");
    rig.logic.Button_SaveClick();
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QVERIFY(rig.handOffs.isEmpty());
    rig.logic.MenuItem_UpdateClick();
    QCOMPARE(rig.handOffs.size(), 1);
    QVERIFY(!rig.handOffs.first().DK_Update);
}

void TestScanEngine::handOffFromMenu() {
    Rig rig;
    rig.logic.Button_ConnectClick();
    rig.runToIdle();
    QVERIFY(!rig.logic.view().dkEnabled);
    rig.logic.MenuItem_UpdateClick();
    QCOMPARE(rig.handOffs.size(), 1);
    const BootLHandOff h = rig.handOffs.first();
    QVERIFY(!h.DK_Update);
    QVERIFY(!h.Admin);
    QCOMPARE(h.SWver, QString("2.1.7"));
    QVERIFY(!rig.portOpenAtHandOff);
    QCOMPARE(rig.viewOwnAtHandOff, QString()); // emptied: no DK job
    QVERIFY(rig.logic.view().dkEnabled);
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.logic.view().updateMenuVisible);
}

void TestScanEngine::connectionStates() {
    Rig rig(false);
    QCOMPARE(rig.logic.view().portButtonCaption, QString("Open COM"));
    QVERIFY(!rig.logic.view().loadEnabled);
    rig.logic.SpeedButton_COM_PortClick();
    const MainView &v = rig.logic.view();
    QCOMPARE(v.portButtonCaption, QString("Close COM"));
    QCOMPARE(v.panelCaption, QString("connected"));
    QVERIFY(v.panelLime && v.loadEnabled && v.saveEnabled && v.updateMenuVisible);
    rig.logic.Button_ConnectClick();
    rig.runToIdle();
    QVERIFY(!v.ownMmsi.isEmpty());
    rig.logic.SpeedButton_COM_PortClick();
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QCOMPARE(v.panelCaption, QString("disconnected"));
    QVERIFY(!v.panelLime && !v.loadEnabled && !v.saveEnabled && !v.updateMenuVisible);
    QCOMPARE(v.ownMmsi, QString());
    for (const QString &cell : v.ships)
        QCOMPARE(cell, QString());

    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.logic.SpeedButton_COM_PortClick();
    QCOMPARE(rig.prompts.texts(), QStringList{"Cannot open COM-Port!"});
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QVERIFY(!v.loadEnabled);
}

void TestScanEngine::deviceLossClosesAndTellsOnce() {
    Rig rig;
    rig.logic.Button_ConnectClick();
    rig.clock.advanceTo(170);
    rig.port.loseDevice();
    rig.port.loseDevice();
    QCOMPARE(rig.prompts.shown().size(), 1);
    QVERIFY(rig.prompts.texts().first().contains("COM-Port"));
    const MainView &v = rig.logic.view();
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QVERIFY(!v.loadEnabled);
    // The job runs on without sending and ends at its limit.
    rig.runToIdle();
    QVERIFY(rig.logic.lastJobAbandoned());
}

void TestScanEngine::serviceUnlock() {
    Rig rig;
    int asked = 0;
    QString entry = QStringLiteral("secret12");
    MainLogic::Hooks hooks;
    hooks.askPassword = [&] {
        ++asked;
        return entry;
    };
    hooks.checkPassword = [](const QString &e) { return e == QLatin1String("Secret12"); };
    rig.logic.setHooks(hooks);
    rig.logic.Edit_OwnMMSIClick();
    QCOMPARE(asked, 1);
    QVERIFY(!rig.logic.admin());
    QVERIFY(!rig.logic.view().logVisible);
    QVERIFY(rig.logic.view().ownMmsiReadOnly);
    entry = QStringLiteral("Secret12");
    rig.logic.Edit_OwnMMSIClick();
    const MainView &v = rig.logic.view();
    QVERIFY(rig.logic.admin());
    QVERIFY(v.logVisible && v.clearVisible && v.dkVisible && !v.ownMmsiReadOnly && v.fileMenuVisible);
    QVERIFY(!v.dkEnabled);
    rig.logic.Edit_OwnMMSIClick();
    QCOMPARE(asked, 2);
    rig.logic.Button_ClearClick();
    QVERIFY(rig.logic.view().log.isEmpty());
}

void TestScanEngine::sendsNothingWhileClosed() {
    Rig rig(false);
    rig.logic.Button_DK_UpdateClick();
    rig.runToIdle();
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.prompts.texts(), QStringList{"No information! Please check COM-Port."});
    QCOMPARE(rig.clock.now(), qint64(3100));
    QCOMPARE(rig.logic.view().log, QStringList{"Memo1"});
}

QTEST_APPLESS_MAIN(TestScanEngine)
#include "tst_scan_engine.moc"
