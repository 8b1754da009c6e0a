#include "bootloader_rig.h"

#include <QTest>

namespace {

const QByteArray kDeviceLine = "$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*59";
const QByteArray kRecord = QByteArray::fromHex("03323630303031323334003437313100313530333236000014F54258");
const QString kConfString = QStringLiteral("-> Conf-String = 03323630303031323334003437313100313530333236000014F54258");

void fillGrid(BootloaderRig &rig) {
    rig.logic.setConfigValue(0, QStringLiteral("3"));
    rig.logic.setConfigValue(1, QStringLiteral("260001234"));
    rig.logic.setConfigValue(2, QStringLiteral("4711"));
    rig.logic.setConfigValue(3, QStringLiteral("150326"));
}

using enum BootloaderStep;

} // namespace

class TestBootloaderConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void gridAtEveryShowing();
    void nowButton();
    void writeConfig();
    void writeConfigIgnoresRowFour();
    void writeConfigWithPortClosed();
    void hardwareRevisionNotAnInteger_data();
    void hardwareRevisionNotAnInteger();
    void entriesRefused_data();
    void entriesRefused();
    void configJobsNeedServiceMode();
    void onlyInitializedCountsDuringAWrite();
    void readConfig();
    void readConfigShortLine();
    void htmlInADeviceLineStaysText();
    void readConfigWithPortClosed();
    void linesAfterReadAndWriteAreNotLogged();
    void endedWhileRunning_data();
    void endedWhileRunning();
};

void TestBootloaderConfig::gridAtEveryShowing() {
    BootloaderRig rig;
    rig.clock.setToday(QDate(2017, 3, 5));
    rig.logic.onShown();
    QStringList labels;
    QStringList values;
    for (const auto &row : rig.logic.view().configGrid) {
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
    rig.logic.onClosed();
    rig.clock.setToday(QDate(2018, 1, 1));
    rig.logic.onShown();
    values.clear();
    for (const auto &row : rig.logic.view().configGrid)
        values.append(row[1]);
    QCOMPARE(values, (QStringList{"", "", "", "010118", "0", ""}));
}

void TestBootloaderConfig::nowButton() {
    BootloaderRig rig;
    rig.logic.onShown();
    rig.logic.setConfigValue(3, QStringLiteral("999999"));
    rig.clock.setToday(QDate(2018, 1, 1));
    rig.logic.fillToday();
    QCOMPARE(rig.cell(3), QStringLiteral("010118"));
}

void TestBootloaderConfig::writeConfig() {
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.writeProductionRecord();
    QCOMPARE(rig.cell(5), QStringLiteral("5842F514"));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Sending Initstring."}));
    QCOMPARE(rig.logic.replyMode(), ReplyMode::ConfigWrite);
    QCOMPARE(rig.step(), ConfigSendReset);

    rig.clock.advanceTo(2050);
    QCOMPARE(rig.step(), ConfigAwaitInitialized);
    // The record goes out as soon as the bootloader is ready.
    rig.beacon("$PZEO,BOO,Initialized*0E");
    QCOMPARE(rig.step(), ConfigFinish);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, "$PZEO,SET,RESET*17\r\n"},
                                               {1800, "$PZEO,BOO,ZEbootload*4D\r\n"},
                                               {2050, "ConfigStart" + kRecord}}));
    QCOMPARE(rig.port.writes().last().bytes.size(), 39);
    QVERIFY(rig.prompts.shown().isEmpty());

    rig.clock.advanceTo(2100);
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("Config successfully finished."));
    QCOMPARE(box.caption, QStringLiteral("Information"));
    QCOMPARE(box.icon, Prompts::Icon::Information);
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.logic.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.step(), ConfigFinished);
    // Unlike an update, a record write leaves the port open.
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::ConfigWrite, BootloaderOutcome::Confirmed}}));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                     "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                     "ConfigStart\r\n"}));
    QCOMPARE(productionRecordBytes(rig.logic.lastRecord()), kRecord);
}

void TestBootloaderConfig::writeConfigIgnoresRowFour() {
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.setConfigValue(4, QStringLiteral("77"));
    rig.logic.writeProductionRecord();
    QCOMPARE(productionRecordBytes(rig.logic.lastRecord()), kRecord);
    QCOMPARE(rig.log().first(), kConfString);
}

void TestBootloaderConfig::writeConfigWithPortClosed() {
    BootloaderRig rig;
    fillGrid(rig);
    rig.logic.writeProductionRecord();
    QCOMPARE(rig.cell(5), QStringLiteral("5842F514"));
    QCOMPARE(rig.log(), (QStringList{kConfString, "Please press \"Connect\" to COM-Port first."}));
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text,
             QStringLiteral("Close this window and then \"Connect\" to COM-Port first."));
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.logic.replyMode(), ReplyMode::Update);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::ConfigWrite, BootloaderOutcome::NotStarted}}));
    QCOMPARE(rig.reports.first().refusal, Refusal::PortCannotOpen);
}

void TestBootloaderConfig::hardwareRevisionNotAnInteger_data() {
    QTest::addColumn<QString>("row0");
    QTest::newRow("letters") << "abc";
    QTest::newRow("empty") << "";
    QTest::newRow("trailing blank") << "3 ";
    QTest::newRow("beyond 32 bits") << "4294967296";
}

void TestBootloaderConfig::hardwareRevisionNotAnInteger() {
    QFETCH(QString, row0);
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.setConfigValue(0, row0);
    rig.logic.writeProductionRecord();

    // The failed conversion reaches the user as the window system reports any error.
    const QString message = QStringLiteral("'%1' is not a valid integer value").arg(row0);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Unhandled);
    QCOMPARE(rig.prompts.shown().first().text, message);
    QVERIFY(rig.log().isEmpty());
    QVERIFY(rig.cell(5).isEmpty());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.reports, (QList<BootloaderReport>{{BootloaderJob::ConfigWrite, BootloaderOutcome::NotStarted,
                                                    Refusal::InvalidRecordField, message}}));
}

// The record holds what was typed or nothing: an entry it cannot hold is named, and nothing is built or sent.
void TestBootloaderConfig::entriesRefused_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("hardware revision 300") << 0 << "300"
                                           << "Hardware-Revision must be from 0 to 255.";
    QTest::newRow("hardware revision -1") << 0 << "-1"
                                          << "Hardware-Revision must be from 0 to 255.";
    QTest::newRow("serial number of 8") << 1 << "26000123"
                                        << "Serial-Number needs 9 characters.";
    QTest::newRow("serial number of 10") << 1 << "2600012345"
                                         << "Serial-Number needs 9 characters.";
    QTest::newRow("serial number beyond Latin-1")
        << 1 << QStringLiteral("26000123\u20AC") << "Serial-Number holds a character outside ISO 8859-1.";
    QTest::newRow("empty model number") << 2 << ""
                                        << "Model-Number needs 4 characters.";
    QTest::newRow("model number of 5") << 2 << "47110"
                                       << "Model-Number needs 4 characters.";
    QTest::newRow("date of 5") << 3 << "15032"
                               << "Date of production needs 6 characters.";
    QTest::newRow("date 31 April") << 3 << "310426"
                                   << "Date of production is not a day written DDMMYY.";
}

void TestBootloaderConfig::entriesRefused() {
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(QString, message);
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.setConfigValue(row, text);
    rig.logic.writeProductionRecord();
    QCOMPARE(rig.prompts.texts(), QStringList{message});
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.log(), QStringList{message});
    QVERIFY(rig.cell(5).isEmpty());
    QCOMPARE(rig.logic.lastRecord(), ProductionRecord{});
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.reports, (QList<BootloaderReport>{{BootloaderJob::ConfigWrite, BootloaderOutcome::NotStarted,
                                                    Refusal::InvalidRecordField, message}}));
}

void TestBootloaderConfig::configJobsNeedServiceMode() {
    BootloaderRig rig;
    rig.logic.apply(BootloaderRig::handOff(false, false));
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.writeProductionRecord();
    rig.logic.readDeviceInfo();
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.log().isEmpty());
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.reports.size(), 2);
    QCOMPARE(rig.reports.at(0).job, BootloaderJob::ConfigWrite);
    QCOMPARE(rig.reports.at(1).job, BootloaderJob::DeviceInfo);
    for (const BootloaderReport &report : rig.reports) {
        QCOMPARE(report.outcome, BootloaderOutcome::NotStarted);
        QCOMPARE(report.refusal, Refusal::NotInServiceMode);
    }
}

void TestBootloaderConfig::onlyInitializedCountsDuringAWrite() {
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    rig.logic.writeProductionRecord();
    rig.clock.advanceTo(2050);
    for (const char *line : {"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                             "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"})
        rig.beacon(line);
    QCOMPARE(rig.step(), ConfigAwaitInitialized);
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.log().mid(4), (QStringList{"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                                            "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"}));
    rig.clock.advance(3000);
    QCOMPARE(rig.port.writes().size(), 2);
}

void TestBootloaderConfig::readConfig() {
    BootloaderRig rig;
    rig.logic.onShown();
    rig.logic.setConfigValue(0, QStringLiteral("old"));
    rig.logic.readDeviceInfo();
    QCOMPARE(rig.logic.replyMode(), ReplyMode::AwaitDeviceInfo);
    QCOMPARE(transcript(rig.port), (Transcript{{0, "$PZEO,SET,RESET*17\r\n"}}));
    QCOMPARE(rig.log(), QStringList{"-->$PZEO,SET,RESET*17\r\n"});

    // Until the device information comes, other lines are dropped without a log line.
    rig.clock.advance(150);
    rig.beacon("$PZEO,BOO,Initialized*0E");
    rig.beacon("$PZEO,GET,MMSI,211234567,2.1.7*00");
    rig.beacon("$PZEO,BOO,DEW,PN:4711*00");
    QCOMPARE(rig.log().size(), 1);
    QCOMPARE(rig.logic.replyMode(), ReplyMode::AwaitDeviceInfo);

    rig.beacon(kDeviceLine);
    QCOMPARE(rig.log().last(), QString::fromLatin1(kDeviceLine));
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("PN:4711\r\nHW:03\r\nBL:1.04\r\nSW:2.1.7\r\nDATE:150326\r\nSNR:260001234"));
    QCOMPARE(box.caption, QStringLiteral("Device-Information"));
    QCOMPARE(box.icon, Prompts::Icon::None);
    QCOMPARE(rig.logic.deviceInfo(),
             (DeviceInfo{"PN:4711", "HW:03", "BL:1.04", "SW:2.1.7", "DATE:150326", "SNR:260001234"}));
    QCOMPARE(rig.cell(0), QStringLiteral("03"));
    QCOMPARE(rig.cell(1), QStringLiteral("260001234"));
    QCOMPARE(rig.cell(2), QStringLiteral("4711"));
    QCOMPARE(rig.cell(3), QStringLiteral("150326"));
    QCOMPARE(rig.logic.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::DeviceInfo, BootloaderOutcome::Confirmed}}));
}

void TestBootloaderConfig::readConfigShortLine() {
    BootloaderRig rig;
    rig.logic.onShown();
    rig.logic.readDeviceInfo();
    rig.beacon("$PZEO,BOO,DEV,PN:4711,HW:03*14");
    QCOMPARE(rig.log().last(), QStringLiteral("$PZEO,BOO,DEV,PN:4711,HW:03*14"));
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.logic.deviceInfo(), DeviceInfo{});
    QCOMPARE(rig.logic.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::DeviceInfo, BootloaderOutcome::Unreadable}}));
}

// A beacon's reply is data: markup in it is kept as typed in the box, the grid and the log.
void TestBootloaderConfig::htmlInADeviceLineStaysText() {
    BootloaderRig rig;
    rig.logic.onShown();
    rig.logic.readDeviceInfo();
    rig.beacon("$PZEO,BOO,DEV,PN:<b>1,HW:<i>,BL:<img src=x>,SW:2.1.7,DATE:&amp;12,SNR:<a href=y>9*00");
    QCOMPARE(rig.prompts.texts(),
             QStringList{"PN:<b>1\r\nHW:<i>\r\nBL:<img src=x>\r\nSW:2.1.7\r\nDATE:&amp;12\r\nSNR:<a href=y>9"});
    QCOMPARE(rig.cell(0), QStringLiteral("<i"));
    QCOMPARE(rig.cell(1), QStringLiteral("<a href=y"));
    QCOMPARE(rig.cell(2), QStringLiteral("<b>1"));
    QCOMPARE(rig.cell(3), QStringLiteral("&amp;1"));
    QCOMPARE(rig.log().last(),
             QStringLiteral("$PZEO,BOO,DEV,PN:<b>1,HW:<i>,BL:<img src=x>,SW:2.1.7,DATE:&amp;12,SNR:<a href=y>9*00"));
}

void TestBootloaderConfig::readConfigWithPortClosed() {
    BootloaderRig rig;
    rig.logic.readDeviceInfo();
    QVERIFY(rig.port.writes().isEmpty());
    // The sentence is logged all the same.
    QCOMPARE(rig.log(), QStringList{"-->$PZEO,SET,RESET*17\r\n"});
    QCOMPARE(rig.logic.replyMode(), ReplyMode::AwaitDeviceInfo);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::DeviceInfo, BootloaderOutcome::NotStarted}}));
}

void TestBootloaderConfig::linesAfterReadAndWriteAreNotLogged() {
    BootloaderRig rig;
    rig.logic.onShown();
    rig.logic.readDeviceInfo();
    rig.beacon(kDeviceLine);
    const int logged = rig.log().size();
    for (const QByteArray &line :
         {QByteArray("$PZEO,BOO,Initialized*0E"), QByteArray("$PZEO,BOO,Error*1A"), kDeviceLine})
        rig.beacon(line);
    QCOMPARE(rig.log().size(), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.step(), Idle);
}

void TestBootloaderConfig::endedWhileRunning_data() {
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("deviceLost");
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("outcome");
    QTest::newRow("device lost during a write")
        << true << true << int(BootloaderJob::ConfigWrite) << int(BootloaderOutcome::DeviceLost);
    QTest::newRow("window closed during a write")
        << true << false << int(BootloaderJob::ConfigWrite) << int(BootloaderOutcome::Aborted);
    QTest::newRow("device lost while waiting for the device information")
        << false << true << int(BootloaderJob::DeviceInfo) << int(BootloaderOutcome::DeviceLost);
    QTest::newRow("window closed while waiting for the device information")
        << false << false << int(BootloaderJob::DeviceInfo) << int(BootloaderOutcome::Aborted);
}

void TestBootloaderConfig::endedWhileRunning() {
    QFETCH(bool, writing);
    QFETCH(bool, deviceLost);
    QFETCH(int, job);
    QFETCH(int, outcome);
    BootloaderRig rig;
    rig.logic.onShown();
    fillGrid(rig);
    if (writing)
        rig.logic.writeProductionRecord();
    else
        rig.logic.readDeviceInfo();
    rig.clock.advanceTo(1900);
    if (deviceLost)
        rig.port.loseDevice();
    else
        rig.logic.onClosed();
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.prompts.texts(),
             deviceLost ? QStringList{QStringLiteral("Connection to the beacon lost.")} : QStringList());
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob(job), BootloaderOutcome(outcome)}}));
    rig.clock.advance(5000);
    QCOMPARE(rig.outcomes.size(), 1);
}

QTEST_GUILESS_MAIN(TestBootloaderConfig)
#include "tst_bootloader_config.moc"
