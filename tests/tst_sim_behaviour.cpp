/*
 * Checks a simulated beacon by feeding it bytes and comparing what comes back, with no serial port
 * or timer involved. A test turns command-line style options into a BeaconBehaviour, hands it
 * framed sentences or firmware frames through receive(), and reads the replies, their delays and
 * the close flag from the returned BeaconReaction. Firmware and record frames count only inside
 * the bootloader, so those tests first send a restart and then the bootloader word. runTransfer
 * plays the updating tool and condenses a whole transfer into a list of reply words, which the
 * transfer rows spell out as text. Beacons are built afresh in the test functions, so no beacon
 * state passes from one test to the next.
 */
#include "codec/crc.h"
#include "codec/nmea_codec.h"
#include "platform/message_capture.h"
#include "sim/beacon_behaviour.h"
#include "sim/zeo_image.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

namespace {

// Goes through the option parser, so test rows exercise the same option texts that it accepts. A
// rejected option aborts the whole run with qFatal: QFAIL contains a plain return and cannot be
// used in a function that returns a value.
BeaconBehaviour makeBeacon(const QStringList &args) {
    QString error;
    const auto options = BeaconSimOptions::parse(args, &error);
    if (!options)
        qFatal("bad options in a test row: %s", qPrintable(error));
    return BeaconBehaviour(*options);
}

// Takes the bare body and lets the beacon's own framing add "$", checksum and CR LF, so
// "PZEO,BOO,Next" becomes "$PZEO,BOO,Next*65" CR LF. Expected replies are often framed by it too,
// which would hide an error common to both sides; the literal lines in other tests cover that.
QByteArray request(const QString &body) {
    return BeaconBehaviour::sentenceLine(body);
}

// Latin-1 turns one byte into one character, so comparing the texts compares the bytes exactly.
// The delays are left out; tests that care about them look at the BeaconReply itself.
QStringList replyTexts(const BeaconReaction &reaction) {
    QStringList texts;
    for (const BeaconReply &reply : reaction.replies)
        texts << QString::fromLatin1(reply.bytes);
    return texts;
}

// The word a bootloader reply carries: "$PZEO,BOO,Next*65" CR LF gives "Next".
QString bootWord(const QByteArray &line) {
    // The sentence is trimmed first because the reply still carries its CR LF. With three fields
    // or more and "BOO" in the second, the third is the word; anything else gives "?", which
    // runTransfer treats as the end and which then shows up in the compared text.
    QStringList fields;
    nmea::split(QString::fromLatin1(line).trimmed(), fields);
    return fields.size() >= 3 && fields.at(1) == QLatin1String("BOO") ? fields.at(2) : QStringLiteral("?");
}

// Builds the 28-byte production record: hardware number at 0, serial at 1 to 9, model at 11 to 14,
// date at 16 to 21, CRC at 24 to 27, and zero bytes in the gaps. The texts must fill their fields:
// left() cuts longer ones, but replace() with a shorter one would shrink the record and shift what
// follows.
QByteArray makeRecord(quint8 hw, const QByteArray &serial, const QByteArray &model, const QByteArray &date,
                      bool goodCrc) {
    QByteArray record(28, '\0');
    record[0] = static_cast<char>(hw);
    record.replace(1, 9, serial.left(9));
    record.replace(11, 4, model.left(4));
    record.replace(16, 6, date.left(6));
    crc::State crc;
    crc::usePreset(crc, crc::Preset::Crc32_04C11DB7);
    // The CRC covers the 24 bytes before it, gaps included, so it has to be computed after the
    // fields are filled in.
    crc::feed(crc, record.constData(), 24);
    // Flipping the lowest bit is enough for a bad CRC, and it can never turn out right by
    // accident.
    quint32 value = crc::finish(crc) ^ (goodCrc ? 0u : 1u);
    // Lowest byte first: a value of 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i, value >>= 8)
        record[24 + i] = static_cast<char>(value & 0xFF);
    return record;
}

// The restart has to come first, because the beacon takes the bootloader word only after one. A
// failing QCOMPARE leaves just this helper; the calling test is marked as failed but runs on. Not
// usable with options that suppress the "Initialized" reply, such as --silent.
void enterBootloader(BeaconBehaviour &beacon) {
    beacon.receive(request("PZEO,SET,RESET"));
    const BeaconReaction reaction = beacon.receive(request("PZEO,BOO,ZEbootload"));
    QCOMPARE(replyTexts(reaction), QStringList{"$PZEO,BOO,Initialized*0E\r\n"});
}

// Outcome of one transfer. The replies hold bootloader words in order, possibly ending in
// "(closed)" or "(N replies)" where no single reply came back. The frame count includes resent
// frames and counts a frame once even when it went over in small pieces.
struct Transfer {
    QStringList replies;
    int framesSent = 0;
};

// Drives a transfer the way the firmware-update window does: the first piece behind "DataStart", then one block
// behind "DataNext" per "Next", the same block again per "Repeat", and no more once the payload is used up. Frames
// go over in pieces of `chunk` bytes (0: whole); when nothing answers, the line falls quiet.
Transfer runTransfer(BeaconBehaviour &beacon, const QByteArray &payload, qsizetype chunk) {
    Transfer transfer;
    // The block is kept after sending so that "Repeat" can send it again, while position counts
    // the payload bytes already handed out. For 1684 bytes position goes 32, 1584, 1684.
    QByteArray block = payload.left(32);
    qsizetype position = block.size();
    QByteArray frame = "DataStart" + block;
    // The limit keeps a beacon that asks for repeats without end from hanging the test run.
    for (int guard = 0; guard < 1000; ++guard) {
        BeaconReaction reaction;
        // The frame is never empty, since it starts with its command word even when the block has
        // no bytes. The step is therefore above zero and the inner loop ends.
        const qsizetype step = chunk > 0 ? chunk : frame.size();
        for (qsizetype at = 0; at < frame.size(); at += step) {
            const BeaconReaction part = beacon.receive(frame.mid(at, step));
            // The answer may come with one of several pieces, so replies and the close flag are
            // gathered over the whole frame before they are judged.
            reaction.replies += part.replies;
            reaction.closeDevice = reaction.closeDevice || part.closeDevice;
        }
        ++transfer.framesSent;
        // Only a frame that brought neither a reply nor a close gets the quiet line. If the beacon
        // stays silent even then, as with a dropped reply, the check below records "(0 replies)".
        if (reaction.replies.isEmpty() && !reaction.closeDevice)
            reaction = beacon.lineIdle();
        if (reaction.closeDevice) {
            transfer.replies << QStringLiteral("(closed)");
            break;
        }
        // The tool expects exactly one reply to a frame, so none or several end the transfer and
        // leave their number in the result.
        if (reaction.replies.size() != 1) {
            transfer.replies << QStringLiteral("(%1 replies)").arg(reaction.replies.size());
            break;
        }
        const QString word = bootWord(reaction.replies.first().bytes);
        transfer.replies << word;
        // A used-up payload alone is not enough to stop. With a payload of 32 bytes everything is
        // gone after "DataStart", yet the "Next" must still be followed by an empty "DataNext",
        // which closes the image.
        const bool exhausted = position >= payload.size() && frame.startsWith("DataNext");
        if (word == QLatin1String("Next") && !exhausted) {
            // mid() returns what is left when fewer than 1552 bytes remain, and nothing at the
            // end. From 1684 bytes come blocks of 1552 and 100.
            block = payload.mid(position, 1552);
            position += block.size();
            frame = "DataNext" + block;
        } else if (word == QLatin1String("Repeat")) {
            // Even the first piece is resent behind "DataNext"; position stays put because no new
            // payload is handed out.
            frame = "DataNext" + block;
        } else {
            // Reached by "Restarting", "Error", an unknown word, or a "Next" after the payload has
            // run out.
            break;
        }
    }
    return transfer;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot ending in
// _data first, to fill the table for the slot of the same name. Renaming one of such a pair
// without the other separates the rows from their test.
class TestSimBehaviour : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transcript_data();
    void transcript();
    void restartDelay();
    void bootloaderReplyTexts();
    void transfer_data();
    void transfer();
    void firmwareGoneUntilATransferCompletes_data();
    void firmwareGoneUntilATransferCompletes();
    void noiseNeverLooksLikeAReply();
    void replyFaults_data();
    void replyFaults();
    void faultsByChanceFollowTheSeed();
    void lateDeviceInformation();
    void restartingCountsOnlyWhenItWentOutWhole_data();
    void restartingCountsOnlyWhenItWentOutWhole();
    void repeatAlwaysTakesNoBlock();
    void productionRecord_data();
    void productionRecord();
    void closeAtTheRecordLosesIt();
    void floodRepliesWithWhatTheBeaconHolds();
    void stateShowsWhatTheBeaconHolds();
    void closedDeviceStaysSilent();
    void recoversFromJunkAfterAPause();
};

// Rows are transcripts: "> body" is sent as a framed sentence, "raw> text" as bytes, "< body" is a reply the beacon
// must send (framed here), and every send must be answered by exactly the "<" lines that follow it.
void TestSimBehaviour::transcript_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("script");

    // The option counts ships from 1 and the protocol counts slots from 0, so --ship 4 is read
    // back as slot 3. A slot that was never set reads as nine zeros.
    QTest::newRow("own identity and a slot, as configured")
        << QStringList{"--own", "366000001", "--firmware", "V3.0", "--ship", "4=211000004"}
        << QStringList{"> PZEO,GET,MMSI",    "< PZEO,GET,MMSI,366000001,V3.0",
                       "> PZEO,GET,NSHID,3", "< PZEO,GET,NSHID,3,211000004",
                       "> PZEO,GET,NSHID,7", "< PZEO,GET,NSHID,7,000000000"};
    // The X in the identity is deliberate: the beacon does not check what it is given, so only
    // reading back shows what is stored. Writing nine zeros makes a slot read like an unset one.
    QTest::newRow("writes are stored as sent and not answered")
        << QStringList{}
        << QStringList{
               "> PZEO,SET,MMSI,12345678X",       "> PZEO,SET,NSHID,5,000000042", "> PZEO,GET,MMSI",
               "< PZEO,GET,MMSI,12345678X,2.1.7", "> PZEO,GET,NSHID,5",           "< PZEO,GET,NSHID,5,000000042",
               "> PZEO,SET,NSHID,5,000000000",    "> PZEO,GET,NSHID,5",           "< PZEO,GET,NSHID,5,000000000"};
    // The right checksum of this request is 4C, so 4D is a wrong value and 4c is the right value
    // in the wrong case. The closing request proves both that the refused write changed nothing
    // and that the beacon still listens.
    QTest::newRow("a wrong or lower-case checksum is ignored, also for writes")
        << QStringList{}
        << QStringList{"raw> $PZEO,GET,MMSI*4D\r\n",
                       "raw> $PZEO,GET,MMSI*4c\r\n",
                       "raw> $PZEO,SET,MMSI,111111111*00\r\n",
                       "raw> $PZEO,GET,MMSI\r\n",
                       "> PZEO,GET,MMSI",
                       "< PZEO,GET,MMSI,211234560,2.1.7"};
    // The last request guards against a beacon that has merely gone deaf: silence before it counts
    // only if a valid request is still answered.
    QTest::newRow("slots outside 0 to 7 and unknown commands are not answered")
        << QStringList{} << QStringList{"> PZEO,GET,NSHID,8", "> PZEO,GET,NSHID,x",
                                        "> PZEO,GET,NSHID",   "> PZEO,GET,ALM",
                                        "> GPZDA,1,2,3",      "> PZEO,SET,NSHID,9,211000009",
                                        "> PZEO,GET,NSHID,1", "< PZEO,GET,NSHID,1,211987654"};
    // The bootloader word sent first gets no answer because no restart came before it. The
    // identity written inside the bootloader is lost, and the second restart leads back to normal
    // operation, where the old identity is reported.
    QTest::newRow("restart, bootloader only after a restart, identities ignored inside it")
        << QStringList{}
        << QStringList{"> PZEO,BOO,ZEbootload",
                       "> PZEO,SET,RESET",
                       "< PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234",
                       "> PZEO,BOO,ZEbootload",
                       "< PZEO,BOO,Initialized",
                       "> PZEO,GET,MMSI",
                       "> PZEO,SET,MMSI,999999999",
                       "> PZEO,SET,RESET",
                       "< PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234",
                       "> PZEO,GET,MMSI",
                       "< PZEO,GET,MMSI,211234560,2.1.7"};
    QTest::newRow("device information as configured")
        << QStringList{"--device", "PN:0815,HW:12,BL:2.00,SW:3.0.1,DATE:010118,SNR:180000042"}
        << QStringList{"> PZEO,SET,RESET", "< PZEO,BOO,DEV,PN:0815,HW:12,BL:2.00,SW:3.0.1,DATE:010118,SNR:180000042"};
    // Only matching requests use up the count. The request for slot 4 in between is answered and
    // leaves one drop for slot 3, so the third request for slot 3 is the first to get through.
    QTest::newRow("dropped replies come back after N requests, others unaffected")
        << QStringList{"--drop", "PZEO,GET,NSHID,3:2"}
        << QStringList{"> PZEO,GET,NSHID,3", "> PZEO,GET,NSHID,4", "< PZEO,GET,NSHID,4,000000000",
                       "> PZEO,GET,NSHID,3", "> PZEO,GET,NSHID,3", "< PZEO,GET,NSHID,3,000000000"};
    // Only the reply is lost. The restart itself takes place, which shows in the bootloader word
    // being accepted right after it.
    QTest::newRow("dropped device information")
        << QStringList{"--drop", "PZEO,SET,RESET:1"}
        << QStringList{"> PZEO,SET,RESET", "> PZEO,BOO,ZEbootload", "< PZEO,BOO,Initialized"};
    // The last digit is stored one higher, with 9 turning into 0, so 211000009 reads back as
    // 211000000. The slot written afterwards is stored unchanged, as only the own identity was
    // chosen.
    QTest::newRow("mismatch on the own identity: every write stores something else")
        << QStringList{"--mismatch", "own"}
        << QStringList{"> PZEO,SET,MMSI,211000009",    "> PZEO,GET,MMSI",    "< PZEO,GET,MMSI,211000000,2.1.7",
                       "> PZEO,SET,NSHID,0,211000001", "> PZEO,GET,NSHID,0", "< PZEO,GET,NSHID,0,211000001"};
    QTest::newRow("mismatch on one slot")
        << QStringList{"--mismatch", "2"}
        << QStringList{"> PZEO,SET,NSHID,2,000000000", "> PZEO,GET,NSHID,2", "< PZEO,GET,NSHID,2,000000001",
                       "> PZEO,SET,MMSI,211000009",    "> PZEO,GET,MMSI",    "< PZEO,GET,MMSI,211000009,2.1.7"};
    // With no reply to look at, the rows only demand silence here; transcript() then reads the
    // stored identity directly from the beacon.
    QTest::newRow("silent beacon still stores")
        << QStringList{"--silent"}
        << QStringList{"> PZEO,SET,MMSI,1", "> PZEO,GET,MMSI", "> PZEO,SET,RESET", "> PZEO,BOO,ZEbootload"};
    QTest::newRow("flooding beacon answers nothing and still stores")
        << QStringList{"--flood-fast"}
        << QStringList{"> PZEO,SET,MMSI,1", "> PZEO,GET,MMSI", "> PZEO,SET,RESET", "> PZEO,BOO,ZEbootload"};
    // Neither the restart nor the bootloader word is answered, and transcript() checks in addition
    // that the beacon did not enter the bootloader unnoticed.
    QTest::newRow("chattering beacon answers identities, never restarts into its bootloader")
        << QStringList{"--chatter-every", "500"}
        << QStringList{"> PZEO,SET,RESET", "> PZEO,BOO,ZEbootload", "> PZEO,GET,NSHID,1",
                       "< PZEO,GET,NSHID,1,211987654"};
}

void TestSimBehaviour::transcript() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, script);
    BeaconBehaviour beacon = makeBeacon(args);

    // The index also moves inside the body: the expected lines behind a send are consumed there,
    // so the next round starts at the next send. A "< " line reaches the top only when no send
    // stands before it, and fails as a mistake in the row.
    for (qsizetype i = 0; i < script.size(); ++i) {
        const QString &step = script.at(i);
        QByteArray sent;
        if (step.startsWith(QLatin1String("> ")))
            sent = request(step.mid(2));
        else if (step.startsWith(QLatin1String("raw> ")))
            sent = step.mid(5).toLatin1();
        else
            QFAIL(qPrintable(QStringLiteral("step %1 is not a send: %2").arg(i).arg(step)));
        QStringList expected;
        // An empty list is a real expectation: a send with no "< " line behind it must stay
        // unanswered.
        while (i + 1 < script.size() && script.at(i + 1).startsWith(QLatin1String("< ")))
            expected << QString::fromLatin1(request(script.at(++i).mid(2)));
        const BeaconReaction reaction = beacon.receive(sent);
        QVERIFY2(
            replyTexts(reaction) == expected,
            qPrintable(QStringLiteral("after %1 got %2").arg(step, replyTexts(reaction).join(QLatin1String("|")))));
    }
    // These rows write the identity "1" but get no reply that could show it, so the stored value
    // is checked here. A new row with one of these options has to contain the same write.
    if (args.contains(QLatin1String("--silent")) || args.contains(QLatin1String("--flood-fast")))
        QCOMPARE(beacon.ownMmsi(), QString("1"));
    if (args.contains(QLatin1String("--chatter-every")))
        QVERIFY(!beacon.inBootloader());
}

// The delay is a number carried in the reply and nobody waits for it here, so the test takes no
// time. It belongs to the device information after a restart; the answer to the bootloader word
// has none.
void TestSimBehaviour::restartDelay() {
    BeaconBehaviour standard = makeBeacon({});
    BeaconReaction reaction = standard.receive(request("PZEO,SET,RESET"));
    QCOMPARE(reaction.replies.size(), 1);
    QCOMPARE(reaction.replies.first().delayMs, 150);
    reaction = standard.receive(request("PZEO,BOO,ZEbootload"));
    QCOMPARE(reaction.replies.size(), 1);
    QCOMPARE(reaction.replies.first().delayMs, 0);

    BeaconBehaviour quick = makeBeacon({"--restart-delay", "40"});
    reaction = quick.receive(request("PZEO,SET,RESET"));
    QCOMPARE(reaction.replies.size(), 1);
    QCOMPARE(reaction.replies.first().delayMs, 40);
}

void TestSimBehaviour::bootloaderReplyTexts() {
    // The firmware-update window matches these lines by their first characters, checksum included.
    BeaconBehaviour beacon = makeBeacon({"--repeat-at", "1", "--error-at", "3"});
    enterBootloader(beacon);
    // Frames are counted from 0 and resent ones count too. Here "DataStart" is 0, the refused
    // block 1, its resend 2 and the block of 'b' 3, which is why --error-at 3 hits the last one.
    QCOMPARE(replyTexts(beacon.receive("DataStart" + makeZeoPayload(5000).left(32))),
             QStringList{"$PZEO,BOO,Next*65\r\n"});
    QCOMPARE(replyTexts(beacon.receive("DataNext" + QByteArray(1552, 'a'))),
             QStringList{QString::fromLatin1(request("PZEO,BOO,Repeat"))});
    QCOMPARE(replyTexts(beacon.receive("DataNext" + QByteArray(1552, 'a'))), QStringList{"$PZEO,BOO,Next*65\r\n"});
    QCOMPARE(replyTexts(beacon.receive("DataNext" + QByteArray(1552, 'b'))),
             QStringList{QString::fromLatin1(request("PZEO,BOO,Error"))});

    // A payload of 32 bytes fits into the first piece, yet the beacon answers "Next" to it and
    // restarts only on the empty "DataNext".
    BeaconBehaviour finishing = makeBeacon({});
    enterBootloader(finishing);
    finishing.receive("DataStart" + makeZeoPayload(32));
    QCOMPARE(replyTexts(finishing.receive("DataNext")), QStringList{"$PZEO,BOO,Restarting*75\r\n"});
}

void TestSimBehaviour::transfer_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qsizetype>("chunk");
    QTest::addColumn<QString>("replies");
    QTest::addColumn<bool>("complete");

    // The sizes are 4688 and 1684 bytes. The first ends on a block border, so no short block marks
    // its end; the second ends with a block of 100 bytes.
    const QByteArray exact = makeZeoPayload(32 + 3 * 1552);
    const QByteArray withTail = makeZeoPayload(32 + 1552 + 100);
    QByteArray plainTail = withTail;
    // Overwriting the first four bytes keeps the beacon from using the length declared in the
    // payload, so it has to find the end in another way. The size stays the same.
    plainTail.replace(0, 4, "XXXX");
    QByteArray plainExact = exact;
    plainExact.replace(0, 4, "XXXX");

    QTest::newRow("declared length, full blocks only")
        << exact << QStringList{} << qsizetype{0} << "Next Next Next Restarting" << true;
    QTest::newRow("declared length, short last block")
        << withTail << QStringList{} << qsizetype{0} << "Next Next Restarting" << true;
    // Seven bytes are fewer than either command word has, so even "DataStart" and "DataNext"
    // arrive split over two calls.
    QTest::newRow("declared length, arriving in small pieces")
        << withTail << QStringList{} << qsizetype{7} << "Next Next Restarting" << true;
    QTest::newRow("first piece only: the empty block ends it")
        << makeZeoPayload(32) << QStringList{} << qsizetype{0} << "Next Restarting" << true;
    QTest::newRow("no declared length: the short block ends it")
        << plainTail << QStringList{} << qsizetype{0} << "Next Next Restarting" << true;
    // The beacon sees nothing but full blocks and goes on asking. The fourth "Next" finds the
    // payload used up, so the tool stops and the image stays incomplete.
    QTest::newRow("no declared length, full blocks only: never complete")
        << plainExact << QStringList{} << qsizetype{0} << "Next Next Next Next" << false;
    QTest::newRow("length given on the command line")
        << plainExact << QStringList{"--image-size", QString::number(plainExact.size())} << qsizetype{0}
        << "Next Next Next Restarting" << true;
    // 1584 is 32 + 1552, so the first full block completes the image and the remaining 100 bytes
    // are never sent.
    QTest::newRow("command line wins over the declared length")
        << withTail << QStringList{"--image-size", "1584"} << qsizetype{0} << "Next Restarting" << true;
    // The refused first piece comes back behind "DataNext" and must still be taken as the start of
    // the image, including its declared length.
    QTest::newRow("repeat of the first piece, resent behind DataNext")
        << withTail << QStringList{"--repeat-at", "0"} << qsizetype{0} << "Repeat Next Next Restarting" << true;
    QTest::newRow("repeat of the first piece in small pieces")
        << withTail << QStringList{"--repeat-at", "0"} << qsizetype{5} << "Repeat Next Next Restarting" << true;
    QTest::newRow("repeat of a middle block")
        << exact << QStringList{"--repeat-at", "2"} << qsizetype{0} << "Next Next Repeat Next Restarting" << true;
    QTest::newRow("three repeats in a row of a middle block")
        << exact << QStringList{"--repeat-at", "2", "--repeat-times", "3"} << qsizetype{0}
        << "Next Next Repeat Repeat Repeat Next Restarting" << true;
    QTest::newRow("two repeats in a row of the first piece, in small pieces")
        << withTail << QStringList{"--repeat-at", "0", "--repeat-times", "2"} << qsizetype{6}
        << "Repeat Repeat Next Next Restarting" << true;
    // runTransfer ignores the delays, so a late reply must give the same words as a punctual one.
    QTest::newRow("late replies change nothing but their time")
        << withTail << QStringList{"--late", "DataNext:2"} << qsizetype{0} << "Next Next Restarting" << true;
    // "last" means the frame that would complete the image, here the third. Its resend then gets
    // the "Restarting" that the first attempt did not.
    QTest::newRow("repeat of the last block")
        << withTail << QStringList{"--repeat-at", "last"} << qsizetype{0} << "Next Next Repeat Restarting" << true;
    // Without a declared length only the shortness of the block tells that it is the last, so the
    // beacon has to know that before it chooses between "Repeat" and "Restarting".
    QTest::newRow("repeat of the short last block without declared length")
        << plainTail << QStringList{"--repeat-at", "last"} << qsizetype{0} << "Next Next Repeat Restarting" << true;
    QTest::newRow("error at the first piece")
        << withTail << QStringList{"--error-at", "0"} << qsizetype{0} << "Error" << false;
    QTest::newRow("error at a block") << exact << QStringList{"--error-at", "2"} << qsizetype{0} << "Next Next Error"
                                      << false;
    QTest::newRow("error at the last block")
        << withTail << QStringList{"--error-at", "last"} << qsizetype{0} << "Next Next Error" << false;
    QTest::newRow("close at a block") << exact << QStringList{"--close-at", "1"} << qsizetype{0} << "Next (closed)"
                                      << false;
    QTest::newRow("close at the last block")
        << withTail << QStringList{"--close-at", "last"} << qsizetype{0} << "Next Next (closed)" << false;
    // The drop matches the command word of the frame. The first "DataNext" gets no answer, the
    // tool has nothing to react to, and the transfer ends there.
    QTest::newRow("dropped Next leaves the tool waiting")
        << withTail << QStringList{"--drop", "DataNext:1"} << qsizetype{0} << "Next (0 replies)" << false;
}

void TestSimBehaviour::transfer() {
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, args);
    QFETCH(qsizetype, chunk);
    QFETCH(QString, replies);
    QFETCH(bool, complete);

    BeaconBehaviour beacon = makeBeacon(args);
    // Only options that leave the restart and the bootloader word alone work in these rows; a
    // fault on those replies would fail here, before the transfer begins.
    enterBootloader(beacon);
    const Transfer transfer = runTransfer(beacon, payload, chunk);
    QCOMPARE(transfer.replies.join(QLatin1Char(' ')), replies);
    QCOMPARE(beacon.imageComplete(), complete);
    // Accepted frames only, in order: a repeated block is in the image once.
    QVERIFY(payload.startsWith(beacon.image()));
    if (complete) {
        // The size is taken from the last argument, so a row that uses --image-size must put it at
        // the end of its list.
        const qsizetype expected = args.contains("--image-size") ? args.last().toLongLong() : payload.size();
        QCOMPARE(beacon.image().size(), expected);
        QVERIFY(!beacon.inBootloader());
    }
    // The beacon counts frames and not pieces, including those it refused, answered with an error
    // or closed on.
    QCOMPARE(beacon.framesReceived(), transfer.framesSent);
    // Once the first piece is taken the old firmware is gone, until an image is complete.
    QCOMPARE(beacon.firmwareMissing(), !beacon.image().isEmpty() && !complete);
}

void TestSimBehaviour::firmwareGoneUntilATransferCompletes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("interrupted"); // what the tool sent before it went quiet
    QTest::addColumn<bool>("completes");         // a whole transfer afterwards brings the firmware back
    // Nothing is sent before the check: a beacon started this way has no firmware from the
    // beginning.
    QTest::newRow("started in the bootloader") << QStringList{"--in-bootloader"} << QByteArray() << true;
    QTest::newRow("tool gone after the first piece")
        << QStringList{} << "DataStart" + makeZeoPayload(32 + 1552 + 100).left(32) << true;
    // The fault stays: every transfer ends with Error at the same frame.
    QTest::newRow("error at a block") << QStringList{"--error-at", "1"} << QByteArray() << false;
}

void TestSimBehaviour::firmwareGoneUntilATransferCompletes() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, interrupted);
    QFETCH(bool, completes);

    BeaconBehaviour beacon = makeBeacon(args);
    // Brings the beacon to the state without firmware in one of three ways: an interrupted
    // transfer, a transfer ending in an error, or no action when the options already start it
    // there.
    if (!interrupted.isEmpty()) {
        enterBootloader(beacon);
        QCOMPARE(replyTexts(beacon.receive(interrupted)), QStringList{"$PZEO,BOO,Next*65\r\n"});
    } else if (!completes) {
        enterBootloader(beacon);
        QCOMPARE(runTransfer(beacon, makeZeoPayload(32 + 1552 + 100), 0).replies.join(' '), QString("Next Error"));
    }
    QVERIFY(beacon.firmwareMissing());
    QCOMPARE(beacon.state().value("firmware_missing").toBool(), true);
    // No identity request is answered, also after a restart; the bootloader answers its own commands.
    QVERIFY(beacon.receive(request("PZEO,GET,MMSI")).replies.isEmpty());
    // The device information still names SW:2.1.7, so the restart reply does not tell whether the
    // firmware is there. Silence on the identity request and the state do.
    QCOMPARE(replyTexts(beacon.receive(request("PZEO,SET,RESET"))),
             QStringList{"$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*59\r\n"});
    QVERIFY(beacon.receive(request("PZEO,GET,MMSI")).replies.isEmpty());
    QVERIFY(beacon.floodReply().replies.isEmpty());
    // The error option stays in force and would end another transfer in the same way, so this row
    // stops here.
    if (!completes)
        return;
    enterBootloader(beacon);
    // The version passed into the payload is what the identity reply must name afterwards. Using
    // 2.2.0 instead of the usual 2.1.7 shows that the new image is in use and not the old firmware
    // brought back.
    const QByteArray payload = makeZeoPayload(32 + 1552 + 100, QStringLiteral("2.2.0"));
    QCOMPARE(runTransfer(beacon, payload, 0).replies.join(' '), QString("Next Next Restarting"));
    QVERIFY(!beacon.firmwareMissing());
    QCOMPARE(replyTexts(beacon.receive(request("PZEO,GET,MMSI"))),
             QStringList{"$PZEO,GET,MMSI,211234560,2.2.0*48\r\n"});
}

void TestSimBehaviour::noiseNeverLooksLikeAReply() {
    BeaconBehaviour beacon = makeBeacon({"--noise"});
    // The main window cuts the line at CR LF; what it gets must hold the requested replies and nothing else that it
    // would take for an identity or bootloader reply.
    MessageCapture capture(QByteArrayLiteral("\r\n"));
    QList<QByteArray> messages;
    QSet<QByteArray> noiseSent;
    for (int i = 0; i < 20; ++i) {
        const BeaconReaction reaction = beacon.receive(request("PZEO,GET,NSHID,1"));
        // The noise comes first and the requested reply second; the next line relies on that
        // order.
        QCOMPARE(reaction.replies.size(), 2);
        noiseSent.insert(reaction.replies.at(0).bytes);
        for (const BeaconReply &reply : reaction.replies)
            messages += capture.feedCollect(reply.bytes);
    }
    // Twenty requests with two replies each must give forty messages. A different number would
    // mean that noise swallowed a line end or added one.
    QCOMPARE(messages.size(), 40);
    QStringList identityReplies;
    for (const QByteArray &message : messages) {
        QStringList fields;
        // The captured message still ends in CR, as the expected list below shows, and that one
        // byte is taken off before the fields are split.
        const nmea::SentenceKind kind = nmea::split(QString::fromLatin1(message.chopped(1)), fields);
        if (kind == nmea::SentenceKind::Mmsi || kind == nmea::SentenceKind::ShipId)
            identityReplies << QString::fromLatin1(message);
        QVERIFY2(!message.startsWith("$PZEO,BOO"), message.constData());
    }
    QCOMPARE(identityReplies, QStringList(20, QStringLiteral("$PZEO,GET,NSHID,1,211987654*0C\r")));
    // Twenty replies go round the whole list: every kind of noise has been on the line.
    QCOMPARE(noiseSent.size(), 8);
}

// Rows send the same request again and again; each entry of `replies` says what the beacon answers to one of them:
// "none", "good", "late MS" (the good reply, MS later), "bad checksum", "garbled", or a literal reply line.
void TestSimBehaviour::replyFaults_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("good");
    QTest::addColumn<QStringList>("replies");

    // Written out with their checksums instead of being built with request(), so that the beacon's
    // framing is compared with fixed text.
    const QByteArray mmsi = "$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n";
    const QByteArray slot1 = "$PZEO,GET,NSHID,1,211987654*0C\r\n";
    QTest::newRow("wrong checksum twice, then good")
        << QStringList{"--bad-checksum", "PZEO,GET,MMSI:2"} << "PZEO,GET,MMSI" << mmsi
        << QStringList{"bad checksum", "bad checksum", "good", "good"};
    QTest::newRow("garbled once, a prefix of the body chooses the requests")
        << QStringList{"--garble", "PZEO,GET,NSHID:1"} << "PZEO,GET,NSHID,1" << slot1 << QStringList{"garbled", "good"};
    QTest::newRow("lower-case checksum digits") << QStringList{"--lower-case", "PZEO,GET,MMSI:1"} << "PZEO,GET,MMSI"
                                                << mmsi << QStringList{"$PZEO,GET,MMSI,211234560,2.1.7*4c\r\n", "good"};
    // The checksum 49 has no letters, so the fault is used up without changing a byte and the
    // reply counts as good.
    QTest::newRow("lower-case leaves decimal digits as they are")
        << QStringList{"--own", "211000003", "--lower-case", "PZEO,GET,MMSI:1"} << "PZEO,GET,MMSI"
        << QByteArray("$PZEO,GET,MMSI,211000003,2.1.7*49\r\n") << QStringList{"good", "good"};
    QTest::newRow("late by the default") << QStringList{"--late", "PZEO,GET:1"} << "PZEO,GET,NSHID,1" << slot1
                                         << QStringList{"late 1500", "good"};
    QTest::newRow("late by a chosen time")
        << QStringList{"--late", "PZEO,GET:2", "--late-by", "2500"} << "PZEO,GET,NSHID,1" << slot1
        << QStringList{"late 2500", "late 2500", "good"};
    // All five faults match the request, but a reply takes only one and uses up only that count.
    // The order is drop, bad checksum, garble, lower case, late; the options are given in another
    // order to show that theirs does not matter.
    QTest::newRow("one fault per reply, in the order of the help text")
        << QStringList{"--late",          "PZEO,GET,MMSI:1", "--lower-case",    "PZEO,GET,MMSI:1", "--garble",
                       "PZEO,GET,MMSI:1", "--drop",          "PZEO,GET,MMSI:1", "--bad-checksum",  "PZEO,GET,MMSI:1"}
        << "PZEO,GET,MMSI" << mmsi
        << QStringList{"none", "bad checksum", "garbled", "$PZEO,GET,MMSI,211234560,2.1.7*4c\r\n", "late 1500", "good"};
    QTest::newRow("other requests untouched")
        << QStringList{"--drop", "PZEO,GET,NSHID,3:5", "--garble", "PZEO,GET,MMSI:5"} << "PZEO,GET,NSHID,1" << slot1
        << QStringList{"good", "good"};
    // A number with a percent sign is a chance for each reply and not a count, so unlike the other
    // rows the fault never runs out.
    QTest::newRow("every reply by a chance of 100 percent")
        << QStringList{"--bad-checksum", "PZEO:100%"} << "PZEO,GET,NSHID,1" << slot1
        << QStringList{"bad checksum", "bad checksum", "bad checksum", "bad checksum"};
}

void TestSimBehaviour::replyFaults() {
    QFETCH(QStringList, args);
    QFETCH(QString, body);
    QFETCH(QByteArray, good);
    QFETCH(QStringList, replies);
    BeaconBehaviour beacon = makeBeacon(args);
    const qsizetype star = good.indexOf('*');

    for (const QString &expected : replies) {
        const BeaconReaction reaction = beacon.receive(request(body));
        const QString context = QStringLiteral("expected %1").arg(expected);
        if (expected == QLatin1String("none")) {
            QVERIFY2(reaction.replies.isEmpty(), qPrintable(context));
            continue;
        }
        QVERIFY2(reaction.replies.size() == 1, qPrintable(context));
        const BeaconReply &reply = reaction.replies.first();
        const QString text = QString::fromLatin1(reply.bytes);
        if (expected == QLatin1String("good")) {
            // Compares bytes and delay together, so a good reply must also come without delay. The
            // extra parentheses keep the macro from splitting its arguments at the comma inside
            // the braces.
            QCOMPARE(reply, (BeaconReply{good, 0}));
        } else if (expected.startsWith(QLatin1String("late "))) {
            // The digits behind "late " are the delay in milliseconds: "late 2500" gives 2500. The
            // bytes must be those of the good reply.
            QCOMPARE(reply, (BeaconReply{good, expected.mid(5).toInt()}));
        } else if (expected == QLatin1String("bad checksum")) {
            // The same sentence behind other upper-case digits.
            QCOMPARE(reply.bytes.left(star + 1), good.left(star + 1));
            QCOMPARE(reply.bytes.size(), good.size());
            QVERIFY2(reply.bytes.mid(star + 1, 2) != good.mid(star + 1, 2), reply.bytes.constData());
            // Without this check a reply with merely lower-case digits, which is a fault of its
            // own, would pass as a wrong checksum when the digits contain a letter.
            QCOMPARE(reply.bytes.mid(star + 1, 2).toUpper(), reply.bytes.mid(star + 1, 2));
            QVERIFY(reply.bytes.endsWith("\r\n"));
            QVERIFY(!nmea::checksumOk(text.trimmed()));
        } else if (expected == QLatin1String("garbled")) {
            // One printable character between "$" and "*" differs, and it is no frame character.
            QCOMPARE(reply.bytes.size(), good.size());
            // Positions are collected instead of stopping at the first difference, so a second
            // changed byte fails the test too.
            QList<qsizetype> differing;
            for (qsizetype i = 0; i < good.size(); ++i) {
                if (reply.bytes.at(i) != good.at(i))
                    differing << i;
            }
            QCOMPARE(differing.size(), 1);
            QVERIFY(differing.first() > 0 && differing.first() < star);
            const char c = reply.bytes.at(differing.first());
            // A "$", "*" or comma would shift the limits of the sentence or its fields; the fault
            // may spoil the content only, and the checksum has to reveal it.
            QVERIFY2(c > 0x20 && c < 0x7F && c != '$' && c != '*' && c != ',', reply.bytes.constData());
            QVERIFY(!nmea::checksumOk(text.trimmed()));
        } else {
            QCOMPARE(reply, (BeaconReply{expected.toLatin1(), 0}));
        }
    }
}

void TestSimBehaviour::faultsByChanceFollowTheSeed() {
    const QByteArray good = "$PZEO,GET,NSHID,1,211987654*0C\r\n";
    // Builds a new beacon per call, so the random sequence starts again from the seed. The result
    // has one character per request: "-" for no reply, "o" for the good one and "x" for an altered
    // one.
    const auto run = [&good](quint32 seed) {
        BeaconBehaviour beacon =
            makeBeacon({"--drop", "PZEO,GET:30%", "--garble", "PZEO,GET:30%", "--seed", QString::number(seed)});
        QString outcomes;
        for (int i = 0; i < 200; ++i) {
            const BeaconReaction reaction = beacon.receive(request("PZEO,GET,NSHID,1"));
            outcomes += reaction.replies.isEmpty()               ? QLatin1Char('-')
                        : reaction.replies.first().bytes == good ? QLatin1Char('o')
                                                                 : QLatin1Char('x');
        }
        return outcomes;
    };
    const QString first = run(7);
    QCOMPARE(run(7), first);
    QVERIFY(run(8) != first);
    // About 30 % of 200 dropped, and about 30 % of the rest garbled.
    const auto dropped = first.count(QLatin1Char('-'));
    // Garbling can only hit replies that were not dropped: about 60 of 200 are dropped, and 30 %
    // of the remaining 140 is about 42. The limits are wide around these numbers because a single
    // run of 200 scatters.
    const auto garbled = first.count(QLatin1Char('x'));
    QVERIFY2(dropped >= 35 && dropped <= 85, qPrintable(first));
    QVERIFY2(garbled >= 20 && garbled <= 65, qPrintable(first));
}

void TestSimBehaviour::lateDeviceInformation() {
    BeaconBehaviour beacon = makeBeacon({"--late", "PZEO,SET,RESET:1", "--late-by", "1000"});
    // Ends at the "*", so only the start of the reply is compared and its checksum is left open.
    const QByteArray device = "$PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234*";
    BeaconReaction reaction = beacon.receive(request("PZEO,SET,RESET"));
    QCOMPARE(reaction.replies.size(), 1);
    QVERIFY(reaction.replies.first().bytes.startsWith(device));
    // The lateness is added to the normal restart delay: 150 + 1000. The second restart has used
    // up the fault and is back at 150.
    QCOMPARE(reaction.replies.first().delayMs, 1150);
    reaction = beacon.receive(request("PZEO,SET,RESET"));
    QCOMPARE(reaction.replies.size(), 1);
    QCOMPARE(reaction.replies.first().delayMs, 150);
    QCOMPARE(beacon.repliesLate(), 1);
}

void TestSimBehaviour::restartingCountsOnlyWhenItWentOutWhole_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("sent");
    QTest::newRow("plain") << QStringList{} << true;
    QTest::newRow("late") << QStringList{"--late", "DataNext:1"} << true;
    // The reply is "$PZEO,BOO,Restarting*75", whose checksum has no letters. It leaves the beacon
    // unaltered and so counts as sent.
    QTest::newRow("lower-case leaves 75 as it is") << QStringList{"--lower-case", "DataNext:1"} << true;
    QTest::newRow("dropped") << QStringList{"--drop", "DataNext:1"} << false;
    QTest::newRow("wrong checksum") << QStringList{"--bad-checksum", "DataNext:1"} << false;
    QTest::newRow("garbled") << QStringList{"--garble", "DataNext:1"} << false;
    QTest::newRow("silent") << QStringList{"--silent"} << false;
}

void TestSimBehaviour::restartingCountsOnlyWhenItWentOutWhole() {
    QFETCH(QStringList, args);
    QFETCH(bool, sent);
    BeaconBehaviour beacon = makeBeacon(args);
    // Sent by hand because enterBootloader demands the "Initialized" reply, which the silent
    // beacon does not give.
    beacon.receive(request("PZEO,SET,RESET"));
    beacon.receive(request("PZEO,BOO,ZEbootload"));
    // The first piece alone: its "Next" is followed by the empty block that completes the image.
    beacon.receive("DataStart" + makeZeoPayload(32));
    const BeaconReaction reaction = beacon.receive("DataNext");
    // The image is complete in all rows, whatever happens to the reply. Completing it and getting
    // "Restarting" out whole are two separate facts, and only the second one differs between the
    // rows.
    QVERIFY(reaction.imageCompleted);
    QVERIFY(beacon.imageComplete());
    QCOMPARE(beacon.restartingSent(), sent);
    QCOMPARE(beacon.state().value("image").toObject().value("restarting_sent").toBool(), sent);
}

void TestSimBehaviour::repeatAlwaysTakesNoBlock() {
    BeaconBehaviour beacon = makeBeacon({"--repeat-always"});
    enterBootloader(beacon);
    const QByteArray firstPiece = makeZeoPayload(5000).left(32);
    QCOMPARE(replyTexts(beacon.receive("DataStart" + firstPiece)), QStringList{"$PZEO,BOO,Repeat*75\r\n"});
    for (int i = 0; i < 9; ++i)
        QCOMPARE(replyTexts(beacon.receive("DataNext" + firstPiece)), QStringList{"$PZEO,BOO,Repeat*75\r\n"});
    // One "DataStart" and nine resends make ten repeats. As none was accepted, the image is still
    // empty and the beacon waits in its bootloader.
    QCOMPARE(beacon.repeatsSent(), 10);
    QCOMPARE(beacon.image(), QByteArray());
    QVERIFY(beacon.inBootloader());
}

void TestSimBehaviour::productionRecord_data() {
    QTest::addColumn<bool>("goodCrc");
    QTest::addColumn<QString>("deviceLine");
    // Hardware number, model, date and serial come from the record, while BL and SW keep their
    // configured values.
    QTest::newRow("good CRC: the next restart reports the new record")
        << true << "PZEO,BOO,DEV,PN:0815,HW:44,BL:1.04,SW:2.1.7,DATE:010118,SNR:180000042";
    QTest::newRow("bad CRC: kept, device information unchanged")
        << false << "PZEO,BOO,DEV,PN:4711,HW:03,BL:1.04,SW:2.1.7,DATE:150326,SNR:260001234";
}

void TestSimBehaviour::productionRecord() {
    QFETCH(bool, goodCrc);
    QFETCH(QString, deviceLine);
    // The hardware number has one byte, so 300 is cut to 44, which is the HW:44 of the expected
    // line.
    const QByteArray record = makeRecord(300 & 0xFF, "180000042", "0815", "010118", goodCrc);

    BeaconBehaviour beacon = makeBeacon({});
    // Outside the bootloader the same bytes must have no effect, which makes the second attempt
    // below meaningful.
    const BeaconReaction outside = beacon.receive("ConfigStart" + record);
    QVERIFY(!outside.recordStored);
    QVERIFY(beacon.record().isEmpty());

    enterBootloader(beacon);
    const BeaconReaction stored = beacon.receive("ConfigStart" + record);
    // The beacon stores the record without a reply, so the flag in the reaction is the only
    // immediate sign of it. A record with a bad CRC is stored as well and differs only in
    // recordValid().
    QVERIFY(stored.recordStored);
    QVERIFY(stored.replies.isEmpty());
    QCOMPARE(beacon.record(), record);
    QCOMPARE(beacon.recordValid(), goodCrc);
    QCOMPARE(replyTexts(beacon.receive(request("PZEO,SET,RESET"))),
             QStringList{QString::fromLatin1(request(deviceLine))});
}

void TestSimBehaviour::closeAtTheRecordLosesIt() {
    BeaconBehaviour beacon = makeBeacon({"--close-at", "record"});
    // Transfers are not affected.
    enterBootloader(beacon);
    QCOMPARE(runTransfer(beacon, makeZeoPayload(32 + 100), 0).replies.join(QLatin1Char(' ')),
             QString("Next Restarting"));
    // The finished transfer has left the bootloader, so it has to be entered again before the
    // record can be sent.
    enterBootloader(beacon);
    // The record has a good CRC, so its loss can only come from the close.
    const BeaconReaction reaction = beacon.receive("ConfigStart" + makeRecord(3, "260009876", "4712", "010118", true));
    QVERIFY(reaction.closeDevice);
    QVERIFY(!reaction.recordStored);
    QVERIFY(beacon.deviceClosed());
    QCOMPARE(beacon.record(), QByteArray());
    QVERIFY(beacon.receive(request("PZEO,SET,RESET")).replies.isEmpty());
}

void TestSimBehaviour::floodRepliesWithWhatTheBeaconHolds() {
    BeaconBehaviour beacon = makeBeacon({"--ship", "3=211000003"});
    // Returns "?" unless there is exactly one reply, so a silent flood fails as a text comparison.
    // Calling it moves the flood on by one; the order of the checks below is therefore part of the
    // test.
    const auto next = [&beacon] {
        const BeaconReaction reaction = beacon.floodReply();
        return reaction.replies.size() == 1 ? QString::fromLatin1(reaction.replies.first().bytes) : QString("?");
    };
    QCOMPARE(next(), QString("$PZEO,GET,MMSI,211234560,2.1.7*4C\r\n"));
    QCOMPARE(next(), QString("$PZEO,GET,NSHID,0,244123456*0B\r\n"));
    QCOMPARE(next(), QString("$PZEO,GET,NSHID,1,211987654*0C\r\n"));
    QCOMPARE(next(), QString("$PZEO,GET,NSHID,2,211000003*0D\r\n"));
    // One round has nine replies: the own identity and slots 0 to 7. Four have been seen, so five
    // more slots complete it and the next reply is the identity again.
    for (int i = 0; i < 5; ++i)
        QVERIFY(next().startsWith("$PZEO,GET,NSHID,"));
    // Round again, with what a write has stored.
    beacon.receive(request("PZEO,SET,MMSI,366000002"));
    QCOMPARE(next(), QString("$PZEO,GET,MMSI,366000002,2.1.7*49\r\n"));
    enterBootloader(beacon);
    QVERIFY(beacon.floodReply().replies.isEmpty());
}

void TestSimBehaviour::stateShowsWhatTheBeaconHolds() {
    // Both faults have a count of one and separate requests, so the two requests to slots 0 and 1
    // below use them up and leave exactly one dropped and one corrupted reply in the counts.
    BeaconBehaviour beacon = makeBeacon({"--drop", "PZEO,GET,NSHID,0:1", "--garble", "PZEO,GET,NSHID,1:1"});
    beacon.receive(request("PZEO,SET,MMSI,366000001"));
    beacon.receive(request("PZEO,SET,NSHID,3,211000004"));
    beacon.receive(request("PZEO,GET,NSHID,0"));
    beacon.receive(request("PZEO,GET,NSHID,1"));
    enterBootloader(beacon);
    // The payload goes over as three frames of 32, 1552 and 7 bytes.
    const QByteArray payload = makeZeoPayload(32 + 1552 + 7);
    QCOMPARE(runTransfer(beacon, payload, 0).replies.join(QLatin1Char(' ')), QString("Next Next Restarting"));
    enterBootloader(beacon);
    const QByteArray record = makeRecord(7, "260009876", "4712", "010118", true);
    beacon.receive("ConfigStart" + record);

    const QJsonObject state = beacon.state();
    QCOMPARE(state.value("own_mmsi").toString(), QString("366000001"));
    QCOMPARE(state.value("firmware").toString(), QString("2.1.7"));
    QCOMPARE(state.value("ships").toArray(), (QJsonArray{"244123456", "211987654", "000000000", "211000004",
                                                         "000000000", "000000000", "000000000", "000000000"}));
    // The record's values appear without another restart, and the bootloader has been left once
    // the record is stored.
    QCOMPARE(state.value("device").toArray(),
             (QJsonArray{"PN:4712", "HW:07", "BL:1.04", "SW:2.1.7", "DATE:010118", "SNR:260009876"}));
    QCOMPARE(state.value("in_bootloader").toBool(), false);
    QCOMPARE(state.value("closed").toBool(), false);
    const QJsonObject image = state.value("image").toObject();
    QCOMPARE(image.value("size").toInteger(), payload.size());
    QCOMPARE(image.value("sha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(image.value("complete").toBool(), true);
    QCOMPARE(image.value("restarting_sent").toBool(), true);
    const QJsonObject stored = state.value("record").toObject();
    QCOMPARE(stored.value("hex").toString(), QString::fromLatin1(record.toHex().toUpper()));
    QCOMPARE(stored.value("crc_ok").toBool(), true);
    const QJsonObject counts = state.value("counts").toObject();
    QCOMPARE(counts.value("replies_dropped").toInt(), 1);
    QCOMPARE(counts.value("replies_corrupted").toInt(), 1);
    QCOMPARE(counts.value("replies_late").toInt(), 0);
    // Three frames of the transfer and one for the record; the second way into the bootloader does
    // not reset the count.
    QCOMPARE(counts.value("frames").toInt(), 4);
}

void TestSimBehaviour::closedDeviceStaysSilent() {
    BeaconBehaviour beacon = makeBeacon({"--close-at", "0"});
    enterBootloader(beacon);
    // Frame 0 is the first piece, so the device closes before any block is sent. After that even a
    // restart gets no answer, since nothing reopens it.
    QVERIFY(beacon.receive("DataStart" + makeZeoPayload(100).left(32)).closeDevice);
    QVERIFY(beacon.deviceClosed());
    QVERIFY(beacon.receive(request("PZEO,GET,MMSI")).replies.isEmpty());
    QVERIFY(beacon.receive(request("PZEO,SET,RESET")).replies.isEmpty());
}

void TestSimBehaviour::recoversFromJunkAfterAPause() {
    static const QByteArray pieces[] = {"DataStart",
                                        "DataNext",
                                        "ConfigStart",
                                        "Data",
                                        "$PZEO,",
                                        "*4C",
                                        "\r\n",
                                        "$PZEO,BOO,ZEbootload*75\r\n",
                                        "$PZEO,SET,RESET*17\r\n",
                                        "\0\xff"};
    // The fixed seed makes the junk the same in every run, so a failure can be repeated.
    QRandomGenerator random(4711);
    for (int round = 0; round < 50; ++round) {
        BeaconBehaviour beacon = makeBeacon({"--repeat-at", "2", "--error-at", "5"});
        for (int i = 0; i < 40; ++i) {
            // About a third of the steps send 1 to 399 random bytes, as the upper limit of
            // bounded() is excluded; the others send fragments that look like the start, middle or
            // end of real traffic.
            if (random.bounded(3) == 0) {
                QByteArray junk(random.bounded(1, 400), '\0');
                for (char &byte : junk)
                    byte = static_cast<char>(random.bounded(256));
                beacon.receive(junk);
            } else {
                beacon.receive(pieces[random.bounded(int(std::size(pieces)))]);
            }
        }
        // The quiet line has to end whatever unfinished input the junk left behind. Without it the
        // restart below could be taken as the rest of a frame.
        beacon.lineIdle();
        const BeaconReaction restart = beacon.receive(request("PZEO,SET,RESET"));
        QCOMPARE(restart.replies.size(), 1);
        QVERIFY(restart.replies.first().bytes.startsWith("$PZEO,BOO,DEV,"));
        // A normal answer shows that the beacon is out of its bootloader, and the starting value
        // in slot 1 shows that the junk has not written there.
        QCOMPARE(replyTexts(beacon.receive(request("PZEO,GET,NSHID,1"))),
                 QStringList{QString::fromLatin1(request("PZEO,GET,NSHID,1,211987654"))});
    }
}

// Runs the tests with a QCoreApplication, so they need no display. The moc include belongs behind
// the class because a Q_OBJECT class in a source file needs its generated code compiled in here.
QTEST_GUILESS_MAIN(TestSimBehaviour)
#include "tst_sim_behaviour.moc"
