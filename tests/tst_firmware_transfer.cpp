#include "bootloader_rig.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTest>

#include <sys/stat.h>

namespace {

const QByteArray kReset = "$PZEO,SET,RESET*17\r\n";
const QByteArray kBootload = "$PZEO,BOO,ZEbootload*4D\r\n";
const QString kNotConfirmed =
    QStringLiteral("The beacon did not confirm the update. Please check the firmware version.");

using Pacing = BootloaderLogic::Pacing;
using enum BootloaderStep;

QString payloadLine(const QByteArray &payload) {
    return QStringLiteral("Firmware payload: %1 bytes, SHA-256 %2")
        .arg(payload.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()));
}

} // namespace

class TestFirmwareTransfer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void normalTransfer_data();
    void normalTransfer();
    void lastBlockNotConfirmed_data();
    void lastBlockNotConfirmed();
    void repeatOfTheLastBlockWaitsAgain();
    void nextAfterTheLastBlockIsNotAConfirmation();
    void confirmationWhileItsBoxIsOpen();
    void replies_data();
    void replies();
    void errorCancels();
    void repeatsInARow_data();
    void repeatsInARow();
    void secondInitializedBeforeTheFirstPiece_data();
    void secondInitializedBeforeTheFirstPiece();
    void repeatAfterFirstPieceResendsItBehindDataNext();
    void repeatedBlockAdvancesProgressAgain();
    void pendingTickRunsBeforeTheLineIsTested();
    void startDuringTransferRestarts();
    void fileChangedDuringTheTransfer_data();
    void fileChangedDuringTheTransfer();
    void logKeepsTheLastLines();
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
    static qint64 runToLastBlock(BootloaderRig &rig);
    QString fileWith(qsizetype payloadSize, const QString &name = QStringLiteral("fw.zeo"));

    QTemporaryDir m_dir;
};

QString TestFirmwareTransfer::fileWith(qsizetype payloadSize, const QString &name) {
    return writeFile(m_dir, name, kStandardHeader + makePayload(payloadSize));
}

qint64 TestFirmwareTransfer::runToLastBlock(BootloaderRig &rig) {
    const qint64 start = rig.clock.now();
    rig.logic.startUpdate();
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

void TestFirmwareTransfer::normalTransfer_data() {
    QTest::addColumn<Pacing>("pacing");
    QTest::addColumn<BootloaderStep>("stepAfterInitialized");
    QTest::addColumn<QList<qint64>>("frameTimes");
    // The beacon answers "Initialized" at 2050 ms and "Next" at 2150, 2250 and 2350 ms.
    QTest::newRow("each frame as soon as the beacon asks for it")
        << Pacing::OnReply << AwaitReply << QList<qint64>{2050, 2150, 2250, 2350};
    QTest::newRow("each frame at the next 100 ms tick")
        << Pacing::OnTick << SendFirstPiece << QList<qint64>{2100, 2200, 2300, 2400};
}

void TestFirmwareTransfer::normalTransfer() {
    QFETCH(Pacing, pacing);
    QFETCH(BootloaderStep, stepAfterInitialized);
    QFETCH(QList<qint64>, frameTimes);

    BootloaderRig rig(pacing);
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("normal.zeo"), kStandardHeader + payload));
    rig.logic.startUpdate();
    QCOMPARE(rig.step(), SendReset);
    QVERIFY(rig.logic.transferRunning());
    QCOMPARE(rig.logic.view().progressMaximum, int((kStandardHeader.size() + payload.size()) / 256));

    // The beacon restarts between the reset and the bootload command: that pause is fixed, whatever the pacing.
    rig.clock.advanceTo(1800);
    QCOMPARE(transcript(rig.port), (Transcript{{1000, kReset}, {1800, kBootload}}));
    QCOMPARE(rig.timer.interval(), 100);
    QCOMPARE(rig.step(), AwaitInitialized);

    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), stepAfterInitialized);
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
                                               {frameTimes[0], "DataStart" + payload.mid(0, 32)},
                                               {frameTimes[1], "DataNext" + payload.mid(32, 1552)},
                                               {frameTimes[2], "DataNext" + payload.mid(32 + 1552, 1552)},
                                               {frameTimes[3], "DataNext" + payload.mid(32 + 2 * 1552, 1552)}}));
    QCOMPARE(rig.step(), AwaitReply);

    // The port stays open for the beacon's confirmation.
    rig.clock.advanceTo(3500);
    QVERIFY(rig.port.isOpen());
    rig.beacon(kRestarting);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().text, QStringLiteral("Update successfully finished."));
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("Information"));
    QCOMPARE(rig.prompts.shown().first().icon, Prompts::Icon::Information);
    QCOMPARE(rig.step(), EndTransfer);
    QVERIFY(rig.outcomes.isEmpty());

    rig.clock.advanceTo(3600);
    QCOMPARE(rig.port.closeCount(), 1);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.transferFile());
    QVERIFY(!rig.logic.transferRunning());
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.reports, (QList<BootloaderReport>{{BootloaderJob::Update, BootloaderOutcome::Confirmed}}));
    QCOMPARE(rig.port.writes().size(), 6);

    QCOMPARE(rig.log(), (QStringList{payloadLine(payload), "Sending Initstring.", "-->$PZEO,SET,RESET*17\r\n",
                                     "-->$PZEO,BOO,ZEbootload*4D\r\n", "$PZEO,BOO,Initialized*0E", "Got init sequence.",
                                     "--> send IV and header", "$PZEO,BOO,Next*65", "--> send data block",
                                     "$PZEO,BOO,Next*65", "--> send data block", "$PZEO,BOO,Next*65",
                                     "--> send data block", "Transmission finished", "$PZEO,BOO,Restarting*75"}));

    // A watchdog sees the transfer move on with every block the beacon takes.
    QList<int> accepted;
    for (const TransferProgress &p : rig.progress)
        if (accepted.isEmpty() || accepted.last() != p.blocksAccepted)
            accepted.append(p.blocksAccepted);
    QCOMPARE(accepted, (QList<int>{0, 1, 2, 3}));
    QCOMPARE(rig.progress.last(), (TransferProgress{3, 3, payload.size(), payload.size()}));
}

void TestFirmwareTransfer::lastBlockNotConfirmed_data() {
    QTest::addColumn<qsizetype>("payloadSize");
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<qint64>("warnedAfter");
    // The wait is the frame's time on the line (10 bits a byte) plus 10 s; ticks look at it every 100 ms, on the full
    // hundreds, and the last block leaves 50 ms past one.
    QTest::newRow("full last block, 1560 bytes take 813 ms") << qsizetype(32 + 2 * 1552) << 19200 << qint64(10850);
    QTest::newRow("100-byte last block, 108 bytes take 57 ms") << qsizetype(32 + 1552 + 100) << 19200 << qint64(10150);
    QTest::newRow("empty last block, the keyword alone") << qsizetype(32) << 19200 << qint64(10050);
    QTest::newRow("full last block at 9600 baud takes 1625 ms") << qsizetype(32 + 1552) << 9600 << qint64(11650);
}

void TestFirmwareTransfer::lastBlockNotConfirmed() {
    QFETCH(qsizetype, payloadSize);
    QFETCH(qint32, baud);
    QFETCH(qint64, warnedAfter);

    BootloaderRig rig;
    SerialSettings settings;
    settings.baudRate = baud;
    rig.port.setSettings(settings);
    rig.showWith(fileWith(payloadSize));
    const qint64 sentAt = runToLastBlock(rig);
    QVERIFY(sentAt > 0);
    QVERIFY(rig.port.isOpen());

    rig.clock.advanceTo(sentAt + warnedAfter - 100);
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.step(), AwaitReply);

    rig.clock.advanceTo(sentAt + warnedAfter);
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, kNotConfirmed);
    QCOMPARE(box.caption, QStringLiteral("Warning"));
    QCOMPARE(box.icon, Prompts::Icon::Warning);
    QCOMPARE(box.at, sentAt + warnedAfter);
    QCOMPARE(rig.step(), EndTransfer);
    QVERIFY(rig.port.isOpen());

    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::NotConfirmed}}));
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestFirmwareTransfer::repeatOfTheLastBlockWaitsAgain() {
    BootloaderRig rig;
    rig.showWith(fileWith(32 + 1552 + 700));
    const qint64 sentAt = runToLastBlock(rig);
    const QByteArray lastFrame = rig.port.writes().last().bytes;
    QCOMPARE(lastFrame.size(), 8 + 700);

    rig.clock.advanceTo(sentAt + 150);
    rig.beacon("$PZEO,BOO,Repeat*75");
    QCOMPARE(rig.port.writes().last().at, sentAt + 150);
    QCOMPARE(rig.port.writes().last().bytes, lastFrame);
    QCOMPARE(rig.log().count(QStringLiteral("Transmission finished")), 2);

    // 708 bytes take 369 ms: the first wait would end at 10 369 (the tick at 10 450), the renewed one at 10 519.
    rig.clock.advanceTo(sentAt + 10500);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advanceTo(sentAt + 10550);
    QCOMPARE(rig.prompts.texts(), QStringList{kNotConfirmed});
}

void TestFirmwareTransfer::nextAfterTheLastBlockIsNotAConfirmation() {
    BootloaderRig rig;
    rig.showWith(fileWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);
    const int frames = rig.port.writes().size();

    rig.clock.advanceTo(sentAt + 20);
    rig.beacon(kNext);
    QCOMPARE(rig.prompts.texts(), QStringList{kNotConfirmed});
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("Warning"));
    QCOMPARE(rig.step(), EndTransfer);

    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.port.writes().size(), frames);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::NotConfirmed}}));
}

void TestFirmwareTransfer::confirmationWhileItsBoxIsOpen() {
    BootloaderRig rig;
    rig.showWith(fileWith(32 + 1552));
    const qint64 sentAt = runToLastBlock(rig);

    // The user leaves the success box open past the end of the wait: ticks go on, but nothing more is shown.
    rig.clock.advanceTo(sentAt + 9950);
    rig.prompts.setWhileOpen([&rig](const RecordingPrompts::Shown &) { rig.clock.advance(5000); });
    rig.beacon(kRestarting);
    rig.prompts.setWhileOpen(nullptr);
    QCOMPARE(rig.prompts.texts(), QStringList{QStringLiteral("Update successfully finished.")});
    QCOMPARE(rig.step(), EndTransfer);
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::Confirmed}}));
}

enum class Sent { Nothing, NextBlock, SameFrame };

void TestFirmwareTransfer::replies_data() {
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<BootloaderStep>("step");
    QTest::addColumn<Sent>("sent");
    QTest::addColumn<QString>("box");

    const QString none;
    const QString corrupted = QStringLiteral("Data currupted - Cancel");
    QTest::newRow("next") << QByteArray("$PZEO,BOO,Next*65\r\n") << AwaitReply << Sent::NextBlock << none;
    QTest::newRow("next, text behind the checksum")
        << QByteArray("$PZEO,BOO,Next*65xyz\r\n") << AwaitReply << Sent::NextBlock << none;
    QTest::newRow("next, wrong checksum") << QByteArray("$PZEO,BOO,Next*66\r\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("next, lower case") << QByteArray("$pzeo,boo,next*65\r\n") << AwaitReply << Sent::Nothing << none;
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
    QTest::newRow("initialized while waiting for next")
        << QByteArray("$PZEO,BOO,Initialized*0E\r\n") << AwaitReply << Sent::NextBlock << none;
    QTest::newRow("initialized, one character short")
        << QByteArray("$PZEO,BOO,Initialized*0\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("restarting") << QByteArray("$PZEO,BOO,Restarting*75\r\n") << EndTransfer << Sent::Nothing
                                << QStringLiteral("Update successfully finished.");
    QTest::newRow("restarting, wrong checksum")
        << QByteArray("$PZEO,BOO,Restarting*76\r\n") << AwaitReply << Sent::Nothing << none;
    QTest::newRow("device information") << QByteArray("$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,"
                                                      "SNR:260001234*59\r\n")
                                        << AwaitReply << Sent::Nothing << none;
    QTest::newRow("noise") << QByteArray("\x01\x02\xFF junk\r\n") << AwaitReply << Sent::Nothing << none;
}

void TestFirmwareTransfer::replies() {
    QFETCH(QByteArray, received);
    QFETCH(BootloaderStep, step);
    QFETCH(Sent, sent);
    QFETCH(QString, box);

    BootloaderRig rig;
    const QByteArray payload = makePayload(32 + 2 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("replies.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    QCOMPARE(rig.step(), AwaitReply);
    const int logged = rig.log().size();
    rig.port.clearWrites();

    rig.port.inject(received);
    QCOMPARE(rig.step(), step);
    QCOMPARE(rig.prompts.texts(), box.isEmpty() ? QStringList() : QStringList{box});
    switch (sent) {
    case Sent::Nothing:
        QVERIFY(rig.port.writes().isEmpty());
        break;
    case Sent::NextBlock:
        QCOMPARE(transcript(rig.port), (Transcript{{2150, "DataNext" + payload.mid(32, 1552)}}));
        break;
    case Sent::SameFrame:
        QCOMPARE(transcript(rig.port), (Transcript{{2150, "DataNext" + payload.left(32)}}));
        break;
    }
    // Every line is logged while an update may run, without its last character.
    QVERIFY(rig.log().size() > logged);
    QCOMPARE(rig.log().at(logged), QString::fromLatin1(received.left(received.indexOf('\n') - 1)));
}

void TestFirmwareTransfer::errorCancels() {
    BootloaderRig rig;
    rig.showWith(fileWith(32 + 2 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kError);
    QVERIFY(rig.log().contains(QStringLiteral("Data corrupted - Cancel.")));
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    rig.clock.advanceTo(2200);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::BeaconError}}));
}

// A bootloader that answers "Repeat" without end would have the same frame sent forever; the fifth "Repeat" in a row
// for one frame ends the transfer like an "Error". A "Next" starts the count again.
void TestFirmwareTransfer::repeatsInARow_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("framesSent");
    QTest::addColumn<bool>("givesUp");

    const QByteArrayList fourRepeats{kRepeat, kRepeat, kRepeat, kRepeat};
    QTest::newRow("always Repeat for the first piece") << (fourRepeats + QByteArrayList{kRepeat, kRepeat}) << 5 << true;
    QTest::newRow("four Repeats are answered") << fourRepeats << 5 << false;
    QTest::newRow("always Repeat for a data block")
        << (QByteArrayList{kNext} + fourRepeats + QByteArrayList{kRepeat}) << 6 << true;
    QTest::newRow("Next starts the count again")
        << (fourRepeats + QByteArrayList{kNext} + fourRepeats + QByteArrayList{kNext}) << 11 << false;
}

void TestFirmwareTransfer::repeatsInARow() {
    QFETCH(QByteArrayList, replies);
    QFETCH(int, framesSent);
    QFETCH(bool, givesUp);

    BootloaderRig rig;
    rig.showWith(fileWith(32 + 5 * 1552));
    rig.sendUntilFirstPiece();
    for (const QByteArray &reply : replies) {
        rig.beacon(reply);
        rig.clock.advance(5);
    }
    // Reset and bootload, then the frames.
    QCOMPARE(rig.port.writes().size(), 2 + framesSent);
    if (!givesUp) {
        QVERIFY(rig.prompts.shown().isEmpty());
        QCOMPARE(rig.step(), AwaitReply);
        return;
    }
    const QStringList log = rig.log();
    const QString gaveUp = QStringLiteral("The beacon asked 5 times in a row for the same frame again - Cancel.");
    QCOMPARE(log.count(gaveUp), 1);
    QCOMPARE(log.count(QStringLiteral("Data corrupted - Cancel.")), 1);
    QCOMPARE(log.mid(log.indexOf(gaveUp) - 1, 3),
             (QStringList{"$PZEO,BOO,Repeat*75", gaveUp, "Data corrupted - Cancel."}));
    QCOMPARE(rig.prompts.texts(), QStringList{QStringLiteral("Data currupted - Cancel")});
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("ERROR"));
    rig.clock.advance(100);
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.port.writes().size(), 2 + framesSent);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::TooManyRepeats}}));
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
    BootloaderRig rig(pacing);
    rig.showWith(writeFile(m_dir, QStringLiteral("twice.zeo"), kStandardHeader + makePayload(64)));
    rig.logic.startUpdate();
    rig.clock.advanceTo(1850);
    rig.beacon(kInitialized);
    rig.beacon(kInitialized);
    QCOMPARE(rig.step(), step);
    rig.clock.advanceTo(5000);
    QByteArrayList written;
    for (const FakeSerialPort::Write &w : rig.port.writes().mid(2))
        written.append(w.bytes);
    QCOMPARE(written, frames);
    QCOMPARE(rig.step(), step);
}

void TestFirmwareTransfer::repeatAfterFirstPieceResendsItBehindDataNext() {
    BootloaderRig rig;
    const QByteArray payload = makePayload(32 + 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("repeat.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    rig.beacon(kRepeat);
    rig.clock.advanceTo(2200);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.left(32));
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.step(), AwaitReply);
    QVERIFY(!rig.log().contains(QStringLiteral("Transmission finished")));

    rig.beacon(kNext);
    rig.clock.advanceTo(2300);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
    QVERIFY(rig.log().contains(QStringLiteral("Transmission finished")));
}

void TestFirmwareTransfer::repeatedBlockAdvancesProgressAgain() {
    BootloaderRig rig;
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
    // Two blocks taken: the repeat was sent but not accepted.
    QCOMPARE(rig.logic.progress(), (TransferProgress{3, 2, 32 + 2 * 1552, payload.size()}));
}

void TestFirmwareTransfer::pendingTickRunsBeforeTheLineIsTested() {
    BootloaderRig rig(Pacing::OnTick);
    const QByteArray payload = makePayload(32 + 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("pending.zeo"), kStandardHeader + payload));
    rig.logic.startUpdate();
    rig.clock.advanceTo(2050);
    rig.beacon(kInitialized);
    // The tick at 2100 is due but not yet handled when "Next" arrives: the handler lets it run first, so the first
    // piece goes out before the "Next" moves the step on.
    rig.clock.block(60);
    rig.beacon(kNext);
    QCOMPARE(rig.port.writes().last().bytes, "DataStart" + payload.left(32));
    QCOMPARE(rig.step(), SendNextBlock);
    rig.clock.advance(100);
    QCOMPARE(rig.port.writes().last().bytes, "DataNext" + payload.mid(32));
}

void TestFirmwareTransfer::startDuringTransferRestarts() {
    BootloaderRig rig;
    const QByteArray payload = makePayload(32 + 3 * 1552);
    rig.showWith(writeFile(m_dir, QStringLiteral("restart.zeo"), kStandardHeader + payload));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QCOMPARE(rig.logic.view().progressPosition, 6);
    rig.port.clearWrites();

    rig.logic.startUpdate();
    QCOMPARE(rig.step(), SendReset);
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QCOMPARE(rig.log().last(), QStringLiteral("Sending Initstring."));
    rig.clock.advanceTo(4250 + 50);
    rig.beacon(kInitialized);
    rig.clock.advanceTo(4400);
    QCOMPARE(transcript(rig.port),
             (Transcript{{3250, kReset}, {4050, kBootload}, {4300, "DataStart" + payload.left(32)}}));
    QVERIFY(rig.outcomes.isEmpty());
}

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
    BootloaderRig rig;
    const QByteArray payload = makePayload(32 + 3 * 1552 + 77);
    const QString path = writeFile(m_dir, QStringLiteral("changing.zeo"), kStandardHeader + payload);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);

    QFile file(path);
    switch (change) {
    case FileChange::Truncated:
        QVERIFY(file.resize(kStandardHeader.size()));
        break;
    case FileChange::Rewritten:
        QVERIFY(file.open(QIODevice::WriteOnly));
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
    for (int reply = 0; reply < 3; ++reply) {
        rig.clock.advance(100);
        rig.beacon(kNext);
    }
    rig.clock.advance(100);
    rig.beacon(kRestarting);
    rig.clock.advance(100);

    QByteArray sent;
    for (const FakeSerialPort::Write &w : rig.port.writes().mid(2))
        sent += w.bytes.mid(w.bytes.startsWith("DataStart") ? 9 : 8);
    QCOMPARE(sent, payload);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::Confirmed}}));
}

// A peer that floods the line cannot grow the log without bound: it keeps the last 100 000 lines.
void TestFirmwareTransfer::logKeepsTheLastLines() {
    BootloaderRig rig;
    rig.logic.onShown();
    QStringList added;
    rig.logic.setLogHandler([&added](const QString &line) { added.append(line); });
    QByteArray flood;
    for (int i = 0; i < 100005; ++i)
        flood += "$PZEO,NOISE," + QByteArray::number(i) + "\r\n";
    rig.port.inject(flood);
    QCOMPARE(rig.logic.view().log.size(), 100000);
    QCOMPARE(rig.logic.view().logTotal, 100005);
    QCOMPARE(rig.logic.view().log.first(), QStringLiteral("$PZEO,NOISE,5"));
    QCOMPARE(rig.logic.view().log.last(), QStringLiteral("$PZEO,NOISE,100004"));
    QCOMPARE(added.size(), 100005);
}

void TestFirmwareTransfer::ticksWithPortClosedDoNothing_data() {
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<BootloaderStep>("step");
    QTest::newRow("before the reset") << QByteArrayList{} << SendReset;
    QTest::newRow("before the first piece") << QByteArrayList{kInitialized} << SendFirstPiece;
    QTest::newRow("before a block") << QByteArrayList{kInitialized, kNext} << SendNextBlock;
    QTest::newRow("before the end") << QByteArrayList{kInitialized, kError} << EndTransfer;
}

void TestFirmwareTransfer::ticksWithPortClosedDoNothing() {
    QFETCH(QByteArrayList, replies);
    QFETCH(BootloaderStep, step);
    // On the tick, so that the machine rests at the steps that send.
    BootloaderRig rig(Pacing::OnTick);
    const QString path = fileWith(32 + 2 * 1552);
    rig.showWith(path);
    rig.logic.startUpdate();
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
    QVERIFY(rig.logic.transferFile());
    QVERIFY(rig.timer.enabled());
}

void TestFirmwareTransfer::deviceLostMidTransfer() {
    BootloaderRig rig;
    const QString path = fileWith(32 + 3 * 1552);
    rig.showWith(path);
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);

    rig.port.loseDevice(QStringLiteral("No such device"));
    QCOMPARE(rig.log().last(), QStringLiteral("Connection to the beacon lost."));
    QCOMPARE(rig.prompts.texts(), QStringList{QStringLiteral("Connection to the beacon lost.")});
    QCOMPARE(rig.prompts.shown().first().caption, QStringLiteral("ERROR"));
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.transferFile());
    QVERIFY(UpdateFile::scanHeader(path));
    QCOMPARE(rig.reports, (QList<BootloaderReport>{{BootloaderJob::Update, BootloaderOutcome::DeviceLost, Refusal::None,
                                                    QStringLiteral("No such device")}}));
    rig.clock.advance(20000);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestFirmwareTransfer::closingTheWindowEndsTheTransfer() {
    BootloaderRig rig;
    rig.showWith(fileWith(32 + 3 * 1552));
    rig.sendUntilFirstPiece();
    rig.beacon(kNext);
    rig.clock.advanceTo(2250);
    QVERIFY(rig.logic.transferRunning());

    rig.logic.onClosed();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.logic.view().progressPosition, 0);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.logic.transferFile());
    QVERIFY(!rig.logic.transferRunning());
    QCOMPARE(rig.logic.replyMode(), ReplyMode::Update);
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::Aborted}}));
}

enum class StartProblem { PortClosed, NoFileChosen, FileMissing, NoEndOfHeader, ShortPayload, Fifo, Directory };

void TestFirmwareTransfer::startRefused_data() {
    QTest::addColumn<StartProblem>("problem");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<Refusal>("refusal");
    QTest::newRow("port closed") << StartProblem::PortClosed
                                 << QStringList{"Please press \"Connect\" to COM-Port first."}
                                 << "Close this window and then \"Connect\" to COM-Port first."
                                 << Refusal::PortCannotOpen;
    QTest::newRow("no file chosen") << StartProblem::NoFileChosen << QStringList{"Please choose \"Update file\" first."}
                                    << "Please choose \"Update file\" first." << Refusal::NoUpdateFile;
    QTest::newRow("file gone") << StartProblem::FileMissing
                               << QStringList{"Failed to open %1", "Cannot use %1: No such file or directory."}
                               << "Please open update file!" << Refusal::NoUpdateFile;
    QTest::newRow("no end of header") << StartProblem::NoEndOfHeader
                                      << QStringList{"The update file has no end of header; nothing was sent."}
                                      << "The update file has no end of header; nothing was sent."
                                      << Refusal::BadUpdateFile;
    QTest::newRow("31 bytes of firmware")
        << StartProblem::ShortPayload
        << QStringList{"The update file holds fewer than 32 bytes of firmware; nothing was sent."}
        << "The update file holds fewer than 32 bytes of firmware; nothing was sent." << Refusal::BadUpdateFile;
    QTest::newRow("a FIFO in its place") << StartProblem::Fifo
                                         << QStringList{"Failed to open %1", "Cannot use %1: it is not a regular file."}
                                         << "Please open update file!" << Refusal::BadUpdateFile;
    QTest::newRow("a directory in its place")
        << StartProblem::Directory << QStringList{"Failed to open %1", "Cannot use %1: it is not a regular file."}
        << "Please open update file!" << Refusal::BadUpdateFile;
}

void TestFirmwareTransfer::startRefused() {
    QFETCH(StartProblem, problem);
    QFETCH(QStringList, logged);
    QFETCH(QString, dialog);
    QFETCH(Refusal, refusal);

    BootloaderRig rig;
    const QString name = QStringLiteral("refused-%1.zeo").arg(int(problem));
    QString path = fileWith(64, name);
    switch (problem) {
    case StartProblem::PortClosed:
        rig.logic.chooseUpdateFile(path);
        break;
    case StartProblem::NoFileChosen:
        rig.logic.onShown();
        break;
    case StartProblem::FileMissing:
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        break;
    case StartProblem::NoEndOfHeader:
        path = writeFile(m_dir, name, "SWver: 1\r\n\rfirmware\r\n");
        rig.showWith(path);
        break;
    case StartProblem::ShortPayload:
        path = writeFile(m_dir, name, kStandardHeader + makePayload(31));
        rig.showWith(path);
        break;
    case StartProblem::Fifo:
        // Chosen as a file, replaced by a FIFO before the start: opening it must not wait for a writer.
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case StartProblem::Directory:
        rig.showWith(path);
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        break;
    }
    const int before = rig.log().size();
    rig.prompts.clear();
    rig.logic.startUpdate();
    for (QString &line : logged)
        line.replace(QLatin1String("%1"), path);
    QCOMPARE(rig.log().mid(before), logged);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Warning);
    QCOMPARE(rig.prompts.shown().first().text, dialog);
    QCOMPARE(rig.step(), Idle);
    QVERIFY(!rig.logic.transferFile());
    QVERIFY(!rig.logic.transferRunning());
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.outcomes, (Outcomes{{BootloaderJob::Update, BootloaderOutcome::NotStarted}}));
    QCOMPARE(rig.reports.first().refusal, refusal);
}

void TestFirmwareTransfer::formShow() {
    BootloaderRig rig;
    QCOMPARE(rig.timer.interval(), 1);
    QVERIFY(!rig.timer.enabled());

    rig.logic.apply(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB0"), true, QStringLiteral("1.2.3")});
    rig.logic.onShown();
    QVERIFY(rig.port.isOpen());
    QCOMPARE(rig.port.portName(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(rig.port.settings(), SerialSettings{});
    QCOMPARE(rig.logic.view().currentVersion, QStringLiteral("1.2.3"));
    QVERIFY(rig.logic.view().configTabVisible);
    QVERIFY(!rig.logic.view().closeRequested);
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(rig.log().isEmpty());

    rig.logic.onClosed();
    rig.logic.apply(FirmwareHandOff{false, QStringLiteral("/dev/ttyUSB1"), false, QStringLiteral("1.2.3")});
    rig.logic.onShown();
    QCOMPARE(rig.port.portName(), QStringLiteral("/dev/ttyUSB1"));
    QVERIFY(!rig.logic.view().configTabVisible);
}

void TestFirmwareTransfer::formShowCannotOpenPort() {
    BootloaderRig rig;
    rig.logic.apply(BootloaderRig::handOff(true));
    rig.logic.chooseUpdateFile(fileWith(64));
    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.logic.onShown();
    QCOMPARE(rig.prompts.shown().size(), 1);
    const RecordingPrompts::Shown box = rig.prompts.shown().first();
    QCOMPARE(box.text, QStringLiteral("Could not open COM-Port for bootloader."));
    QCOMPARE(box.caption, QStringLiteral("ERROR"));
    QCOMPARE(box.icon, Prompts::Icon::Error);
    QVERIFY(rig.logic.view().closeRequested);
    // No grid set-up and no automatic start.
    QVERIFY(rig.cell(3).isEmpty());
    QVERIFY(rig.log().isEmpty());
    QCOMPARE(rig.step(), Idle);
    QCOMPARE(rig.reports, (QList<BootloaderReport>{{BootloaderJob::Update, BootloaderOutcome::NotStarted,
                                                    Refusal::PortCannotOpen, QStringLiteral("busy")}}));
}

void TestFirmwareTransfer::dkUpdateStartsAtOnce() {
    BootloaderRig rig;
    // The file chosen at an earlier showing stays chosen.
    rig.showWith(fileWith(64));
    rig.logic.onClosed();
    rig.logic.apply(BootloaderRig::handOff(true));
    rig.logic.onShown();
    QCOMPARE(rig.step(), SendReset);
    QCOMPARE(rig.log().last(), QStringLiteral("Sending Initstring."));
    rig.clock.advance(1000);
    QCOMPARE(rig.port.writes().last().bytes, kReset);
}

QTEST_GUILESS_MAIN(TestFirmwareTransfer)
#include "tst_firmware_transfer.moc"
