#include "firmware_rig.h"

#include <QTest>

namespace {

const QByteArray kDeviceLine = "$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*59";
// These 28 bytes follow from entries(): 03 for the revision, then serial number, model number and
// date as text, each closed by a zero byte, one more zero byte, and the CRC. The CRC 5842F514
// stands low byte first, as 14 F5 42 58.
const QByteArray kRecord = QByteArray::fromHex("03323630303031323334003437313100313530333236000014F54258");
// Repeats the bytes of kRecord as text, so the two constants change together.
const QString kConfString = QStringLiteral("-> Conf-String = 03323630303031323334003437313100313530333236000014F54258");

ProductionEntries entries() {
    return ProductionEntries{QStringLiteral("3"), QStringLiteral("260001234"), QStringLiteral("4711"),
                             QStringLiteral("150326")};
}

// Sets one of the four entries by its row in the Config grid.
ProductionEntries entriesWith(int row, const QString &text) {
    ProductionEntries e = entries();
    // The array sets the row order the tests rely on: 0 hardware revision, 1 serial number, 2
    // model number, 3 date. Any other row would write outside it.
    QString *fields[] = {&e.hwRevision, &e.serialNo, &e.modelNo, &e.prodDate};
    *fields[row] = text;
    return e;
}

using enum BootloaderStep;
using Results = QList<std::pair<FirmwareJob, FirmwareResult>>;

// Leaving this call out is how a test gets the refusal for a closed port.
void open(FirmwareRig &rig) {
    rig.session.open(QStringLiteral("/dev/ttyUSB0"));
}

} // namespace

class TestBootloaderConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writeConfig();
    void writeConfigWithPortClosed();
    void entriesRefused_data();
    void entriesRefused();
    void configJobsNeedServiceMode();
    void onlyInitializedCountsDuringAWrite();
    void readConfig();
    void readConfigShortLine();
    void htmlInADeviceLineStaysText();
    void readConfigWithPortClosed();
    void stopWhileWaitingForTheDeviceInformation();
    void linesAfterReadAndWriteAreNotLogged();
    void endedWhileRunning_data();
    void endedWhileRunning();
    void askBootloader_data();
    void askBootloader();
};

// Walks through a whole write: the reset at 1000, the bootload command 800 ms later, the record at
// the moment the bootloader reports ready, and the end on the clock shortly after.
void TestBootloaderConfig::writeConfig() {
    FirmwareRig rig;
    open(rig);
    rig.session.writeRecord(entries());
    QCOMPARE(rig.records.size(), 1);
    QCOMPARE(productionCrcText(rig.records.first().crc), QStringLiteral("5842F514"));
    QCOMPARE(rig.log, (QStringList{kConfString, "Sending Initstring."}));
    // The reply mode switches when the job starts, before a byte is sent, so lines from the beacon
    // are already judged by the rules of a write.
    QCOMPARE(rig.session.replyMode(), ReplyMode::ConfigWrite);
    QCOMPARE(rig.step(), ConfigSendReset);

    // At 2050, 250 ms after the bootload command, the session is waiting for the ready line.
    // Nothing further is sent until that line comes.
    rig.clock.advanceTo(2050);
    QCOMPARE(rig.step(), ConfigAwaitInitialized);
    // The record goes out as soon as the bootloader is ready.
    rig.beacon("$PZEO,BOO,Initialized*0E");
    QCOMPARE(rig.step(), ConfigFinish);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, "$PZEO,SET,RESET*17\r\n"},
                                               {1800, "$PZEO,BOO,ZEbootload*4D\r\n"},
                                               {2050, "ConfigStart" + kRecord}}));
    // 11 characters of "ConfigStart" plus the 28 bytes of the record make 39, with no line end
    // between or after them.
    QCOMPARE(rig.port.writes().last().bytes.size(), 39);
    QVERIFY(rig.notices.isEmpty());

    // The beacon sends nothing between 2050 and 2100: the write is finished by the timer, not by
    // an acknowledgement of the record.
    rig.clock.advanceTo(2100);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::RecordWritten});
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.session.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.step(), ConfigFinished);
    // Unlike an update, a record write leaves the port open.
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.results(), (Results{{FirmwareJob::WriteRecord, FirmwareResult::Confirmed}}));
    // The log shows the start word with a line end that is not sent, and leaves out the record
    // bytes, which it already gave in the first line.
    QCOMPARE(rig.log, (QStringList{kConfString, "Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                   "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                   "ConfigStart\r\n"}));
    QCOMPARE(productionRecordBytes(rig.session.lastRecord()), kRecord);
}

void TestBootloaderConfig::writeConfigWithPortClosed() {
    FirmwareRig rig;
    rig.session.writeRecord(entries());
    // The record is built (the window shows its CRC), then refused: the port is closed.
    QCOMPARE(rig.records.size(), 1);
    QCOMPARE(rig.log, QStringList{kConfString});
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::NotConnected});
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    // Update is the mode the session has before any job has run, so a refused job leaves it as it
    // was.
    QCOMPARE(rig.session.replyMode(), ReplyMode::Update);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::WriteRecord, FirmwareResult::NotStarted}}));
    QCOMPARE(rig.outcomes.first().refusal, Refusal::PortNotOpen);
}

// The record holds what was typed or nothing: an entry it cannot hold is named, and nothing is built, logged or sent.
// A hardware revision that is no integer is the conversion's own report, marked so that the window shows it as it
// shows any error.
void TestBootloaderConfig::entriesRefused_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("notAnInteger");
    const auto notAnInteger = [](const char *name, const QString &text) {
        QTest::newRow(name) << 0 << text << QStringLiteral("'%1' is not a valid integer value").arg(text) << true;
    };
    notAnInteger("hardware revision of letters", "abc");
    notAnInteger("empty hardware revision", "");
    notAnInteger("hardware revision with a trailing blank", "3 ");
    notAnInteger("hardware revision beyond 32 bits", "4294967296");
    const auto refused = [](const char *name, int row, const QString &text, const char *message) {
        QTest::newRow(name) << row << text << QString(message) << false;
    };
    refused("hardware revision 300", 0, "300", "Hardware-Revision must be from 0 to 255.");
    refused("hardware revision -1", 0, "-1", "Hardware-Revision must be from 0 to 255.");
    refused("serial number of 8", 1, "26000123", "Serial-Number needs 9 characters.");
    refused("serial number of 10", 1, "2600012345", "Serial-Number needs 9 characters.");
    refused("serial number beyond Latin-1", 1, QStringLiteral("26000123\u20AC"),
            "Serial-Number holds a character outside ISO 8859-1.");
    refused("empty model number", 2, "", "Model-Number needs 4 characters.");
    refused("model number of 5", 2, "47110", "Model-Number needs 4 characters.");
    refused("date of 5", 3, "15032", "Date of production needs 6 characters.");
    refused("date 31 April", 3, "310426", "Date of production 310426 does not exist.");
}

void TestBootloaderConfig::entriesRefused() {
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(bool, notAnInteger);
    FirmwareRig rig;
    open(rig);
    const ProductionRecord before = rig.session.lastRecord();
    rig.session.writeRecord(entriesWith(row, text));
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::InvalidRecordEntry});
    QCOMPARE(rig.notices.first().detail, message);
    QCOMPARE(rig.notices.first().notAnInteger, notAnInteger);
    QVERIFY(rig.log.isEmpty());
    QVERIFY(rig.records.isEmpty());
    QCOMPARE(rig.session.lastRecord(), before);
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.log.isEmpty());
    QCOMPARE(rig.outcomes, (QList<FirmwareOutcome>{{FirmwareJob::WriteRecord, FirmwareResult::NotStarted,
                                                    Refusal::InvalidRecordField, message}}));
}

// The port is open, so only the missing service mode can be the reason. This refusal raises no
// notice and writes no log line, so the outcome alone tells the caller about it.
void TestBootloaderConfig::configJobsNeedServiceMode() {
    FirmwareRig rig;
    rig.session.setServiceMode(false);
    open(rig);
    rig.session.writeRecord(entries());
    rig.session.readDeviceInfo();
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(rig.log.isEmpty());
    QVERIFY(rig.notices.isEmpty());
    QCOMPARE(rig.outcomes.size(), 2);
    QCOMPARE(rig.outcomes.at(0).job, FirmwareJob::WriteRecord);
    QCOMPARE(rig.outcomes.at(1).job, FirmwareJob::ReadDeviceInfo);
    for (const FirmwareOutcome &outcome : rig.outcomes) {
        QCOMPARE(outcome.result, FirmwareResult::NotStarted);
        QCOMPARE(outcome.refusal, Refusal::NotInServiceMode);
    }
}

// While a write waits for the bootloader, the answers that matter in an update do not move it on
// or raise a notice. The last line is the right word with checksum 0F in place of 0E, so it does
// not count either.
void TestBootloaderConfig::onlyInitializedCountsDuringAWrite() {
    FirmwareRig rig;
    open(rig);
    rig.session.writeRecord(entries());
    rig.clock.advanceTo(2050);
    for (const char *line : {"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                             "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"})
        rig.beacon(line);
    QCOMPARE(rig.step(), ConfigAwaitInitialized);
    QVERIFY(rig.notices.isEmpty());
    // The first four entries are the Conf-String, the init message and the two commands sent.
    // Lines that do not count are still logged during a write.
    QCOMPARE(rig.log.mid(4), (QStringList{"$PZEO,BOO,Next*65", "$PZEO,BOO,Error*1A", "$PZEO,BOO,Restarting*75",
                                          "$PZEO,BOO,Repeat*75", "$PZEO,BOO,Initialized*0F"}));
    // Waiting longer brings no repeat of the commands: the two writes are still the reset and the
    // bootload command.
    rig.clock.advance(3000);
    QCOMPARE(rig.port.writes().size(), 2);
}

void TestBootloaderConfig::readConfig() {
    FirmwareRig rig;
    open(rig);
    rig.session.readDeviceInfo();
    QCOMPARE(rig.session.replyMode(), ReplyMode::AwaitDeviceInfo);
    // A read sends its reset at 0, without the 1000 ms wait that a write begins with.
    QCOMPARE(transcript(rig.port), (Transcript{{0, "$PZEO,SET,RESET*17\r\n"}}));
    QCOMPARE(rig.log, QStringList{"-->$PZEO,SET,RESET*17\r\n"});

    // Until the device information comes, other lines are dropped without a log line.
    rig.clock.advance(150);
    rig.beacon("$PZEO,BOO,Initialized*0E");
    rig.beacon("$PZEO,GET,MMSI,211234567,2.1.7*00");
    // Differs from the awaited header by one letter, DEW for DEV, so it is dropped like the
    // others.
    rig.beacon("$PZEO,BOO,DEW,PN:4711*00");
    QCOMPARE(rig.log.size(), 1);
    QCOMPARE(rig.session.replyMode(), ReplyMode::AwaitDeviceInfo);

    rig.beacon(kDeviceLine);
    QCOMPARE(rig.log.last(), QString::fromLatin1(kDeviceLine));
    const DeviceInfo read{"PN:4711", "HW:03", "BL:1.04", "SW:2.1.7", "DATE:150326", "SNR:260001234"};
    QCOMPARE(rig.deviceInfos, QList<DeviceInfo>{read});
    QCOMPARE(rig.session.deviceInfo(), read);
    // The device information keeps the labels and the order of the line. This conversion strips
    // the labels and puts the values in the row order of the grid: revision, serial number, model
    // number, date.
    QCOMPARE(productionFieldsFromDevice(read), (std::array<QString, 4>{"03", "260001234", "4711", "150326"}));
    QVERIFY(rig.notices.isEmpty());
    QCOMPARE(rig.session.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::ReadDeviceInfo, FirmwareResult::Confirmed}}));
}

// Two fields instead of six end the job as unreadable. The line is logged, but no partial device
// information is stored or passed on, and the session does not wait for a better line.
void TestBootloaderConfig::readConfigShortLine() {
    FirmwareRig rig;
    open(rig);
    rig.session.readDeviceInfo();
    rig.beacon("$PZEO,BOO,DEV,PN:4711,HW:03*14");
    QCOMPARE(rig.log.last(), QStringLiteral("$PZEO,BOO,DEV,PN:4711,HW:03*14"));
    QVERIFY(rig.notices.isEmpty());
    QVERIFY(rig.deviceInfos.isEmpty());
    QCOMPARE(rig.session.deviceInfo(), DeviceInfo{});
    QCOMPARE(rig.session.replyMode(), ReplyMode::Ignore);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::ReadDeviceInfo, FirmwareResult::Unreadable}}));
}

// A beacon's reply is data: markup in it is kept as it came, in the fields and the log.
void TestBootloaderConfig::htmlInADeviceLineStaysText() {
    FirmwareRig rig;
    open(rig);
    rig.session.readDeviceInfo();
    rig.beacon("$PZEO,BOO,DEV,PN:<b>1,HW:<i>,BL:<img src=x>,SW:2.1.7,DATE:&amp;12,SNR:<a href=y>9*00");
    const DeviceInfo read{"PN:<b>1", "HW:<i>", "BL:<img src=x>", "SW:2.1.7", "DATE:&amp;12", "SNR:<a href=y>9"};
    QCOMPARE(rig.deviceInfos, QList<DeviceInfo>{read});
    // The values are cut to the width of their fields, 2, 9, 4 and 6 characters: "<i>" becomes
    // "<i", and "&amp;12" becomes "&amp;1".
    QCOMPARE(productionFieldsFromDevice(read), (std::array<QString, 4>{"<i", "<a href=y", "<b>1", "&amp;1"}));
    QCOMPARE(rig.log.last(),
             QStringLiteral("$PZEO,BOO,DEV,PN:<b>1,HW:<i>,BL:<img src=x>,SW:2.1.7,DATE:&amp;12,SNR:<a href=y>9*00"));
}

void TestBootloaderConfig::readConfigWithPortClosed() {
    FirmwareRig rig;
    rig.session.readDeviceInfo();
    QVERIFY(rig.port.writes().isEmpty());
    // Nothing is logged as sent that did not go out; the window is told why nothing happens.
    QVERIFY(rig.log.isEmpty());
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::NotConnected});
    QCOMPARE(rig.session.replyMode(), ReplyMode::Update);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::ReadDeviceInfo, FirmwareResult::NotStarted}}));
    QCOMPARE(rig.outcomes.first().refusal, Refusal::PortNotOpen);
}

void TestBootloaderConfig::linesAfterReadAndWriteAreNotLogged() {
    FirmwareRig rig;
    open(rig);
    rig.session.readDeviceInfo();
    rig.beacon(kDeviceLine);
    // Counted after the device line has been logged, so any growth from here on would come from
    // the lines that follow.
    const qsizetype logged = rig.log.size();
    for (const QByteArray &line :
         {QByteArray("$PZEO,BOO,Initialized*0E"), QByteArray("$PZEO,BOO,Error*1A"), kDeviceLine})
        rig.beacon(line);
    // The finished read leaves the reply mode at Ignore, so even an error line or a second device
    // line has no effect.
    QCOMPARE(rig.log.size(), logged);
    QCOMPARE(rig.deviceInfos.size(), 1);
    QVERIFY(rig.notices.isEmpty());
    QCOMPARE(rig.step(), Idle);
}

// The enum values travel through the table as int and are cast back where the results are
// compared.
void TestBootloaderConfig::endedWhileRunning_data() {
    QTest::addColumn<bool>("writing");
    QTest::addColumn<bool>("deviceLost");
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("outcome");
    QTest::newRow("device lost during a write")
        << true << true << int(FirmwareJob::WriteRecord) << int(FirmwareResult::DeviceLost);
    QTest::newRow("closed during a write")
        << true << false << int(FirmwareJob::WriteRecord) << int(FirmwareResult::Aborted);
    QTest::newRow("device lost while waiting for the device information")
        << false << true << int(FirmwareJob::ReadDeviceInfo) << int(FirmwareResult::DeviceLost);
    QTest::newRow("closed while waiting for the device information")
        << false << false << int(FirmwareJob::ReadDeviceInfo) << int(FirmwareResult::Aborted);
}

void TestBootloaderConfig::endedWhileRunning() {
    QFETCH(bool, writing);
    QFETCH(bool, deviceLost);
    QFETCH(int, job);
    QFETCH(int, outcome);
    FirmwareRig rig;
    open(rig);
    if (writing)
        rig.session.writeRecord(entries());
    else
        rig.session.readDeviceInfo();
    // For a write this is after both commands and before any ready line; for a read it is still
    // the wait for the device line. Both jobs are therefore cut off midway.
    rig.clock.advanceTo(1900);
    if (deviceLost)
        rig.port.loseDevice();
    else
        rig.session.close();
    QVERIFY(!rig.port.isOpen());
    QVERIFY(!rig.timer.enabled());
    // A job that is cut off falls back to Idle, while a completed write rests in ConfigFinished.
    QCOMPARE(rig.step(), Idle);
    // A lost device raises a notice, but closing the port is the caller's own act and raises none.
    QCOMPARE(rig.kinds(), deviceLost ? QList<NoticeKind>{NoticeKind::ConnectionLost} : QList<NoticeKind>());
    QCOMPARE(rig.results(), (Results{{FirmwareJob(job), FirmwareResult(outcome)}}));
    // Gives a leftover timer the chance to fire: the job must report its end once and no more.
    rig.clock.advance(5000);
    QCOMPARE(rig.outcomes.size(), 1);
}

void TestBootloaderConfig::stopWhileWaitingForTheDeviceInformation() {
    // The device information has no limit of its own: a silent beacon is left by stopping the job, and the port
    // stays open for the next request.
    FirmwareRig rig;
    open(rig);
    rig.session.readDeviceInfo();
    rig.clock.advance(3000);
    rig.session.stop(SessionStop::TimeLimit);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::ReadDeviceInfo, FirmwareResult::TimeLimit}}));
    QVERIFY(rig.port.isOpen());
    // Stopping also ends the wait for the line, so the device line that comes late is ignored and
    // cannot add a second outcome.
    QCOMPARE(rig.session.replyMode(), ReplyMode::Ignore);
    rig.beacon(kDeviceLine);
    QVERIFY(rig.deviceInfos.isEmpty());
    QCOMPARE(rig.outcomes.size(), 1);
}

void TestBootloaderConfig::askBootloader_data() {
    QTest::addColumn<QByteArrayList>("answers"); // what the beacon sends after the bootload command
    QTest::addColumn<int>("outcome");
    QTest::newRow("the bootloader answers") << QByteArrayList{kInitialized} << int(FirmwareResult::Confirmed);
    // Lines that are not the ready line neither end the job nor spoil it; the one behind them
    // still confirms it.
    QTest::newRow("other lines first") << QByteArrayList{kDeviceLine, "$GPRMC,1*00", kInitialized}
                                       << int(FirmwareResult::Confirmed);
    QTest::newRow("silent: the runner's limit ends it") << QByteArrayList{} << int(FirmwareResult::TimeLimit);
}

void TestBootloaderConfig::askBootloader() {
    // The start of an update, and nothing more: no frame reaches a bootloader that answers.
    QFETCH(QByteArrayList, answers);
    QFETCH(int, outcome);
    FirmwareRig rig;
    QList<qint64> allowances;
    // Subscribes before the job starts, because the first allowance is announced from inside
    // askBootloader(). The handler appends to allowances by reference, so that list is declared
    // first.
    const auto advances = rig.session.events().subscribe([&allowances](const FirmwareEvent &event) {
        if (const auto *advanced = std::get_if<firmware_event::Advanced>(&event))
            allowances.append(advanced->allowanceMs);
    });
    open(rig);
    rig.session.askBootloader();
    QCOMPARE(rig.session.runningJob(), std::optional<FirmwareJob>(FirmwareJob::AskBootloader));
    // The beacon's restart is allowed for before its answer.
    QCOMPARE(allowances, QList<qint64>{FirmwareSession::kResetDelay + FirmwareSession::kBootloadDelay});
    // The bootload command went out at 1800, so the answers arrive while the session is listening
    // for them.
    rig.clock.advanceTo(1900);
    for (const QByteArray &line : answers)
        rig.beacon(line);
    // The session has no limit of its own here, so with a silent beacon the test plays the runner
    // and stops the job.
    if (answers.isEmpty())
        rig.session.stop(SessionStop::TimeLimit);
    QCOMPARE(transcript(rig.port),
             (Transcript{{1000, "$PZEO,SET,RESET*17\r\n"}, {1800, "$PZEO,BOO,ZEbootload*4D\r\n"}}));
    QCOMPARE(rig.results(), (Results{{FirmwareJob::AskBootloader, FirmwareResult(outcome)}}));
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.step(), Idle);
    rig.clock.advance(5000);
    // Still only the reset and the bootload command: after the answer, or after the stop, nothing
    // more is sent to the beacon.
    QCOMPARE(rig.port.writes().size(), 2);
    QCOMPARE(rig.outcomes.size(), 1);
}

QTEST_GUILESS_MAIN(TestBootloaderConfig)
#include "tst_bootloader_config.moc"
