#include "bootloader/handler_error.h"
#include "bootloader_rig.h"
#include "platform/guarded_call.h"

#include <QTest>

namespace {

const QByteArray kDeviceLine = "$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*59";
const QByteArray kRecord = QByteArray::fromHex("03323630303031323334003437313100313530333236000014F54258");
const QString kConfString = QStringLiteral("-> Conf-String = 03323630303031323334003437313100313530333236000014F54258");

void fillGrid(BootLRig &rig) {
    rig.logic.setConfigValue(0, QStringLiteral("3"));
    rig.logic.setConfigValue(1, QStringLiteral("260001234"));
    rig.logic.setConfigValue(2, QStringLiteral("4711"));
    rig.logic.setConfigValue(3, QStringLiteral("150326"));
}

} // namespace

class TestBootLConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void gridAtEveryShowing();
    void nowButton();
    void writeConfig();
    void writeConfigIgnoresRowFour();
    void writeConfigWithPortClosed();
    void hardwareRevisionNotAnInteger_data();
    void hardwareRevisionNotAnInteger();
    void shortRowsRefused_data();
    void shortRowsRefused();
    void onlyInitializedCountsDuringAWrite();
    void readConfig();
    void readConfigShortLine();
    void readConfigWithPortClosed();
    void linesAfterReadAndWriteAreNotLogged();
    void endedWhileRunning_data();
    void endedWhileRunning();
};

void TestBootLConfig::gridAtEveryShowing() {
    BootLRig rig;
    rig.clock.setToday(QDate(2017, 3, 5));
    rig.logic.FormShow();
    QStringList labels;
    QStringList values;
    for (const auto &row : rig.logic.view().StringGrid_Config) {
        labels.append(row[0]);
        values.append(row[1]);
    }
    QCOMPARE(labels, (QStringList{"Hardware-Revision", "Serial-Number", "Model-Number", "Date of production",
                                  "CP (not available)", "CRC-32"}));
    QCOMPARE(values, (QStringList{"", "", "", "050317", "0", ""}));

    // What was typed or read before is gone at the next showing.
    fillGrid(rig);
    rig.logic.setConfigValue(4, QStringLiteral("9"));
    rig.logic.setConfigValue(5, QStringLiteral("DEADBEEF"));
    rig.logic.FormClose();
    rig.clock.setToday(QDate(2018, 1, 1));
    rig.logic.FormShow();
    values.clear();
    for (const auto &row : rig.logic.view().StringGrid_Config)
        values.append(row[1]);
    QCOMPARE(values, (QStringList{"", "", "", "010118", "0", ""}));
}

void TestBootLConfig::nowButton() {
    BootLRig rig;
    rig.logic.FormShow();
    rig.logic.setConfigValue(3, QStringLiteral("999999"));
    rig.clock.setToday(QDate(2018, 1, 1));
    rig.logic.Button_NowClick();
    QCOMPARE(rig.cell(3), QStringLiteral("010118"));
}

void TestBootLConfig::writeConfig() {
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    rig.logic.BitBtn_SendConfigClick();
    QCOMPARE(rig.cell(5), QStringLiteral("5842F514"));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Sending Initstring."}));
    QCOMPARE(rig.logic.bootL().Status, BL_DO_CONFIG);
    QCOMPARE(rig.step(), 50);

    rig.clock.advanceTo(2050);
    QCOMPARE(rig.step(), 52);
    rig.beacon("$PZEO,BOO,Initialized*0E");
    QCOMPARE(rig.step(), 53);
    rig.clock.advanceTo(2150);
    QCOMPARE(rig.step(), 54);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, "$PZEO,SET,RESET*17\r\n"},
                                               {1800, "$PZEO,BOO,ZEbootload*4D\r\n"},
                                               {2100, "ConfigStart" + kRecord}}));
    QCOMPARE(rig.port.writes().last().bytes.size(), 39);
    QVERIFY(rig.prompts.shown().isEmpty());

    rig.clock.advanceTo(2200);
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("Config successfully finished."));
    QCOMPARE(box.caption, QStringLiteral("Information"));
    QCOMPARE(box.icon, Prompts::Icon::Information);
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.logic.bootL().Status, BL_NONE);
    QCOMPARE(rig.step(), 54);
    // Unlike an update, a record write leaves the port open.
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.outcomes,
             (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::ConfigWrite, BootLOutcome::Confirmed}}));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                     "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                     "ConfigStart\r\n"}));
    QCOMPARE(productionRecordBytes(rig.logic.runState().BootLConfig), kRecord);
}

void TestBootLConfig::writeConfigIgnoresRowFour() {
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    rig.logic.setConfigValue(4, QStringLiteral("77"));
    rig.logic.BitBtn_SendConfigClick();
    QCOMPARE(productionRecordBytes(rig.logic.runState().BootLConfig), kRecord);
    QCOMPARE(rig.log().first(), kConfString);
}

void TestBootLConfig::writeConfigWithPortClosed() {
    BootLRig rig;
    fillGrid(rig);
    rig.logic.BitBtn_SendConfigClick();
    QCOMPARE(rig.cell(5), QStringLiteral("5842F514"));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Please press \"Connect\" to COM-Port first."}));
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text,
             QStringLiteral("Close this window and then \"Connect\" to COM-Port first."));
    QCOMPARE(rig.step(), 0);
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.logic.bootL().Status, BL_DO_BOOTLOAD);
    QCOMPARE(rig.outcomes,
             (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::ConfigWrite, BootLOutcome::NotStarted}}));
}

void TestBootLConfig::hardwareRevisionNotAnInteger_data() {
    QTest::addColumn<QString>("row0");
    QTest::newRow("letters") << "abc";
    QTest::newRow("empty") << "";
    QTest::newRow("trailing blank") << "3 ";
    QTest::newRow("beyond 32 bits") << "4294967296";
}

void TestBootLConfig::hardwareRevisionNotAnInteger() {
    QFETCH(QString, row0);
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    rig.logic.setConfigValue(0, row0);
    QVERIFY_THROWS_EXCEPTION(HandlerError, rig.logic.BitBtn_SendConfigClick());

    // Through the handler runner the error reaches the user like any error that escapes a handler.
    QVERIFY(!guardedCall(rig.prompts, [&rig] { rig.logic.BitBtn_SendConfigClick(); }));
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Unhandled);
    QCOMPARE(rig.prompts.shown().first().text, QStringLiteral("'%1' is not a valid integer value").arg(row0));
    QVERIFY(rig.log().isEmpty());
    QVERIFY(rig.cell(5).isEmpty());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.outcomes.isEmpty());
}

void TestBootLConfig::shortRowsRefused_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("serial number of 8") << 1 << "26000123"
                                        << "Serial-Number needs 9 characters.";
    QTest::newRow("empty model number") << 2 << ""
                                        << "Model-Number needs 4 characters.";
    QTest::newRow("date of 5") << 3 << "15032"
                               << "Date of production needs 6 characters.";
}

void TestBootLConfig::shortRowsRefused() {
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(QString, message);
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    rig.logic.setConfigValue(row, text);
    rig.logic.BitBtn_SendConfigClick();
    QCOMPARE(rig.prompts.texts(), QStringList{message});
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.log(), QStringList{message});
    QVERIFY(rig.cell(5).isEmpty());
    QCOMPARE(rig.logic.runState().BootLConfig, ProductionRecord{});
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.outcomes,
             (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::ConfigWrite, BootLOutcome::NotStarted}}));
}

void TestBootLConfig::onlyInitializedCountsDuringAWrite() {
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    rig.logic.BitBtn_SendConfigClick();
    rig.clock.advanceTo(2050);
    for (const char *line : {"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                             "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"})
        rig.beacon(line);
    QCOMPARE(rig.step(), 52);
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.log().mid(4), (QStringList{"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                                            "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"}));
    rig.clock.advance(3000);
    QCOMPARE(rig.port.writes().size(), 2);
}

void TestBootLConfig::readConfig() {
    BootLRig rig;
    rig.logic.FormShow();
    rig.logic.setConfigValue(0, QStringLiteral("old"));
    rig.logic.BitBtn_ReadConfClick();
    QCOMPARE(rig.logic.bootL().Status, BL_REQ_SYSTEM);
    QCOMPARE(transcript(rig.port), (Transcript{{0, "$PZEO,SET,RESET*17\r\n"}}));
    QCOMPARE(rig.log(), QStringList{"-->$PZEO,SET,RESET*17\r\n"});

    // Until the device information comes, other lines are dropped without a log line.
    rig.clock.advance(150);
    rig.beacon("$PZEO,BOO,Initialized*0E");
    rig.beacon("$PZEO,GET,MMSI,211234567,2.1.7*00");
    rig.beacon("$PZEO,BOO,DEW,PN:4711*00");
    QCOMPARE(rig.log().size(), 1);
    QCOMPARE(rig.logic.bootL().Status, BL_REQ_SYSTEM);

    rig.beacon(kDeviceLine);
    QCOMPARE(rig.log().last(), QString::fromLatin1(kDeviceLine));
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("PN:4711\r\nHW:03\r\nBL:1.04\r\nSW:2.1.7\r\nDATE:150326\r\nSNR:260001234"));
    QCOMPARE(box.caption, QStringLiteral("Device-Information"));
    QCOMPARE(box.icon, Prompts::Icon::None);
    QCOMPARE(rig.logic.Device(),
             (DeviceInfo{"PN:4711", "HW:03", "BL:1.04", "SW:2.1.7", "DATE:150326", "SNR:260001234"}));
    QCOMPARE(rig.cell(0), QStringLiteral("03"));
    QCOMPARE(rig.cell(1), QStringLiteral("260001234"));
    QCOMPARE(rig.cell(2), QStringLiteral("4711"));
    QCOMPARE(rig.cell(3), QStringLiteral("150326"));
    QCOMPARE(rig.logic.bootL().Status, BL_NONE);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::DeviceInfo, BootLOutcome::Confirmed}}));
}

void TestBootLConfig::readConfigShortLine() {
    BootLRig rig;
    rig.logic.FormShow();
    rig.logic.BitBtn_ReadConfClick();
    rig.beacon("$PZEO,BOO,DEV,PN:4711,HW:03*14");
    QCOMPARE(rig.log().last(), QStringLiteral("$PZEO,BOO,DEV,PN:4711,HW:03*14"));
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.logic.Device(), DeviceInfo{});
    QCOMPARE(rig.logic.bootL().Status, BL_NONE);
    QCOMPARE(rig.outcomes,
             (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::DeviceInfo, BootLOutcome::Unreadable}}));
}

void TestBootLConfig::readConfigWithPortClosed() {
    BootLRig rig;
    rig.logic.BitBtn_ReadConfClick();
    QVERIFY(rig.port.writes().isEmpty());
    // The sentence is logged all the same.
    QCOMPARE(rig.log(), QStringList{"-->$PZEO,SET,RESET*17\r\n"});
    QCOMPARE(rig.logic.bootL().Status, BL_REQ_SYSTEM);
    QCOMPARE(rig.outcomes,
             (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::DeviceInfo, BootLOutcome::NotStarted}}));
}

void TestBootLConfig::linesAfterReadAndWriteAreNotLogged() {
    BootLRig rig;
    rig.logic.FormShow();
    rig.logic.BitBtn_ReadConfClick();
    rig.beacon(kDeviceLine);
    const int logged = rig.log().size();
    for (const QByteArray &line :
         {QByteArray("$PZEO,BOO,Initialized*0E"), QByteArray("$PZEO,BOO,Error*1A"), kDeviceLine})
        rig.beacon(line);
    QCOMPARE(rig.log().size(), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.step(), 0);
}

void TestBootLConfig::endedWhileRunning_data() {
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("deviceLost");
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("outcome");
    QTest::newRow("device lost during a write")
        << true << true << int(BootLJob::ConfigWrite) << int(BootLOutcome::DeviceLost);
    QTest::newRow("window closed during a write")
        << true << false << int(BootLJob::ConfigWrite) << int(BootLOutcome::Aborted);
    QTest::newRow("device lost while waiting for the device information")
        << false << true << int(BootLJob::DeviceInfo) << int(BootLOutcome::DeviceLost);
    QTest::newRow("window closed while waiting for the device information")
        << false << false << int(BootLJob::DeviceInfo) << int(BootLOutcome::Aborted);
}

void TestBootLConfig::endedWhileRunning() {
    QFETCH(bool, writing);
    QFETCH(bool, deviceLost);
    QFETCH(int, job);
    QFETCH(int, outcome);
    BootLRig rig;
    rig.logic.FormShow();
    fillGrid(rig);
    if (writing)
        rig.logic.BitBtn_SendConfigClick();
    else
        rig.logic.BitBtn_ReadConfClick();
    rig.clock.advanceTo(1900);
    if (deviceLost)
        rig.port.loseDevice();
    else
        rig.logic.FormClose();
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.step(), 0);
    QCOMPARE(rig.prompts.texts(),
             deviceLost ? QStringList{QStringLiteral("Connection to the beacon lost.")} : QStringList());
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob(job), BootLOutcome(outcome)}}));
    rig.clock.advance(5000);
    QCOMPARE(rig.outcomes.size(), 1);
}

QTEST_GUILESS_MAIN(TestBootLConfig)
#include "tst_bootloader_config.moc"
