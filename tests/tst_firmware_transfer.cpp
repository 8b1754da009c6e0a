#include "bootloader/bootloader_texts.h"
#include "bootloader_rig.h"

#include <QTest>

namespace {

const QByteArray kReset = "$PZEO,SET,RESET*17\r\n";
const QByteArray kBootload = "$PZEO,BOO,ZEbootload*4D\r\n";

} // namespace

class TestBootLTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalTransfer();
    void lastBlockNotConfirmed_data();
    void lastBlockNotConfirmed();
    void repeatOfTheLastBlockWaitsAgain();
    void nextAfterTheLastBlockIsNotAConfirmation();
    void confirmationWhileItsBoxIsOpen();
    void replies_data();
    void replies();
    void errorCancels();
    void secondInitializedBeforeTheFirstPiece();
    void repeatAfterFirstPieceResendsItBehindDataNext();
    void repeatedBlockAdvancesProgressAgain();
    void pendingTickRunsBeforeTheLineIsTested();
    void startDuringTransferRestarts();
    void ticksWithPortClosedDoNothing_data();
    void ticksWithPortClosedDoNothing();
    void deviceLostMidTransfer();
    void closingTheWindowEndsTheTransfer();
    void startRefused_data();
    void startRefused();
    void formShow();
    void formShowCannotOpenPort();
    void dkUpdateStartsAtOnce();

private:
    // Starts a transfer at the current time and answers every frame with "Next" until the last block has gone out;
    // returns the time that frame was handed over.
    static qint64 runToLastBlock(BootLRig &rig);
    QString fileWith(qsizetype payloadSize, const QString &name = QStringLiteral("fw.zeo"));

    QTemporaryDir m_dir;
};

QString TestBootLTransfer::fileWith(qsizetype payloadSize, const QString &name) {
    return writeFile(m_dir, name, kStandardHeader + makePayload(payloadSize));
}

qint64 TestBootLTransfer::runToLastBlock(BootLRig &rig) {
    const qint64 start = rig.clock.now();
    rig.logic.BitBtn_SendClick();
    rig.clock.advanceTo(start + 2050);
    rig.beacon(kInitialized);
    for (int frames = 0; frames < 100; ++frames) {
        rig.clock.advance(50);
        if (rig.log().last() == QStringLiteral("Transmission finished"))
            return rig.port.writes().last().at;
        rig.clock.advance(50);
        rig.beacon(kNext);
    }
    return -1;
}

void TestBootLTransfer::normalTransfer() {
    BootLRig rig;
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("normal.zeo"), kStandardHeader + payload));
    rig.logic.BitBtn_SendClick();
    QCOMPARE(rig.step(), 1);
    QCOMPARE(rig.logic.view().progressMaximum, int((kStandardHeader.size() + payload.size()) / 256));

    rig.clock.advanceTo(1800);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, kReset}, {1800, kBootload}}));
    QCOMPARE(rig.timer.interval(), 100);
    QCOMPARE(rig.step(), 3);

    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), 4);
    rig.clock.advanceTo(2100);
    QList<int> positions;
    for (int block = 0; block < 3; ++block) {
        rig.clock.advance(50);
        rig.beacon(kNext);
        rig.clock.advance(50);
        positions.append(rig.logic.view().progressPosition);
    }
    QCOMPARE(positions, (QList<int>{6, 12, 18}));
    QCOMPARE(transcript(rig.port), (Transcript{{1000, kReset},
                                               {1800, kBootload},
                                               {2100, "DataStart" + payload.mid(0, 32)},
                                               {2200, "DataNext" + payload.mid(32, 1552)},
                                               {2300, "DataNext" + payload.mid(32 + 1552, 1552)},
                                               {2400, "DataNext" + payload.mid(32 + 2 * 1552, 1552)}}));
    QCOMPARE(rig.step(), 6);

    // The port stays open for the beacon's confirmation.
    rig.clock.advanceTo(3500);
    QVERIFY(rig.port.isOpen());
    rig.beacon(kRestarting);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().text, QStringLiteral("Update successfully finished."));
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("Information"));
    QCOMPARE(rig.prompts.shown().first().icon, Prompts::Icon::Information);
    QCOMPARE(rig.step(), 9);
    QVERIFY(rig.outcomes.isEmpty());

    rig.clock.advanceTo(3600);
    QCOMPARE(rig.port.closeCount(), 1);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), 0);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.runState().BootLFile);
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::Confirmed}}));
    QCOMPARE(rig.port.writes().size(), 6);

    QCOMPARE(rig.log(), (QStringList{"Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                     "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                     "--> send IV and header", "$PZEO,BOO,Next*65", "--> send data block",
                                     "$PZEO,BOO,Next*65", "--> send data block", "$PZEO,BOO,Next*65",
                                     "--> send data block", "Transmission finished", "$PZEO,BOO,Restarting*75"}));

    const BootLProgress last = rig.progress.last();
    QCOMPARE(last.blocksSent, 3);
    QCOMPARE(last.bytesSent, payload.size());
    QCOMPARE(last.totalBytes, payload.size());
}

void TestBootLTransfer::lastBlockNotConfirmed_data() {
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<qint64>("warnedAfter");
    // The wait is the frame's time on the line (10 bits a byte) plus 10 s; ticks look at it every 100 ms.
    QTest::newRow("full last block, 1560 bytes take 813 ms") << qsizetype(32 + 2 * 1552) << 19200 << qint64(10900);
    QTest::newRow("100-byte last block, 108 bytes take 57 ms") << qsizetype(32 + 1552 + 100) << 19200 << qint64(10100);
    QTest::newRow("empty last block, the keyword alone") << qsizetype(32) << 19200 << qint64(10100);
    QTest::newRow("full last block at 9600 baud takes 1625 ms") << qsizetype(32 + 1552) << 9600 << qint64(11700);
}

void TestBootLTransfer::lastBlockNotConfirmed() {
    QFETCH(qsizetype, payloadSize);
    QFETCH(qint32, baud);
    QFETCH(qint64, warnedAfter);

    BootLRig rig;
    SerialSettings settings;
    settings.baudRate = baud;
    rig.port.setSettings(settings);
    rig.showWith(fileWith(payloadSize));
    const qint64 sentAt = runToLastBlock(rig);
    QVERIFY(sentAt > 0);
    QVERIFY(rig.port.isOpen());

    rig.clock.advanceTo(sentAt + warnedAfter - 100);
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.step(), 6);

    rig.clock.advanceTo(sentAt + warnedAfter);
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, BootLText::kNotConfirmed.toString());
    QCOMPARE(box.caption, QStringLiteral("Warning"));
    QCOMPARE(box.icon, Prompts::Icon::Warning);
    QCOMPARE(box.at, sentAt + warnedAfter);
    QCOMPARE(rig.step(), 9);
    QVERIFY(rig.port.isOpen());

    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), 0);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::NotConfirmed}}));
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestBootLTransfer::repeatOfTheLastBlockWaitsAgain() {
    BootLRig rig;
    rig.showWith(fileWith(32 + 1552 + 700));
    const qint64 sentAt = runToLastBlock(rig);
    const QByteArray lastFrame = rig.port.writes().last().bytes;
    QCOMPARE(lastFrame.size(), 8 + 700);

    rig.clock.advance(50);
    rig.beacon("$PZEO,BOO,Repeat*75");
    rig.clock.advance(50);
    QCOMPARE(rig.port.writes().last().at, sentAt + 100);
    QCOMPARE(rig.port.writes().last().bytes, lastFrame);
    QCOMPARE(rig.log().count(QStringLiteral("Transmission finished")), 2);

    // 708 bytes take 369 ms: the first wait would end at 10 369, the renewed one at 10 469.
    rig.clock.advanceTo(sentAt + 10400);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advanceTo(sentAt + 10500);
    QCOMPARE(rig.prompts.texts(), QStringList{BootLText::kNotConfirmed.toString()});
}

void TestBootLTransfer::nextAfterTheLastBlockIsNotAConfirmation() {
    BootLRig rig;
    rig.showWith(fileWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);
    const int frames = rig.port.writes().size();

    rig.clock.advanceTo(sentAt + 50);
    rig.beacon(kNext);
    QCOMPARE(rig.prompts.texts(), QStringList{BootLText::kNotConfirmed.toString()});
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("Warning"));
    QCOMPARE(rig.step(), 9);

    rig.clock.advance(50);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.port.writes().size(), frames);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::NotConfirmed}}));
}

void TestBootLTransfer::confirmationWhileItsBoxIsOpen() {
    BootLRig rig;
    rig.showWith(fileWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);

    // The user leaves the success box open past the end of the wait: ticks go on, but nothing more is shown.
    rig.clock.advanceTo(sentAt + 9950);
    rig.prompts.setWhileOpen([&rig](const RecordingPrompts::Shown &) { rig.clock.advance(5000); });
    rig.beacon(kRestarting);
    rig.prompts.setWhileOpen(nullptr);
    QCOMPARE(rig.prompts.texts(), QStringList{QStringLiteral("Update successfully finished.")});
    QCOMPARE(rig.step(), 9);
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::Confirmed}}));
}

void TestBootLTransfer::replies_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("box");

    const QString none;
    const QString corrupted = QStringLiteral("Data currupted - Cancel");
    QTest::newRow("next") << QByteArray("$PZEO,BOO,Next*65\r\n") << 7 << none;
    QTest::newRow("next, text behind the checksum") << QByteArray("$PZEO,BOO,Next*65xyz\r\n") << 7 << none;
    QTest::newRow("next, wrong checksum") << QByteArray("$PZEO,BOO,Next*66\r\n") << 6 << none;
    QTest::newRow("next, lower case") << QByteArray("$pzeo,boo,next*65\r\n") << 6 << none;
    QTest::newRow("next, one character short") << QByteArray("$PZEO,BOO,Next*6\n") << 6 << none;
    QTest::newRow("repeat") << QByteArray("$PZEO,BOO,Repeat*75\r\n") << 8 << none;
    QTest::newRow("repeat, anything behind") << QByteArray("$PZEO,BOO,Repeat,2\r\n") << 8 << none;
    QTest::newRow("repeat, exactly the literal") << QByteArray("$PZEO,BOO,Repeat\n") << 8 << none;
    QTest::newRow("repeat, one character short") << QByteArray("$PZEO,BOO,Repea\n") << 6 << none;
    QTest::newRow("error") << QByteArray("$PZEO,BOO,Error*1A\r\n") << 9 << corrupted;
    QTest::newRow("error, exactly the literal") << QByteArray("$PZEO,BOO,Error\n") << 9 << corrupted;
    QTest::newRow("error, any tail") << QByteArray("$PZEO,BOO,Error,block 7*00\r\n") << 9 << corrupted;
    QTest::newRow("error, one character short") << QByteArray("$PZEO,BOO,Erro\n") << 6 << none;
    QTest::newRow("initialized while waiting for next") << QByteArray("$PZEO,BOO,Initialized*0E\r\n") << 7 << none;
    QTest::newRow("initialized, one character short") << QByteArray("$PZEO,BOO,Initialized*0\n") << 6 << none;
    QTest::newRow("restarting") << QByteArray("$PZEO,BOO,Restarting*75\r\n") << 9
                                << QStringLiteral("Update successfully finished.");
    QTest::newRow("restarting, wrong checksum") << QByteArray("$PZEO,BOO,Restarting*76\r\n") << 6 << none;
    QTest::newRow("device information") << QByteArray("$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,"
                                                      "SNR:260001234*59\r\n")
                                        << 6 << none;
    QTest::newRow("noise") << QByteArray("\x01\x02\xFF junk\r\n") << 6 << none;
}

void TestBootLTransfer::replies() {
    QFETCH(QByteArray, received);
    QFETCH(int, step);
    QFETCH(QString, box);

    BootLRig rig;
    rig.showWith(fileWith(32 + 2 * 1552));
    rig.sendUntilFirstPiece();
    QCOMPARE(rig.step(), 6);
    const int logged = rig.log().size();

    rig.port.inject(received);
    QCOMPARE(rig.step(), step);
    QCOMPARE(rig.prompts.texts(), box.isEmpty() ? QStringList() : QStringList{box});
    // Every line is logged while an update may run, without its last character.
    QVERIFY(rig.log().size() > logged);
    QCOMPARE(rig.log().at(logged), QString::fromLatin1(received.left(received.indexOf('\n') - 1)));
}

void TestBootLTransfer::errorCancels() {
    BootLRig rig;
    rig.showWith(fileWith(32 + 2 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kError);
    QVERIFY(rig.log().contains(QStringLiteral("Data corrupted - Cancel.")));
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    rig.clock.advanceTo(2200);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), 0);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::BeaconError}}));
}

void TestBootLTransfer::secondInitializedBeforeTheFirstPiece() {
    BootLRig rig;
    rig.showWith(fileWith(64));
    rig.logic.BitBtn_SendClick();
    rig.clock.advanceTo(1850);
    rig.beacon(kInitialized);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), 5);
    rig.clock.advanceTo(5000);
    QCOMPARE(rig.port.writes().size(), 2);
    QCOMPARE(rig.step(), 5);
}

void TestBootLTransfer::repeatAfterFirstPieceResendsItBehindDataNext() {
    BootLRig rig;
    const QByteArray payload = makePayload(32 + 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("repeat.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    rig.beacon(kRepeat);
    rig.clock.advanceTo(2200);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.left(32));
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.step(), 6);
    QVERIFY(!rig.log().contains(QStringLiteral("Transmission finished")));

    rig.beacon(kNext);
    rig.clock.advanceTo(2300);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
    QVERIFY(rig.log().contains(QStringLiteral("Transmission finished")));
}

void TestBootLTransfer::repeatedBlockAdvancesProgressAgain() {
    BootLRig rig;
    const QByteArray payload = makePayload(32 + 5 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("progress.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QCOMPARE(rig.logic.view().progressPosition, 6);
    rig.beacon(kRepeat);
    rig.clock.advanceTo(2350);
    QCOMPARE(rig.logic.view().progressPosition, 12);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32, 1552));
    rig.beacon(kNext);
    rig.clock.advanceTo(2450);
    QCOMPARE(rig.logic.view().progressPosition, 18);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32 + 1552, 1552));
    QCOMPARE(rig.logic.progress().blocksSent, 3);
    QCOMPARE(rig.logic.progress().bytesSent, 32 + 2 * 1552);
}

void TestBootLTransfer::pendingTickRunsBeforeTheLineIsTested() {
    BootLRig rig;
    const QByteArray payload = makePayload(32 + 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("pending.zeo"), kStandardHeader + payload));
    rig.logic.BitBtn_SendClick();
    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    // The tick at 2100 is due but not yet handled when "Next" arrives: the handler lets it run first, so the first
    // piece goes out before the "Next" moves the step on.
    rig.clock.block(60);
    rig.beacon(kNext);
    QCOMPARE(rig.port.writes().last().bytes, "DataStart" + payload.left(32));
    QCOMPARE(rig.step(), 7);
    rig.clock.advance(100);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
}

void TestBootLTransfer::startDuringTransferRestarts() {
    BootLRig rig;
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("restart.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QCOMPARE(rig.logic.view().progressPosition, 6);
    rig.port.clearWrites();

    rig.logic.BitBtn_SendClick();
    QCOMPARE(rig.step(), 1);
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.log().last(), QStringLiteral("Sending Initstring."));
    rig.clock.advanceTo(4250 + 50);
    rig.beacon(kInitialized);
    rig.clock.advanceTo(4400);
    QCOMPARE(transcript(rig.port),
             (Transcript{{3250, kReset}, {4050, kBootload}, {4350, "DataStart" + payload.left(32)}}));
    QVERIFY(rig.outcomes.isEmpty());
}

void TestBootLTransfer::ticksWithPortClosedDoNothing_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("step");
    QTest::newRow("step 1, before the reset") << QByteArrayList{} << 1;
    QTest::newRow("step 4, before the first piece") << QByteArrayList{kInitialized} << 4;
    QTest::newRow("step 7, before a block") << QByteArrayList{kInitialized, kNext} << 7;
    QTest::newRow("step 9, before the reset") << QByteArrayList{kInitialized, kError} << 9;
}

void TestBootLTransfer::ticksWithPortClosedDoNothing() {
    QFETCH(QByteArrayList, replies);
    QFETCH(int, step);
    BootLRig rig;
    const QString path = fileWith(32 + 2 * 1552);
    rig.showWith(path);
    rig.logic.BitBtn_SendClick();
    if (!replies.isEmpty())
        rig.clock.advanceTo(1850);
    for (const QByteArray &reply : replies)
        rig.beacon(reply);
    QCOMPARE(rig.step(), step);
    rig.port.close();
    const int logged = rig.log().size();
    rig.clock.advance(5000);
    QCOMPARE(rig.step(), step);
    QCOMPARE(rig.log().size(), logged);
    // Nothing ran the reset either: the file is still held.
    QVERIFY(rig.logic.runState().BootLFile);
    QVERIFY(rig.timer.enabled());
}

void TestBootLTransfer::deviceLostMidTransfer() {
    BootLRig rig;
    const QString path = fileWith(32 + 3 * 1552);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);

    rig.port.loseDevice();
    QCOMPARE(rig.log().last(), QStringLiteral("Connection to the beacon lost."));
    QCOMPARE(rig.prompts.texts(), QStringList{QStringLiteral("Connection to the beacon lost.")});
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("ERROR"));
    QCOMPARE(rig.step(), 0);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.runState().BootLFile);
    QVERIFY(UpdateFile::scanHeader(path));
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::DeviceLost}}));
    rig.clock.advance(20000);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestBootLTransfer::closingTheWindowEndsTheTransfer() {
    BootLRig rig;
    rig.showWith(fileWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);

    rig.logic.FormClose();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), 0);
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.runState().BootLFile);
    QCOMPARE(rig.logic.bootL().Status, BL_DO_BOOTLOAD);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::Aborted}}));
}

enum class StartProblem { PortClosed, NoFileChosen, FileMissing, NoEndOfHeader, ShortPayload };

void TestBootLTransfer::startRefused_data() {
    QTest::addColumn<StartProblem>("problem");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("port closed") << StartProblem::PortClosed << "Please press \"Connect\" to COM-Port first."
                                 << "Close this window and then \"Connect\" to COM-Port first.";
    QTest::newRow("no file chosen") << StartProblem::NoFileChosen << "Please choose \"Update file\" first."
                                    << "Please choose \"Update file\" first.";
    QTest::newRow("file gone") << StartProblem::FileMissing << "Failed to open %1"
                               << "Please open update file!";
    QTest::newRow("no end of header") << StartProblem::NoEndOfHeader << BootLText::kNoEndOfHeader.toString()
                                      << BootLText::kNoEndOfHeader.toString();
    QTest::newRow("31 bytes of firmware")
        << StartProblem::ShortPayload << BootLText::kShortPayload.toString() << BootLText::kShortPayload.toString();
}

void TestBootLTransfer::startRefused() {
    QFETCH(StartProblem, problem);
    QFETCH(QString, logged);
    QFETCH(QString, dialog);

    BootLRig rig;
    QString path = fileWith(64, QStringLiteral("refused.zeo"));
    switch (problem) {
    case StartProblem::PortClosed:
        rig.logic.BitBtnOpenCryptClick(path);
        break;
    case StartProblem::NoFileChosen:
        rig.logic.FormShow();
        break;
    case StartProblem::FileMissing:
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        logged = logged.arg(path);
        break;
    case StartProblem::NoEndOfHeader:
        path = writeFile(m_dir, QStringLiteral("refused.zeo"), "SWver: 1\r\n\rfirmware\r\n");
        rig.showWith(path);
        break;
    case StartProblem::ShortPayload:
        path = writeFile(m_dir, QStringLiteral("refused.zeo"), kStandardHeader + makePayload(31));
        rig.showWith(path);
        break;
    }
    rig.prompts.clear();
    rig.logic.BitBtn_SendClick();
    QCOMPARE(rig.log().last(), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text, dialog);
    QCOMPARE(rig.step(), 0);
    QVERIFY(!rig.logic.runState().BootLFile);
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::NotStarted}}));
}

void TestBootLTransfer::formShow() {
    BootLRig rig;
    QCOMPARE(rig.timer.interval(), 1);
    QVERIFY(!rig.timer.enabled());

    rig.logic.setAdmin(true);
    rig.logic.setSWver(QStringLiteral("1.2.3"));
    rig.logic.FormShow();
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.port.portName(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(rig.port.settings(), SerialSettings{});
    QCOMPARE(rig.logic.view().Panel_SW_old, QStringLiteral("1.2.3"));
    QVERIFY(rig.logic.view().configTabVisible);
    QVERIFY(!rig.logic.view().closeRequested);
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(rig.log().isEmpty());

    rig.logic.FormClose();
    rig.logic.setAdmin(false);
    rig.logic.FormShow();
    QVERIFY(!rig.logic.view().configTabVisible);
}

void TestBootLTransfer::formShowCannotOpenPort() {
    BootLRig rig;
    rig.logic.setDK_Update(true);
    rig.logic.BitBtnOpenCryptClick(fileWith(64));
    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.logic.FormShow();
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("Could not open COM-Port for bootloader."));
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    QVERIFY(rig.logic.view().closeRequested);
    // No grid set-up and no automatic start.
    QVERIFY(rig.cell(3).isEmpty());
    QVERIFY(rig.log().isEmpty());
    QCOMPARE(rig.step(), 0);
    QCOMPARE(rig.outcomes, (QList<std::pair<BootLJob, BootLOutcome>>{{BootLJob::Update, BootLOutcome::NotStarted}}));
}

void TestBootLTransfer::dkUpdateStartsAtOnce() {
    BootLRig rig;
    // The file chosen at an earlier showing stays chosen.
    rig.showWith(fileWith(64));
    rig.logic.FormClose();
    rig.logic.setDK_Update(true);
    rig.logic.FormShow();
    QCOMPARE(rig.step(), 1);
    QCOMPARE(rig.log().last(), QStringLiteral("Sending Initstring."));
    rig.clock.advance(1000);
    QCOMPARE(rig.port.writes().last().bytes, kReset);
}

QTEST_GUILESS_MAIN(TestBootLTransfer)
#include "tst_firmware_transfer.moc"
