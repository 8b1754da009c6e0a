/*
 * Runs firmware transfers against a fake serial port on a simulated clock and checks the frames
 * sent with their times, the log, the notices and the final outcome. A test gives the rig an
 * image, starts the update, moves the clock and feeds in the beacon's replies. The session sends a
 * reset after 1000 ms and the bootload command at 1800 ms; "Initialized" then brings out the first
 * 32 payload bytes, and "Next" a block of up to 1552. An ending shows first as a notice and the
 * step EndTransfer; the following tick closes the port and reports the outcome. Losing the device,
 * closing or stopping skips that tick.
 */
#include "firmware_rig.h"
#include "session/job_runner.h"
#include "session/update_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Compared byte for byte with what is written to the port, line end included.
const QByteArray kReset = "$PZEO,SET,RESET*17\r\n";
const QByteArray kBootload = "$PZEO,BOO,ZEbootload*4D\r\n";
const QString kNotConfirmed =
    QStringLiteral("The beacon did not confirm the update. Please check the firmware version.");

using Results = QList<std::pair<FirmwareJob, FirmwareResult>>;

// Sizes are given as 32 plus blocks: 32 + 2 * 1552 makes a first piece and two full blocks, three
// frames in all.
QByteArray imageWith(qsizetype payloadSize) {
    return kStandardHeader + makePayload(payloadSize);
}

using Pacing = FirmwareSession::Pacing;
using enum BootloaderStep;

// The size and the hash cover the payload alone, without the header in front of it. The hash is in
// lower-case hex, as toHex writes it.
QString payloadLine(const QByteArray &payload) {
    return QStringLiteral("Firmware payload: %1 bytes, SHA-256 %2")
        .arg(payload.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()));
}

} // namespace

// Qt Test calls the private slots one by one; a slot ending in _data supplies the rows for the
// slot of the same name. The tests build their own rig, so neither clock nor session state passes
// from one to the next.
class TestFirmwareTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalTransfer_data();
    void normalTransfer();
    void lastBlockNotConfirmed_data();
    void lastBlockNotConfirmed();
    void repeatOfTheLastBlockWaitsAgain();
    void nextAfterTheLastBlockIsNotAConfirmation();
    void confirmationJustBeforeTheWaitEnds();
    void replies_data();
    void replies();
    void errorCancels();
    void repeatsInARow_data();
    void repeatsInARow();
    void secondInitializedBeforeTheFirstPiece_data();
    void secondInitializedBeforeTheFirstPiece();
    void repeatAfterFirstPieceResendsItBehindDataNext_data();
    void repeatAfterFirstPieceResendsItBehindDataNext();
    void repeatedBlockIsSentAgainButNotTaken();
    void frameDueOnTheTickGoesOutBeforeTheNextReply();
    void startDuringTransferRestarts();
    void fileChangedDuringTheTransfer_data();
    void fileChangedDuringTheTransfer();
    void burstIsBoundedPerDelivery();
    void ticksWithPortClosedDoNothing_data();
    void ticksWithPortClosedDoNothing();
    void deviceLostMidTransfer();
    void closingEndsTheTransfer();
    void stopEndsTheTransfer_data();
    void stopEndsTheTransfer();
    void startRefused_data();
    void startRefused();
    void opening();
    void runnerLimitFollowsTheTransfer_data();
    void runnerLimitFollowsTheTransfer();

private:
    // Starts a transfer at the current time and answers every frame with "Next" until the last block has gone out;
    // returns the time that frame was handed over.
    static qint64 runToLastBlock(FirmwareRig &rig);

    // Holds the update file of fileChangedDuringTheTransfer and is deleted together with the test
    // object.
    QTemporaryDir m_dir;
};

// The rig must already have its port open and an image set. Times are counted from the current
// clock, so the result can be compared with later times directly.
qint64 TestFirmwareTransfer::runToLastBlock(FirmwareRig &rig) {
    const qint64 start = rig.clock.now();
    rig.startUpdate();
    // The bootload command went out at start + 1800, so the session is now waiting for
    // "Initialized". The odd 50 ms puts the frames halfway between two ticks, which the expected
    // waits rely on.
    rig.clock.advanceTo(start + 2050);
    rig.beacon(kInitialized);
    for (int frames = 0; frames < 100; ++frames) {
        rig.clock.advance(50);
        // Looked at before the next reply is sent: one more "Next" after the last block would end
        // the transfer as not confirmed.
        if (rig.log.last() == QStringLiteral("Transmission finished"))
            return rig.port.writes().last().at;
        rig.clock.advance(50);
        rig.beacon(kNext);
    }
    // The loop is bounded, so a transfer that never finishes gives -1 instead of hanging the test.
    return -1;
}

void TestFirmwareTransfer::normalTransfer_data() {
    QTest::addColumn<Pacing>("pacing");
    QTest::addColumn<BootloaderStep>("stepAfterInitialized");
    QTest::addColumn<QList<qint64>>("frameTimes");
    // The beacon answers "Initialized" at 2050 ms and "Next" at 2150, 2250 and 2350 ms.
    QTest::newRow("each frame as soon as the beacon asks for it")
        << Pacing::OnReply << AwaitReply << QList<qint64>{2050, 2150, 2250, 2350};
    // The reply at 2050 ms only marks the first piece as due, so the step is still SendFirstPiece
    // until the tick at 2100 ms. With OnReply the piece has left by then and the session already
    // waits for the answer.
    QTest::newRow("each frame at the next 100 ms tick")
        << Pacing::OnTick << SendFirstPiece << QList<qint64>{2100, 2200, 2300, 2400};
}

void TestFirmwareTransfer::normalTransfer() {
    QFETCH(Pacing, pacing);
    QFETCH(BootloaderStep, stepAfterInitialized);
    QFETCH(QList<qint64>, frameTimes);

    FirmwareRig rig(pacing);
    // 4688 bytes, which make four frames: the first piece and three full blocks.
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.openWith(kStandardHeader + payload);
    rig.startUpdate();
    QCOMPARE(rig.step(), SendReset);
    QVERIFY(rig.session.transferRunning());

    // The beacon restarts between the reset and the bootload command: that pause is fixed, whatever the pacing.
    rig.clock.advanceTo(1800);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, kReset}, {1800, kBootload}}));
    // From the bootload command on, the timer ticks every 100 ms, on the full hundreds.
    QCOMPARE(rig.timer.interval(), 100);
    QCOMPARE(rig.step(), AwaitInitialized);

    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), stepAfterInitialized);
    rig.clock.advanceTo(2100);
    // Replies come at 2150, 2250 and 2350 ms, halfway between ticks, and each round ends on a
    // tick. One loop therefore serves both pacings, and at 2400 ms the last frame is out in either
    // case.
    for (int block = 0; block < 3; ++block) {
        rig.clock.advance(50);
        rig.beacon(kNext);
        rig.clock.advance(50);
    }
    QCOMPARE(transcript(rig.port), (Transcript{{1000, kReset},
                                               {1800, kBootload},
                                               {frameTimes[0], "DataStart" + payload.mid(0, 32)},
                                               {frameTimes[1], "DataNext" + payload.mid(32, 1552)},
                                               {frameTimes[2], "DataNext" + payload.mid(32 + 1552, 1552)},
                                               {frameTimes[3], "DataNext" + payload.mid(32 + 2 * 1552, 1552)}}));
    QCOMPARE(rig.step(), AwaitReply);

    // The port stays open for the beacon's confirmation.
    rig.clock.advanceTo(3500);
    QVERIFY(rig.port.isOpen());
    // The notice appears at once, but the outcome has to wait for the tick at 3600 ms, which
    // closes the port first. That is why the outcomes are still empty here.
    rig.beacon(kRestarting);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::UpdateFinished});
    QCOMPARE(rig.step(), EndTransfer);
    QVERIFY(rig.outcomes.isEmpty());

    rig.clock.advanceTo(3600);
    QCOMPARE(rig.port.closeCount(), 1);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.session.transferImage());
    QVERIFY(!rig.session.transferRunning());
    QCOMPARE(rig.outcomes, (QList<FirmwareOutcome>{{FirmwareJob::Update, FirmwareResult::Confirmed}}));
    // Reset, bootload command and four frames; the confirmation is not answered with anything.
    QCOMPARE(rig.port.writes().size(), 6);

    // Commands sent are logged with their line end, received lines without it. For frames the log
    // has a description instead of the binary data.
    QCOMPARE(rig.log, (QStringList{payloadLine(payload), "Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                   "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                   "--> send IV and header", "$PZEO,BOO,Next*65", "--> send data block",
                                   "$PZEO,BOO,Next*65", "--> send data block", "$PZEO,BOO,Next*65",
                                   "--> send data block", "Transmission finished", "$PZEO,BOO,Restarting*75"}));

    // A watchdog sees the transfer move on with every block the beacon takes.
    QList<int> accepted;
    // Progress is reported more often than blocks are accepted, so equal neighbours are folded
    // into one entry before comparing.
    for (const TransferProgress &p : rig.progress)
        if (accepted.isEmpty() || accepted.last() != p.blocksAccepted)
            accepted.append(p.blocksAccepted);
    QCOMPARE(accepted, (QList<int>{0, 1, 2, 3}));
    // The fields are blocks sent, blocks accepted, payload bytes sent, payload size and payload
    // bytes of the last frame. The first piece counts towards the bytes but not as a block sent.
    QCOMPARE(rig.progress.last(), (TransferProgress{3, 3, payload.size(), payload.size(), 1552}));
}

void TestFirmwareTransfer::lastBlockNotConfirmed_data() {
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<qint64>("warnedAfter");
    // The wait is the frame's time on the line (10 bits a byte) plus 10 s; ticks look at it every 100 ms, on the full
    // hundreds, and the last block leaves 50 ms past one.
    QTest::newRow("full last block, 1560 bytes take 813 ms") << qsizetype(32 + 2 * 1552) << 19200 << qint64(10850);
    QTest::newRow("100-byte last block, 108 bytes take 57 ms") << qsizetype(32 + 1552 + 100) << 19200 << qint64(10150);
    // With 32 bytes of payload the first piece takes everything, and the block behind it is just
    // the 8 bytes of "DataNext". They take 4.2 ms, rounded up to 5; the wait ends at 10 005 ms and
    // the tick at 10 050 notices it.
    QTest::newRow("empty last block, the keyword alone") << qsizetype(32) << 19200 << qint64(10050);
    QTest::newRow("full last block at 9600 baud takes 1625 ms") << qsizetype(32 + 1552) << 9600 << qint64(11650);
}

// Worked example for the first row: 1560 bytes are 15 600 bits, 812.5 ms at 19200 baud, rounded up
// to 813. The wait is over 10 813 ms after sending, and ticks fall at 10 750 and 10 850, so the
// warning comes at 10 850.
void TestFirmwareTransfer::lastBlockNotConfirmed() {
    QFETCH(qsizetype, payloadSize);
    QFETCH(qint32, baud);
    QFETCH(qint64, warnedAfter);

    FirmwareRig rig;
    SerialSettings settings;
    settings.baudRate = baud;
    // The wait depends on the baud rate of the port, so the row's rate has to be in place before
    // the transfer begins.
    rig.port.setSettings(settings);
    rig.openWith(imageWith(payloadSize));
    const qint64 sentAt = runToLastBlock(rig);
    QVERIFY(sentAt > 0);
    QVERIFY(rig.port.isOpen());

    // One tick earlier the wait must still be running. Together with the check 100 ms later this
    // pins the exact tick.
    rig.clock.advanceTo(sentAt + warnedAfter - 100);
    QVERIFY(rig.notices.isEmpty());
    QCOMPARE(rig.step(), AwaitReply);

    rig.clock.advanceTo(sentAt + warnedAfter);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::NotConfirmed});
    QCOMPARE(rig.noticeTimes.first(), sentAt + warnedAfter);
    QCOMPARE(rig.log.last(), kNotConfirmed);
    QCOMPARE(rig.step(), EndTransfer);
    QVERIFY(rig.port.isOpen());

    // The tick after the warning closes the port and delivers the outcome, without a second
    // notice.
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::NotConfirmed}}));
    QCOMPARE(rig.notices.size(), 1);
}

void TestFirmwareTransfer::repeatOfTheLastBlockWaitsAgain() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 1552 + 700));
    const qint64 sentAt = runToLastBlock(rig);
    const QByteArray lastFrame = rig.port.writes().last().bytes;
    // The keyword "DataNext" is 8 bytes long and counts towards the time on the line.
    QCOMPARE(lastFrame.size(), 8 + 700);

    rig.clock.advanceTo(sentAt + 150);
    rig.beacon("$PZEO,BOO,Repeat*75");
    QCOMPARE(rig.port.writes().last().at, sentAt + 150);
    QCOMPARE(rig.port.writes().last().bytes, lastFrame);
    // The resent frame is again the last one, so its end is logged a second time and the wait
    // starts over.
    QCOMPARE(rig.log.count(QStringLiteral("Transmission finished")), 2);

    // 708 bytes take 369 ms: the first wait would end at 10 369 (the tick at 10 450), the renewed one at 10 519.
    rig.clock.advanceTo(sentAt + 10500);
    QVERIFY(rig.notices.isEmpty());
    rig.clock.advanceTo(sentAt + 10550);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::NotConfirmed});
}

// "Next" asks for more data, which no longer exists after the last block. The session takes this
// as a missing confirmation at once instead of waiting out the 10 s.
void TestFirmwareTransfer::nextAfterTheLastBlockIsNotAConfirmation() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);
    const int frames = rig.port.writes().size();

    rig.clock.advanceTo(sentAt + 20);
    rig.beacon(kNext);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::NotConfirmed});
    QCOMPARE(rig.step(), EndTransfer);

    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    // No empty or repeated frame may go out in answer to the surplus "Next".
    QCOMPARE(rig.port.writes().size(), frames);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::NotConfirmed}}));
}

void TestFirmwareTransfer::confirmationJustBeforeTheWaitEnds() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);

    // "Restarting" just before the wait ends confirms; the end of the wait after it changes nothing.
    rig.clock.advanceTo(sentAt + 10750);
    // The wait of a full last block ends at 10 813 ms, so this is the last tick before the one at
    // 10 850 that would give up.
    rig.beacon(kRestarting);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::UpdateFinished});
    QCOMPARE(rig.step(), EndTransfer);
    // Runs well past 10 850 ms, where a wait left running would add a second notice or change the
    // result.
    rig.clock.advance(5000);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::Confirmed}}));
}

// What the session writes in answer to a received line. SameFrame means the same payload bytes,
// not necessarily the same keyword in front.
enum class Sent { Nothing, NextBlock, SameFrame };

// The lines arrive after the first piece, with two blocks still to come. "Next", "Initialized" and
// "Restarting" count only with their full checksum, while "Repeat" and "Error" are recognised by
// their beginning alone. In these rows a line that is not recognised changes neither the step nor
// what is sent.
void TestFirmwareTransfer::replies_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<BootloaderStep>("step");
    QTest::addColumn<Sent>("sent");
    QTest::addColumn<QList<NoticeKind>>("notices");

    const QList<NoticeKind> none;
    const QList<NoticeKind> corrupted{NoticeKind::DataCorrupted};
    QTest::newRow("next") << QByteArray("$PZEO,BOO,Next*65\r\n") << AwaitReply << Sent::NextBlock << none;
    // Text after a complete line is ignored: the comparison looks at the beginning only.
    QTest::newRow("next, text behind the checksum")
        << QByteArray("$PZEO,BOO,Next*65xyz\r\n") << AwaitReply << Sent::NextBlock << none;
    QTest::newRow("next, wrong checksum") << QByteArray("$PZEO,BOO,Next*66\r\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("next, lower case") << QByteArray("$pzeo,boo,next*65\r\n") << AwaitReply << Sent::Nothing << none;
    // The \n follows directly, without \r, so the line really ends one character before the
    // checksum is complete.
    QTest::newRow("next, one character short")
        << QByteArray("$PZEO,BOO,Next*6\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("repeat") << QByteArray("$PZEO,BOO,Repeat*75\r\n") << AwaitReply << Sent::SameFrame << none;
    QTest::newRow("repeat, anything behind")
        << QByteArray("$PZEO,BOO,Repeat,2\r\n") << AwaitReply << Sent::SameFrame << none;
    QTest::newRow("repeat, exactly the literal")
        << QByteArray("$PZEO,BOO,Repeat\n") << AwaitReply << Sent::SameFrame << none;
    QTest::newRow("repeat, one character short")
        << QByteArray("$PZEO,BOO,Repea\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("error") << QByteArray("$PZEO,BOO,Error*1A\r\n") << EndTransfer << Sent::Nothing << corrupted;
    QTest::newRow("error, exactly the literal")
        << QByteArray("$PZEO,BOO,Error\n") << EndTransfer << Sent::Nothing << corrupted;
    QTest::newRow("error, any tail") << QByteArray("$PZEO,BOO,Error,block 7*00\r\n") << EndTransfer << Sent::Nothing
                                     << corrupted;
    QTest::newRow("error, one character short")
        << QByteArray("$PZEO,BOO,Erro\n") << AwaitReply << Sent::Nothing << none;
    // An "Initialized" at this point acts like a "Next": the first piece is already out, so the
    // next block follows.
    QTest::newRow("initialized while waiting for next")
        << QByteArray("$PZEO,BOO,Initialized*0E\r\n") << AwaitReply << Sent::NextBlock << none;
    QTest::newRow("initialized, one character short")
        << QByteArray("$PZEO,BOO,Initialized*0\n") << AwaitReply << Sent::Nothing << none;
    // Two blocks are still to come: the beacon cannot hold the whole image.
    QTest::newRow("restarting before the last block") << QByteArray("$PZEO,BOO,Restarting*75\r\n") << EndTransfer
                                                      << Sent::Nothing << QList<NoticeKind>{NoticeKind::RestartedEarly};
    QTest::newRow("restarting, wrong checksum")
        << QByteArray("$PZEO,BOO,Restarting*76\r\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("device information") << QByteArray("$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,"
                                                      "SNR:260001234*59\r\n")
                                        << AwaitReply << Sent::Nothing << none;
    // Contains control bytes and one above 0x7F. Latin-1 turns each byte into one character, so
    // the logged text can still be compared exactly.
    QTest::newRow("noise") << QByteArray("\x01\x02\xFF junk\r\n") << AwaitReply << Sent::Nothing << none;
}

void TestFirmwareTransfer::replies() {
    QFETCH(QByteArray, received);
    QFETCH(BootloaderStep, step);
    QFETCH(Sent, sent);
    QFETCH(QList<NoticeKind>, notices);

    FirmwareRig rig;
    const QByteArray payload = makePayload(32 + 2 * 1552);
    rig.openWith(kStandardHeader + payload);
    rig.sendUntilFirstPiece();
    QCOMPARE(rig.step(), AwaitReply);
    const qsizetype logged = rig.log.size();
    // Drops the reset, the bootload command and the first piece, leaving just what the reply under
    // test causes.
    rig.port.clearWrites();

    // The bytes go in as they stand, because the rows set their own line ends, some without \r.
    rig.port.inject(received);
    QCOMPARE(rig.step(), step);
    QCOMPARE(rig.kinds(), notices);
    switch (sent) {
    case Sent::Nothing:
        QVERIFY(rig.port.writes().isEmpty());
        break;
    case Sent::NextBlock:
        QCOMPARE(transcript(rig.port), (Transcript{{2150, "DataNext" + payload.mid(32, 1552)}}));
        break;
    // The first piece went out behind "DataStart"; sent again it carries "DataNext".
    case Sent::SameFrame:
        QCOMPARE(transcript(rig.port), (Transcript{{2150, "DataNext" + payload.left(32)}}));
        break;
    }
    // Every line is logged while an update may run, without its last character.
    QVERIFY(rig.log.size() > logged);
    // The character dropped is normally the \r. A row that ends in \n alone loses a real character
    // in the log, though it is still recognised in full: "Repeat" is logged as "Repea" and
    // answered all the same.
    QCOMPARE(rig.log.at(logged), QString::fromLatin1(received.left(received.indexOf('\n') - 1)));
}

void TestFirmwareTransfer::errorCancels() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 2 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kError);
    QVERIFY(rig.log.contains(QStringLiteral("Data corrupted - Cancel.")));
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::DataCorrupted});
    // The "Error" was handled at 2150 ms, so this is the next tick, the one that closes the port.
    rig.clock.advanceTo(2200);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::BeaconError}}));
}

// A bootloader that answers "Repeat" without end would have the same frame sent forever; the fifth "Repeat" in a row
// for one frame ends the transfer like an "Error". A "Next" starts the count again.
void TestFirmwareTransfer::repeatsInARow_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("framesSent");
    QTest::addColumn<bool>("givesUp");

    const QByteArrayList fourRepeats{kRepeat, kRepeat, kRepeat, kRepeat};
    // Six replies, five frames: the original and four resends. The fifth "Repeat" gives up, and
    // the sixth, arriving before the port closes, must bring out nothing more.
    QTest::newRow("always Repeat for the first piece") << (fourRepeats + QByteArrayList{kRepeat, kRepeat}) << 5 << true;
    QTest::newRow("four Repeats are answered") << fourRepeats << 5 << false;
    // Six frames here: the first piece, the block after "Next" and four resends of that block.
    QTest::newRow("always Repeat for a data block")
        << (QByteArrayList{kNext} + fourRepeats + QByteArrayList{kRepeat}) << 6 << true;
    // Eleven frames: the first piece and four resends, a block and four resends, then one more
    // block. Eight repeats in total are fine, because no more than four of them come in a row.
    QTest::newRow("Next starts the count again")
        << (fourRepeats + QByteArrayList{kNext} + fourRepeats + QByteArrayList{kNext}) << 11 << false;
}

void TestFirmwareTransfer::repeatsInARow() {
    QFETCH(QByteArrayList, replies);
    QFETCH(int, framesSent);
    QFETCH(bool, givesUp);

    FirmwareRig rig;
    // Five blocks leave enough to send after the two "Next" replies of the longest row, so the end
    // of the image plays no part.
    rig.openWith(imageWith(32 + 5 * 1552));
    rig.sendUntilFirstPiece();
    for (const QByteArray &reply : replies) {
        rig.beacon(reply);
        // Short steps keep the replies of the rows that give up between two ticks, 2150 to 2180
        // ms, so the port is still open when the last one arrives.
        rig.clock.advance(5);
    }
    // Reset and bootload, then the frames.
    QCOMPARE(rig.port.writes().size(), 2 + framesSent);
    if (!givesUp) {
        QVERIFY(rig.notices.isEmpty());
        QCOMPARE(rig.step(), AwaitReply);
        return;
    }
    const QStringList &log = rig.log;
    const QString gaveUp = QStringLiteral("The beacon asked 5 times in a row for the same frame again - Cancel.");
    QCOMPARE(log.count(gaveUp), 1);
    QCOMPARE(log.count(QStringLiteral("Data corrupted - Cancel.")), 1);
    // The reason stands directly between the "Repeat" that caused it and the general cancel line.
    QCOMPARE(log.mid(log.indexOf(gaveUp) - 1, 3),
             (QStringList{"$PZEO,BOO,Repeat*75", gaveUp, "Data corrupted - Cancel."}));
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::DataCorrupted});
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.port.writes().size(), 2 + framesSent);
    // The notice is the same as for an "Error" from the beacon; only the result tells the two
    // apart.
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::TooManyRepeats}}));
}

void TestFirmwareTransfer::secondInitializedBeforeTheFirstPiece_data() {
    QTest::addColumn<Pacing>("pacing");
    QTest::addColumn<BootloaderStep>("step");
    QTest::addColumn<QByteArrayList>("frames");
    const QByteArray payload = makePayload(64);
    // Each "Initialized" moves the machine one step on: on the tick the second one comes before the first piece left
    // and nothing acts any more; sent at once, the first piece is out and the second one asks for the next block.
    QTest::newRow("on the tick") << Pacing::OnTick << InitializedTwice << QByteArrayList{};
    QTest::newRow("at once") << Pacing::OnReply << AwaitReply
                             << QByteArrayList{"DataStart" + payload.left(32), "DataNext" + payload.mid(32)};
}

void TestFirmwareTransfer::secondInitializedBeforeTheFirstPiece() {
    QFETCH(Pacing, pacing);
    QFETCH(BootloaderStep, step);
    QFETCH(QByteArrayList, frames);
    FirmwareRig rig(pacing);
    rig.openWith(kStandardHeader + makePayload(64));
    rig.startUpdate();
    // Just after the bootload command at 1800 ms and before the tick at 1900, so both replies are
    // handled with no tick between them.
    rig.clock.advanceTo(1850);
    rig.beacon(kInitialized);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), step);
    rig.clock.advanceTo(5000);
    QByteArrayList written;
    // Skips the reset and the bootload command.
    for (const FakeSerialPort::Write &w : rig.port.writes().mid(2))
        written.append(w.bytes);
    QCOMPARE(written, frames);
    // InitializedTwice sends nothing even after many ticks. In the other row the last block left
    // at 1850 ms, so at 5000 ms its wait of more than 10 s is still running.
    QCOMPARE(rig.step(), step);
}

void TestFirmwareTransfer::repeatAfterFirstPieceResendsItBehindDataNext_data() {
    QTest::addColumn<int>("payloadSize");
    QTest::newRow("first piece and a block") << 32 + 1552;
    // The first piece sent again is still the first piece: the empty block behind it ends the transfer, as without
    // the "Repeat".
    QTest::newRow("the first piece alone") << 32;
}

void TestFirmwareTransfer::repeatAfterFirstPieceResendsItBehindDataNext() {
    QFETCH(int, payloadSize);
    FirmwareRig rig;
    const QByteArray payload = makePayload(payloadSize);
    rig.openWith(kStandardHeader + payload);
    rig.sendUntilFirstPiece();
    rig.beacon(kRepeat);
    rig.clock.advanceTo(2200);
    // At this point the first piece is on the line for the second time, now behind "DataNext".
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.left(32));
    QCOMPARE(rig.progress.last().lastFrameBytes, 32);
    QCOMPARE(rig.step(), AwaitReply);
    // Matters for the 32-byte payload: nothing is left after the first piece, but resending it
    // must not count as sending the last block.
    QVERIFY(!rig.log.contains(QStringLiteral("Transmission finished")));

    rig.beacon(kNext);
    rig.clock.advanceTo(2300);
    // For the 32-byte payload mid(32) is empty, so the expected frame is the bare keyword.
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
    QVERIFY(rig.log.contains(QStringLiteral("Transmission finished")));
}

// A resend raises the count of blocks sent but not the payload bytes sent. After block one, its
// repeat and block two, the progress shows 3 blocks sent, 2 accepted and 32 + 2 * 1552 = 3136
// bytes.
void TestFirmwareTransfer::repeatedBlockIsSentAgainButNotTaken() {
    FirmwareRig rig;
    const QByteArray payload = makePayload(32 + 5 * 1552);
    rig.openWith(kStandardHeader + payload);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    rig.beacon(kRepeat);
    rig.clock.advanceTo(2350);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32, 1552));
    rig.beacon(kNext);
    rig.clock.advanceTo(2450);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32 + 1552, 1552));
    // Three frames of 1552 bytes sent, two blocks taken: the repeat was sent but not accepted.
    QCOMPARE(rig.session.progress(), (TransferProgress{3, 2, 32 + 2 * 1552, payload.size(), 1552}));
    QList<int> sent;
    // Reports for the 32-byte first piece are left out, and reports that repeat the same count are
    // folded together.
    for (const TransferProgress &p : rig.progress)
        if (p.lastFrameBytes == 1552 && (sent.isEmpty() || sent.last() != p.blocksSent))
            sent.append(p.blocksSent);
    QCOMPARE(sent, (QList<int>{1, 2, 3}));
}

void TestFirmwareTransfer::frameDueOnTheTickGoesOutBeforeTheNextReply() {
    FirmwareRig rig(Pacing::OnTick);
    const QByteArray payload = makePayload(32 + 1552);
    rig.openWith(kStandardHeader + payload);
    rig.startUpdate();
    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    // The tick at 2100 is due but not yet handled when "Next" arrives: the first piece the beacon asked for goes out
    // before the "Next" is acted on, never skipped.
    rig.clock.block(60);
    // The clock stands at 2110 ms here. Acting on the "Next" first would skip the first 32 bytes
    // of the payload.
    rig.beacon(kNext);
    QCOMPARE(rig.port.writes().last().bytes, "DataStart" + payload.left(32));
    // The block asked for by this "Next" is only due now; with this pacing it leaves on a later
    // tick.
    QCOMPARE(rig.step(), SendNextBlock);
    rig.clock.advance(100);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
}

void TestFirmwareTransfer::startDuringTransferRestarts() {
    FirmwareRig rig;
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.openWith(kStandardHeader + payload);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QCOMPARE(rig.session.progress().blocksAccepted, 1);
    rig.port.clearWrites();

    // A second start needs no stop before it: it drops the running transfer and begins again with
    // the reset.
    rig.startUpdate();
    QCOMPARE(rig.step(), SendReset);
    QCOMPARE(rig.session.progress(), (TransferProgress{0, 0, 0, payload.size(), 0}));
    QCOMPARE(rig.log.last(), QStringLiteral("Sending Initstring."));
    // The restart happened at 2250 ms, so its own times are 2250 ms later than usual: reset at
    // 3250, bootload command at 4050 and "Initialized" at 4300.
    rig.clock.advanceTo(4250 + 50);
    rig.beacon(kInitialized);
    rig.clock.advanceTo(4400);
    QCOMPARE(transcript(rig.port),
             (Transcript{{3250, kReset}, {4050, kBootload}, {4300, "DataStart" + payload.left(32)}}));
    // The transfer that was replaced reports no outcome of its own, so a listener hears about the
    // pair once, at the end of the second.
    QVERIFY(rig.outcomes.isEmpty());
}

// What happens to the update file on disk once the first piece and a block have been sent.
enum class FileChange { Truncated, Rewritten, Removed, Grown };

// The payload is read once at "Start Update": what happens to the file afterwards changes nothing that is sent.
void TestFirmwareTransfer::fileChangedDuringTheTransfer_data() {
    QTest::addColumn<FileChange>("change");
    QTest::newRow("truncated to its header") << FileChange::Truncated;
    QTest::newRow("rewritten with other bytes") << FileChange::Rewritten;
    QTest::newRow("removed") << FileChange::Removed;
    QTest::newRow("grown by a block") << FileChange::Grown;
}

void TestFirmwareTransfer::fileChangedDuringTheTransfer() {
    QFETCH(FileChange, change);
    FirmwareRig rig;
    // Three full blocks and a rest of 77 bytes, so a change in file length would show in the last
    // block too.
    const QByteArray payload = makePayload(32 + 3 * 1552 + 77);
    const QString path = writeFile(m_dir, QStringLiteral("changing.zeo"), kStandardHeader + payload);
    rig.session.open(QStringLiteral("/dev/ttyUSB0"));
    {
        // The transfer's image is what the file held when it was opened; the lock is let go here on purpose.
        const std::unique_ptr<UpdateFile> file = UpdateFile::openExclusive(path);
        QVERIFY(file);
        rig.image = file->image();
    }
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);

    QFile file(path);
    switch (change) {
    case FileChange::Truncated:
        // Leaves the header and removes the whole payload.
        QVERIFY(file.resize(kStandardHeader.size()));
        break;
    case FileChange::Rewritten:
        // WriteOnly alone empties the file on opening, so the old payload is gone before the new
        // bytes are written.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The new payload has the same length as the old one, so only the bytes sent can show
        // whether the file was read again.
        QCOMPARE(file.write(kStandardHeader + makePayload(40000).right(payload.size())),
                 kStandardHeader.size() + payload.size());
        file.close();
        break;
    case FileChange::Removed:
        QVERIFY(file.remove());
        break;
    case FileChange::Grown:
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write(QByteArray(1552, 'x')), 1552);
        file.close();
        break;
    }
    // One block left with the "Next" above; these three bring out the remaining two full blocks
    // and the 77 bytes.
    for (int reply = 0; reply < 3; ++reply) {
        rig.clock.advance(100);
        rig.beacon(kNext);
    }
    rig.clock.advance(100);
    rig.beacon(kRestarting);
    rig.clock.advance(100);

    QByteArray sent;
    // Cuts the keyword off each frame, 9 bytes for "DataStart" and 8 for "DataNext", so that the
    // rest joins up to the payload.
    for (const FakeSerialPort::Write &w : rig.port.writes().mid(2))
        sent += w.bytes.mid(w.bytes.startsWith("DataStart") ? 9 : 8);
    QCOMPARE(sent, payload);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::Confirmed}}));
}

// A peer that floods the line costs bounded work per delivery: the first lines are handled, the rest of that
// delivery is dropped with one log line, and the transfer goes on with the next delivery.
void TestFirmwareTransfer::burstIsBoundedPerDelivery() {
    FirmwareRig rig;
    const QByteArray payload = makePayload(32 + 2 * 1552);
    rig.openWith(kStandardHeader + payload);
    rig.sendUntilFirstPiece();
    const qsizetype logged = rig.log.size();
    QByteArray flood;
    // All of these lines arrive in a single delivery, and the bound applies to one delivery.
    for (int i = 0; i < 100005; ++i)
        flood += "$PZEO,NOISE," + QByteArray::number(i) + "\r\n";
    rig.port.inject(flood);
    QCOMPARE(rig.log.size(), logged + FirmwareSession::kMaxLinesPerDelivery + 1);
    QCOMPARE(rig.log.at(logged), QStringLiteral("$PZEO,NOISE,0"));
    QCOMPARE(rig.log.last(),
             QStringLiteral("99941 received lines dropped: they came faster than they can be handled."));
    // The bound starts afresh with a new delivery, so this "Next" is handled although lines were
    // dropped just before.
    rig.beacon(kNext);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32, 1552));
}

// Each row brings the machine to a step at which the next tick would send something or end the
// transfer.
void TestFirmwareTransfer::ticksWithPortClosedDoNothing_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<BootloaderStep>("step");
    QTest::newRow("before the reset") << QByteArrayList{} << SendReset;
    QTest::newRow("before the first piece") << QByteArrayList{kInitialized} << SendFirstPiece;
    // Both replies come at 1850 ms with no tick between them, so the step is reached by the
    // replies alone.
    QTest::newRow("before a block") << QByteArrayList{kInitialized, kNext} << SendNextBlock;
    QTest::newRow("before the end") << QByteArrayList{kInitialized, kError} << EndTransfer;
}

void TestFirmwareTransfer::ticksWithPortClosedDoNothing() {
    QFETCH(QByteArrayList, replies);
    QFETCH(BootloaderStep, step);
    // On the tick, so that the machine rests at the steps that send.
    FirmwareRig rig(Pacing::OnTick);
    rig.openWith(imageWith(32 + 2 * 1552));
    rig.startUpdate();
    // "Initialized" is expected only after the bootload command at 1800 ms. The row without
    // replies stays at time 0, before the reset.
    if (!replies.isEmpty())
        rig.clock.advanceTo(1850);
    for (const QByteArray &reply : replies)
        rig.beacon(reply);
    QCOMPARE(rig.step(), step);
    // Closes the port underneath the session. Calling close() on the session would end the
    // transfer, as closingEndsTheTransfer shows.
    rig.port.close();
    const qsizetype logged = rig.log.size();
    rig.clock.advance(5000);
    QCOMPARE(rig.step(), step);
    QCOMPARE(rig.log.size(), logged);
    // Nothing ran the end of the transfer either: the image is still held.
    QVERIFY(rig.session.transferImage());
    QVERIFY(rig.timer.enabled());
}

void TestFirmwareTransfer::deviceLostMidTransfer() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);

    // Unlike an "Error", losing the device does not wait for a tick: step, timer, image and
    // outcome are all settled when this returns. The outcome carries the system's text, the log a
    // general sentence.
    rig.port.loseDevice(QStringLiteral("No such device"));
    QCOMPARE(rig.log.last(), QStringLiteral("Connection to the beacon lost."));
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::ConnectionLost});
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.session.transferImage());
    QCOMPARE(rig.outcomes, (QList<FirmwareOutcome>{{FirmwareJob::Update, FirmwareResult::DeviceLost, Refusal::None,
                                                    QStringLiteral("No such device")}}));
    // Long enough for any wait left over from the transfer to run out; it must not add a second
    // notice.
    rig.clock.advance(20000);
    QCOMPARE(rig.notices.size(), 1);
}

void TestFirmwareTransfer::closingEndsTheTransfer() {
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QVERIFY(rig.session.transferRunning());

    // Ends the transfer within the call and reports it as Aborted, which sets it apart from
    // Stopped and TimeLimit below.
    rig.session.close();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.session.transferImage());
    QVERIFY(!rig.session.transferRunning());
    QCOMPARE(rig.session.replyMode(), ReplyMode::Update);
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::Aborted}}));
}

// Both reasons end the transfer in the same way; they differ only in the result reported.
void TestFirmwareTransfer::stopEndsTheTransfer_data() {
    QTest::addColumn<SessionStop>("why");
    QTest::addColumn<FirmwareResult>("result");
    QTest::newRow("stopped") << SessionStop::Requested << FirmwareResult::Stopped;
    QTest::newRow("time limit") << SessionStop::TimeLimit << FirmwareResult::TimeLimit;
}

void TestFirmwareTransfer::stopEndsTheTransfer() {
    QFETCH(SessionStop, why);
    QFETCH(FirmwareResult, result);
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    const qsizetype written = rig.port.writes().size();
    rig.session.stop(why);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.session.busy());
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, result}}));
    // A late reply and more than 10 s of ticks after the stop must neither write to the port nor
    // report a second outcome.
    rig.beacon(kNext);
    rig.clock.advance(20000);
    QCOMPARE(rig.port.writes().size(), written);
    QCOMPARE(rig.outcomes.size(), 1);
}

enum class StartProblem { PortClosed, NoEndOfHeader, ShortPayload };

void TestFirmwareTransfer::startRefused_data() {
    QTest::addColumn<StartProblem>("problem");
    // Empty in each row: a refused start is reported by a notice and an outcome, but leaves
    // nothing in the log, not even the payload line.
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<NoticeKind>("notice");
    QTest::addColumn<Refusal>("refusal");
    QTest::newRow("port closed") << StartProblem::PortClosed << QStringList{} << NoticeKind::NotConnected
                                 << Refusal::PortNotOpen;
    QTest::newRow("no end of header") << StartProblem::NoEndOfHeader << QStringList{} << NoticeKind::BadUpdateFile
                                      << Refusal::NoEndOfHeader;
    // One byte short of the 32 that the first piece needs.
    QTest::newRow("31 bytes of firmware")
        << StartProblem::ShortPayload << QStringList{} << NoticeKind::BadUpdateFile << Refusal::ShortPayload;
}

void TestFirmwareTransfer::startRefused() {
    QFETCH(StartProblem, problem);
    QFETCH(QStringList, logged);
    QFETCH(NoticeKind, notice);
    QFETCH(Refusal, refusal);

    FirmwareRig rig;
    switch (problem) {
    case StartProblem::PortClosed:
        // Sets the image without opening the port, so the closed port is the only thing wrong.
        rig.image = UpdateImage(imageWith(64));
        break;
    case StartProblem::NoEndOfHeader:
        rig.openWith("SWver: 1\r\n\rfirmware\r\n");
        break;
    case StartProblem::ShortPayload:
        rig.openWith(kStandardHeader + makePayload(31));
        break;
    }
    rig.startUpdate();
    QCOMPARE(rig.log, logged);
    QCOMPARE(rig.kinds(), QList<NoticeKind>{notice});
    QCOMPARE(rig.notices.first().refusal, refusal);
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.session.transferImage());
    QVERIFY(!rig.session.transferRunning());
    // Far beyond 1800 ms, so a reset or bootload command scheduled in spite of the refusal would
    // show up.
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    // A refused start still reports exactly one outcome, so a caller waiting for the end of the
    // job is not left waiting.
    QCOMPARE(rig.results(), (Results{{FirmwareJob::Update, FirmwareResult::NotStarted}}));
    QCOMPARE(rig.outcomes.first().refusal, refusal);
}

void TestFirmwareTransfer::opening() {
    FirmwareRig rig;
    // The idle timer is off and has an interval of 1 ms; the transfer sets its own intervals, such
    // as the 100 ms checked in normalTransfer.
    QCOMPARE(rig.timer.interval(), 1);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(rig.session.open(QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.port.portName(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(rig.port.settings(), SerialSettings{});
    QVERIFY(rig.notices.isEmpty());
    QVERIFY(rig.log.isEmpty());
    rig.session.close();

    rig.port.failNextOpens(QStringLiteral("busy"));
    QString reason;
    // A failed open tells its reason twice, through the optional pointer and in the notice. There
    // is no outcome, because no job was started.
    QVERIFY(!rig.session.open(QStringLiteral("/dev/ttyUSB1"), &reason));
    QCOMPARE(reason, QStringLiteral("busy"));
    QCOMPARE(rig.kinds(), QList<NoticeKind>{NoticeKind::CannotOpenPort});
    QCOMPARE(rig.notices.first().detail, QStringLiteral("busy"));
    QVERIFY(rig.log.isEmpty());
    QCOMPARE(rig.step(), Idle);
    QVERIFY(rig.outcomes.isEmpty());
}

// The runner's limit counts from the last accepted block, not from the start. In the second row
// the only "Next" comes at 2150 ms, so the two repeats do not move the end from 5150 ms. In the
// last row the limit must not cut in at 5350 ms while the session waits for its confirmation.
void TestFirmwareTransfer::runnerLimitFollowsTheTransfer_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<FirmwareResult>("result");
    QTest::addColumn<qint64>("endsAt");
    // Limit 3 s. The beacon restarts 1.8 s before it can answer: the first wait is 4.8 s.
    QTest::newRow("silent bootloader") << QByteArrayList{} << FirmwareResult::TimeLimit << qint64(4800);
    // Each block taken restarts it; "Repeat" does not.
    QTest::newRow("one block, then repeats")
        << QByteArrayList{kInitialized, kNext, kRepeat, kRepeat} << FirmwareResult::TimeLimit << qint64(2150 + 3000);
    // After the last block the session's own wait for "Restarting" (line time and 10 s) comes first.
    // The last block leaves at 2350 ms, takes 813 ms on the line; the tick at 13 200 ms finds the wait over, the next
    // one ends the transfer.
    QTest::newRow("no confirmation") << QByteArrayList{kInitialized, kNext, kNext, kNext}
                                     << FirmwareResult::NotConfirmed << qint64(13300);
}

void TestFirmwareTransfer::runnerLimitFollowsTheTransfer() {
    QFETCH(QByteArrayList, replies);
    QFETCH(FirmwareResult, result);
    QFETCH(qint64, endsAt);
    FirmwareRig rig;
    rig.openWith(imageWith(32 + 3 * 1552));
    // The runner has a timer of its own, but on the rig's clock, so the limit and the transfer
    // share one time.
    FakeTimer limitTimer(rig.clock);
    JobRunner runner(limitTimer);
    runner.setTimeLimit(std::chrono::milliseconds(3000));
    // The beacon's replies, 100 ms apart from 2050 ms on.
    FakeTimer line(rig.clock, 2050);
    qsizetype next = 0;
    line.setTickHandler([&] {
        // The first tick comes after 2050 ms, and from then on the replies follow every 100 ms.
        // When they run out, the handler does nothing more and the beacon falls silent.
        line.setInterval(100);
        if (next < replies.size())
            rig.beacon(replies.at(next++));
    });
    line.setEnabled(true);
    std::optional<FirmwareOutcome> ended;
    // The runner starts the job through the first function and hands over the outcome through the
    // second. Until then ended stays empty.
    runner.start(
        rig.session, [&rig] { rig.startUpdate(); }, [&ended](const FirmwareOutcome &outcome) { ended = outcome; });
    // Stops as soon as the outcome arrives, so the clock then shows the moment the job ended. The
    // 30 s bound turns a job that never ends into a failure.
    QVERIFY(rig.clock.runUntil([&ended] { return ended.has_value(); }, 30000));
    QCOMPARE(ended->result, result);
    QCOMPARE(rig.clock.now(), endsAt);
    QVERIFY(!runner.running());
}

// No window is involved, so a core application is enough.
QTEST_GUILESS_MAIN(TestFirmwareTransfer)
#include "tst_firmware_transfer.moc"
