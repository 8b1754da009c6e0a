// The identity session on virtual time: what goes out on the port and when, what it reports as shown, which notices
// and outcomes come up, against the virtual beacon's own behaviour.

#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/virtual_clock.h"
#include "platform/testing/virtual_pump.h"
#include "session/identity_session.h"
#include "session/job_runner.h"
#include "support/test_beacons.h"
#include "support/virtual_beacon.h"

#include <QTest>

#include <memory>

using Notice = identity_event::Notice;
using Kind = Notice::Kind;
using Result = IdentityOutcome::Result;

using test_beacons::mismatching;
using test_beacons::testBeacon;
using test_beacons::withOwnMmsi;

namespace {

// A DK job for whichever beacon answers, with an update file the bootloader can be sent.
DkRewriteRequest sendableDk(std::optional<QString> own = std::nullopt,
                            const QByteArray &file = QByteArray("SWver: 2.2.0\r\n\r\n") + QByteArray(64, 'Z')) {
    return DkRewriteRequest{std::move(own), UpdateImage(file)};
}

// The beacon's replies to the request `body` are lost the first `count` times. A count of 2 lets
// the third send through, a count of 3 uses up all the sends the session makes for one item.
BeaconSimOptions dropping(const QString &body, int count) {
    BeaconSimOptions options = testBeacon();
    options.drops.append(ReplyFault{body, count, 0});
    return options;
}

// Slots beyond the end of `ships` keep their default, an empty entry. The index is not checked
// against the slot array, so callers pass at most eight texts.
IdentityEntries entries(const QString &own, const QStringList &ships = {}) {
    IdentityEntries e;
    e.ownMmsi = own;
    for (int i = 0; i < ships.size(); ++i)
        e.ships[static_cast<std::size_t>(i)] = ships.at(i);
    return e;
}

// Everything one test needs, built fresh in each test that uses it. The member order matters: the
// port, timer, session and beacon all take the clock, and the session takes the port and timer, so
// those must be constructed first and destroyed last. The subscription comes after the lists its
// handler fills, so it goes away before they do.
struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    IdentitySession session{port, timer, clock};
    VirtualBeacon beacon;
    QList<IdentityOutcome> outcomes;
    QList<Notice> notices;
    QList<qint64> noticeTimes;
    QStringList log;
    QList<bool> connection;
    EventStream<IdentityEvent>::Subscription subscription;

    // Subscribes before opening, so the handler is in place for the session's first event. With
    // `open` false the port has its name but stays closed, which is how the tests reach the
    // behaviour of a closed session.
    explicit Rig(bool open = true, const BeaconSimOptions &options = testBeacon()) : beacon(clock, port, options) {
        subscription = session.events().subscribe([this](const IdentityEvent &event) {
            if (const auto *ended = std::get_if<identity_event::JobEnded>(&event))
                outcomes.append(ended->outcome);
            else if (const auto *notice = std::get_if<Notice>(&event)) {
                notices.append(*notice);
                // Same index as in `notices`, so each notice can be paired with the virtual time
                // it came up at.
                noticeTimes.append(clock.now());
            } else if (const auto *line = std::get_if<identity_event::TrafficLine>(&event))
                log.append(line->text);
            else if (const auto *changed = std::get_if<identity_event::ConnectionChanged>(&event))
                connection.append(changed->open);
        });
        port.setPortName(QStringLiteral("/dev/ttyUSB0"));
        if (open)
            session.open(QStringLiteral("/dev/ttyUSB0"), SerialSettings{});
        // Opening reports an outcome and a connection change of its own. Both are dropped here, so
        // a test can count from zero and take outcomes.first() as the result of its own request.
        outcomes.clear();
        connection.clear();
    }

    QList<Kind> kinds() const {
        QList<Kind> list;
        for (const Notice &notice : notices)
            list.append(notice.kind);
        return list;
    }

    // The sentences written, each with its time, without CR LF.
    QList<QPair<qint64, QString>> sent() const {
        // Built from the port's write record, so it holds what the session really put on the line,
        // resends included, in the order written.
        QList<QPair<qint64, QString>> out;
        for (const auto &w : port.writes()) {
            QString text = QString::fromLatin1(w.bytes);
            if (text.endsWith(QLatin1String("\r\n")))
                text.chop(2);
            // Only a closing CR LF has been cut. The checksum stays in the text, so comparing with
            // get() or kGetMmsi checks it as well.
            out.append({w.at, text});
        }
        return out;
    }

    // The limit is a span of virtual milliseconds from now, not a point in time. It keeps a job
    // that does not end from hanging the test. Whether the limit was hit is not reported, so
    // callers check the outcomes or the shown values afterwards.
    void runToIdle(qint64 limit = 20000) {
        clock.runUntil([this] { return session.idle(); }, limit);
    }
    // Looks at the latest outcome only, and is false as long as there is none.
    bool noAnswer() const { return !outcomes.isEmpty() && outcomes.last().result == Result::NoAnswer; }
    QString shownShip(int slot) const { return session.shown().ships[static_cast<std::size_t>(slot)]; }
};

// The request for one ship slot, numbered from 0 to 7, with its checksum but without CR LF, the
// same form sent() returns.
QString get(int slot) {
    return nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,%1").arg(slot));
}
// The checksum is written out here instead of being computed, so a comparison with this text does
// not depend on addChecksum() being right.
const QString kGetMmsi = QStringLiteral("$PZEO,GET,MMSI*4C");

} // namespace

class TestIdentitySession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanLoadTimingAndShown();
    void cleanSaveSendsSetPauseGet();
    void repliesDuringTheReadBackPauseWaitForTheGet();
    void linesHeldDuringThePauseAreBounded();
    void abandonAfterThirdSend_data();
    void abandonAfterThirdSend();
    void resendAfterLostReply();
    void saveValidation_data();
    void saveValidation();
    void readBackMismatchFailsSave_data();
    void readBackMismatchFailsSave();
    void readBackComparesTheExactText_data();
    void readBackComparesTheExactText();
    void replyForOtherPendingItem();
    void replyWhileIdle();
    void repliesThatChangeNothing_data();
    void repliesThatChangeNothing();
    void firmwareVersionField();
    void shownChangesNameTheIdentity_data();
    void shownChangesNameTheIdentity();
    void newRequestReplacesTheRunningJob();
    void dkRewriteWritesAndReadsBack();
    void dkRefusesWhatNoLongerHolds_data();
    void dkRefusesWhatNoLongerHolds();
    void dkNeedsNineDigitOwnMmsi_data();
    void dkNeedsNineDigitOwnMmsi();
    void dkNeedsServiceMode();
    void refusedDkLeavesTheRunningJob_data();
    void refusedDkLeavesTheRunningJob();
    void dkTwoMmsiRepliesInARow();
    void failedDkJobDoesNotLeakIntoLaterJobs_data();
    void failedDkJobDoesNotLeakIntoLaterJobs();
    void openAndClose();
    void deviceLossEndsTheJob_data();
    void deviceLossEndsTheJob();
    void sendsNothingWhileClosed();
    void mmsiEntryRule_data();
    void mmsiEntryRule();
    void saveWritesTheConvertedNumber_data();
    void saveWritesTheConvertedNumber();
    void floodStillEndsTheJob_data();
    void floodStillEndsTheJob();
    void burstIsBoundedPerDelivery();
    void stopEndsTheJobAndSaysWhatWasWritten_data();
    void stopEndsTheJobAndSaysWhatWasWritten();
    void probeAsksOnce_data();
    void probeAsksOnce();
    void runnerLimitRestartsOnlyOnProgress();
    void sessionDetachesFromItsPort();
};

void TestIdentitySession::cleanLoadTimingAndShown() {
    Rig rig;
    rig.session.load();
    // Progress already stands at 10 when load() returns, before the start delay has passed and
    // anything was sent.
    QCOMPARE(rig.session.progress(), 10);
    rig.runToIdle();

    // First request 100 ms after the click; each next one 50 ms after the previous reply (latency 10 ms).
    const auto sent = rig.sent();
    // Nine requests: the own MMSI and eight ship slots, each asked for once because every one is
    // answered.
    QCOMPARE(sent.size(), 9);
    // The cycle is 60 ms: sent at 100, answered at 110, next tick at 160. Slot 0 therefore goes
    // out at 160 and slot 7 at 100 + 8 x 60 = 580.
    QCOMPARE(sent.at(0), qMakePair(qint64(100), kGetMmsi));
    for (int slot = 0; slot < 8; ++slot)
        QCOMPARE(sent.at(slot + 1), qMakePair(qint64(100 + (slot + 1) * 60), get(slot)));

    QCOMPARE(rig.session.shown().own.text, QString("211234567"));
    QCOMPARE(rig.shownShip(0), QString("211000001"));
    QCOMPARE(rig.shownShip(1), QString()); // "000000000" shows as an empty cell
    QCOMPARE(rig.shownShip(7), QString("211000008"));
    QCOMPARE(rig.session.progress(), 100);
    QVERIFY(rig.notices.isEmpty());
    // The version is the field after the number in the MMSI reply, so a Load gets it without a
    // request of its own.
    QCOMPARE(rig.session.firmwareVersion(), QString("2.1.7"));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.last().result, Result::Success);
    // The outcome carries the identities itself, so a client need not ask the session for what is
    // shown.
    QCOMPARE(rig.outcomes.last().identities.ships[7], QString("211000008"));
    // Sent sentences are logged behind an arrow, received ones as they came. The second check
    // rebuilds the reply by taking the last two characters of a computed sentence, its checksum
    // digits.
    QVERIFY(rig.log.contains(QStringLiteral("--> ") + kGetMmsi));
    QVERIFY(rig.log.contains(QStringLiteral("$PZEO,GET,MMSI,211234567,2.1.7*") +
                             nmea::addChecksum("PZEO,GET,MMSI,211234567,2.1.7").right(2)));
}

void TestIdentitySession::cleanSaveSendsSetPauseGet() {
    Rig rig;
    // The entries mix a full number, empty cells, a zero and a single digit. The zero and the
    // empty cells must all go out as nine zeros, and the short numbers are padded on the left.
    rig.session.save(entries("1234567", {"211000010", "", "0", "", "", "", "", "7"}));
    QCOMPARE(rig.session.shown().own.text, QString()); // cleared when the job starts
    // The padded number is ready as soon as save() returns, 100 ms before the first SET. What is
    // shown stays empty until the beacon has reported it back.
    QCOMPARE(rig.session.identitiesToWrite().own.text, QString("001234567"));
    rig.runToIdle();

    const auto sent = rig.sent();
    // Nine items with a SET and a GET each. An empty slot is written and read back like the
    // others, so that an old number in the beacon is overwritten.
    QCOMPARE(sent.size(), 18);
    // The first item in numbers: SET at 100, GET at 400 after the pause, reply at 410, and the
    // tick 50 ms later sends the next SET at 460.
    QCOMPARE(sent.at(0), qMakePair(qint64(100), nmea::addChecksum("PZEO,SET,MMSI,001234567")));
    QCOMPARE(sent.at(1), qMakePair(qint64(400), kGetMmsi));
    // Next item: 50 ms after the reply (10 ms latency), then the 300 ms pause before its GET.
    QCOMPARE(sent.at(2), qMakePair(qint64(460), nmea::addChecksum("PZEO,SET,NSHID,0,211000010")));
    QCOMPARE(sent.at(3), qMakePair(qint64(760), get(0)));
    // The SET for slot n stands at index 2 x (n + 1), as the own MMSI takes the first two: slot 1
    // at 4, slot 2 at 6, slot 7 at 16.
    QCOMPARE(sent.at(4).second, QString("$PZEO,SET,NSHID,1,000000000*1B"));
    QCOMPARE(sent.at(6).second, nmea::addChecksum("PZEO,SET,NSHID,2,000000000"));
    QCOMPARE(sent.at(16).second, nmea::addChecksum("PZEO,SET,NSHID,7,000000007"));
    // The pause holds for each of the nine pairs, not just for the first ones spelled out above.
    for (int item = 0; item < 9; ++item)
        QCOMPARE(sent.at(2 * item + 1).first - sent.at(2 * item).first, qint64(300));
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::ProgrammingSuccessful});
    QCOMPARE(rig.session.shown().own.text, QString("001234567"));
    QCOMPARE(rig.shownShip(7), QString("000000007"));
    QCOMPARE(rig.session.progress(), 100);
    QVERIFY(!rig.session.scanState().saving);
    QCOMPARE(rig.outcomes.size(), 1);
    // Written and verified are kept apart: an item counts as written once its SET is out, and as
    // verified once the read-back matched. After a full success both hold the whole set.
    QCOMPARE(rig.outcomes.first().written, kSaveSet);
    QCOMPARE(rig.outcomes.first().verified, kSaveSet);
}

void TestIdentitySession::repliesDuringTheReadBackPauseWaitForTheGet() {
    // A line that arrives between a SET and its read-back GET is handled after the GET has gone out, as it is when
    // the pause blocks: it cannot shorten the pause nor be taken before the GET.
    Rig rig;
    // Silence stops the beacon's own answers but not say(), so the line injected below is the only
    // thing the session receives.
    rig.beacon.setSilent(true);
    rig.session.save(entries("211234567"));
    rig.clock.advanceTo(150); // SET MMSI went out at 100
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,5,211000055"));
    // The line came in 50 ms into the pause and is held back: neither the shown slot nor the write
    // count has changed.
    QCOMPARE(rig.shownShip(5), QString());
    QCOMPARE(rig.sent().size(), 1);
    rig.clock.advanceTo(400);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(400), kGetMmsi));
    // Handled now: shown, and the timer re-armed at 50 ms, so the MMSI is sent again at 450 as a trial.
    QCOMPARE(rig.shownShip(5), QString("211000055"));
    QCOMPARE(rig.timer.interval(), 50);
    rig.clock.advanceTo(450);
    // The own MMSI is still unanswered, since the reply was for slot 5. A new trial starts the
    // item over from its SET, not just from the GET.
    QCOMPARE(rig.sent().last(), qMakePair(qint64(450), nmea::addChecksum("PZEO,SET,MMSI,211234567")));
}

void TestIdentitySession::linesHeldDuringThePauseAreBounded() {
    // A flood between a SET and its read-back GET, each delivery within the bound of one delivery: the pause holds no
    // more lines than one delivery may bring, the rest is dropped and said so, whatever the flood's length.
    Rig rig;
    rig.beacon.setSilent(true);
    rig.session.save(entries("211234567"));
    rig.clock.advanceTo(150); // SET MMSI went out at 100
    constexpr int kDeliveries = 20;
    constexpr int kLinesEach = 50;
    for (int d = 0; d < kDeliveries; ++d) {
        QByteArray delivery;
        for (int i = 0; i < kLinesEach; ++i)
            delivery += "chatter " + QByteArray::number(d * kLinesEach + i) + "\r\n";
        rig.port.inject(delivery);
    }
    const auto chatter = [&rig] {
        return std::count_if(rig.log.cbegin(), rig.log.cend(),
                             [](const QString &line) { return line.startsWith(QLatin1String("chatter ")); });
    };
    QCOMPARE(chatter(), 0);
    rig.clock.advanceTo(400);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(400), kGetMmsi));
    rig.port.inject("chatter end\r\n");
    QCOMPARE(chatter(), IdentitySession::kMaxLinesPerDelivery + 1);
    QVERIFY(rig.log.contains(QString("chatter %1").arg(IdentitySession::kMaxLinesPerDelivery - 1)));
    qint64 dropped = 0;
    for (const QString &line : rig.log)
        if (line.endsWith(QLatin1String(" received lines dropped: they came faster than they can be handled.")))
            dropped += line.section(QLatin1Char(' '), 0, 0).toLongLong();
    QCOMPARE(dropped, qint64(kDeliveries * kLinesEach - IdentitySession::kMaxLinesPerDelivery));
}

// Three sends end a job. A Load takes 100 + 3 x 1000 = 3100 ms, while each trial of a Save also
// contains the 300 ms pause, giving 100 + 3 x 1300 = 4000 ms. A closed port keeps the same times
// and the same notices, but nothing is written.
void TestIdentitySession::abandonAfterThirdSend_data() {
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<bool>("saving");
    QTest::addColumn<qint64>("endsAt");
    QTest::addColumn<QList<Kind>>("notices");
    QTest::addColumn<int>("writes");
    QTest::newRow("load, port closed") << false << false << qint64(3100) << QList<Kind>{Kind::NoInformation} << 0;
    QTest::newRow("load, silent beacon") << true << false << qint64(3100) << QList<Kind>{Kind::NoInformation} << 3;
    // Six writes are three trials of SET plus GET for the own MMSI. The slots are not reached.
    QTest::newRow("save, silent beacon") << true << true << qint64(4000)
                                         << QList<Kind>{Kind::NoInformation, Kind::ProgrammingFailed} << 6;
    QTest::newRow("save, port closed") << false << true << qint64(4000)
                                       << QList<Kind>{Kind::NoInformation, Kind::ProgrammingFailed} << 0;
}

void TestIdentitySession::abandonAfterThirdSend() {
    QFETCH(bool, portOpen);
    QFETCH(bool, saving);
    QFETCH(qint64, endsAt);
    QFETCH(QList<Kind>, notices);
    QFETCH(int, writes);
    Rig rig(portOpen);
    rig.beacon.setSilent(true);
    if (saving) {
        rig.session.save(entries("211234567"));
    } else {
        rig.session.load();
    }
    // One millisecond before the end nothing may have been reported yet, so the checks on both
    // sides pin the end to the exact millisecond.
    rig.clock.advanceTo(endsAt - 1);
    QVERIFY(rig.notices.isEmpty());
    QVERIFY(rig.outcomes.isEmpty());
    rig.clock.advanceTo(endsAt);
    QCOMPARE(rig.kinds(), notices);
    QCOMPARE(rig.port.writes().size(), writes);
    QVERIFY(rig.noAnswer());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, saving ? IdentityJob::Save : IdentityJob::Load);
    // The job gives up on the first item without an answer and names it. It does not go on to the
    // slots.
    QCOMPARE(rig.outcomes.first().item, std::optional<ScanItem>(ScanItem::Mmsi));
    QVERIFY(!rig.session.scanState().success);
    QCOMPARE(rig.session.progress(), 0);
    // The timer is left switched off and back at the interval it was built with, so neither the 50
    // ms tick nor a pause carries over into the next job.
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.timer.interval(), 1000);
    QVERIFY(!rig.session.busy());
}

void TestIdentitySession::resendAfterLostReply() {
    // Slot 3 is first asked for at 100 + 4 x 60 = 340. With two replies lost it goes out again at
    // 1340 and 2340, and the third send gets its answer.
    Rig rig(true, dropping(QStringLiteral("PZEO,GET,NSHID,3"), 2));
    rig.session.load();
    rig.runToIdle();
    // The third send was answered: the job goes on and ends cleanly without a notice.
    QCOMPARE(rig.sent().last().second, get(7));
    QVERIFY(rig.notices.isEmpty());
    QCOMPARE(rig.outcomes.last().result, Result::Success);
    // Each resend is one reply timeout after the previous send.
    QList<qint64> times;
    for (const auto &s : rig.sent())
        if (s.second == get(3))
            times.append(s.first);
    QCOMPARE(times.size(), 3);
    QCOMPARE(times.at(1) - times.at(0), qint64(1000));
    QCOMPARE(times.at(2) - times.at(1), qint64(1000));

    // Abandoned after the third unanswered send: the rows after it stay empty, and a Load has no notice.
    Rig lost(true, dropping(QStringLiteral("PZEO,GET,NSHID,3"), 3));
    lost.session.load();
    lost.runToIdle();
    QVERIFY(lost.noAnswer());
    QCOMPARE(lost.outcomes.last().item, std::optional<ScanItem>(ScanItem::ShipId3));
    // The scan item counts slots from 0, the name for the user counts from 1, so ShipId3 reads as
    // number 4.
    QCOMPARE(identityFieldName(*lost.outcomes.last().item), QString("ShipID #4"));
    // The own MMSI had been read before slot 3 failed. A Load that gets no answer even for the own
    // MMSI does raise NoInformation.
    QVERIFY(lost.notices.isEmpty());
    QCOMPARE(lost.shownShip(2), QString("211000003"));
    QCOMPARE(lost.shownShip(7), QString());
    // Slots 4 to 7 were not asked for once slot 3 had failed.
    QCOMPARE(lost.sent().last().second, get(3));
}

// `slotsStored` is how many ship entries were converted before the check met the bad one. `item`
// is the identity the outcome must blame.
void TestIdentitySession::saveValidation_data() {
    using P = mmsi::EntryCheck::Result;
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<int>("problem");
    QTest::addColumn<int>("slotsStored");
    QTest::addColumn<int>("item");
    const int own = int(ScanItem::Mmsi);
    QTest::newRow("empty own") << "" << QStringList{} << int(P::NotANumber) << 0 << own;
    QTest::newRow("own too large") << "1000000000" << QStringList{} << int(P::OutOfRange) << 0 << own;
    // 2147483648 is one more than a signed 32-bit integer holds, so it fails as a number.
    // 1000000000 in the row above can be converted and fails only the range of nine digits.
    QTest::newRow("own beyond 32 bits") << "2147483648" << QStringList{} << int(P::NotANumber) << 0 << own;
    QTest::newRow("own negative") << "-1" << QStringList{} << int(P::OutOfRange) << 0 << own;
    QTest::newRow("own letters") << "21123456X" << QStringList{} << int(P::NotANumber) << 0 << own;
    QTest::newRow("own sign only") << "+" << QStringList{} << int(P::NotANumber) << 0 << own;
    // Entries 1, 2 and 3 are accepted and stored before "abc" stops the check, hence three stored
    // slots and ShipId3 as the culprit.
    QTest::newRow("row 3 letters") << "211234567" << QStringList{"1", "2", "3", "abc"} << int(P::NotANumber) << 3
                                   << int(ScanItem::ShipId3);
    QTest::newRow("row 0 too large") << "211234567" << QStringList{"1000000000"} << int(P::OutOfRange) << 0
                                     << int(ScanItem::ShipId0);
    QTest::newRow("row 1 two signs") << "211234567" << QStringList{"1", "+-5"} << int(P::NotANumber) << 1
                                     << int(ScanItem::ShipId1);
}

void TestIdentitySession::saveValidation() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(int, problem);
    QFETCH(int, slotsStored);
    QFETCH(int, item);
    Rig rig;
    // A refused Save ends inside save() itself. The outcome and the notice are checked without
    // moving the clock.
    rig.session.save(entries(own, ships));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::Save);
    QCOMPARE(rig.outcomes.first().result, Result::InvalidEntry);
    QCOMPARE(int(*rig.outcomes.first().item), item);
    QCOMPARE(int(rig.outcomes.first().entryProblem), problem);
    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices.first().kind, Kind::InvalidEntry);
    QCOMPARE(int(rig.notices.first().entryProblem), problem);
    QVERIFY(!rig.timer.enabled());
    QVERIFY(!rig.session.busy());
    // Far beyond the 100 ms start delay, so a job that had been armed in spite of the bad entry
    // would show up as a write.
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    // Entries are checked in slot order and stored one by one. Those ahead of the bad one are
    // already held in padded form, and the bad one is left empty.
    for (int i = 0; i < slotsStored; ++i)
        QCOMPARE(rig.session.identitiesToWrite().ships[static_cast<std::size_t>(i)], nmea::padMmsi(ships.at(i)));
    QCOMPARE(rig.session.identitiesToWrite().ships[static_cast<std::size_t>(slotsStored)], QString());
}

// Each row has the beacon report a number whose last digit is one higher than the one written.
void TestIdentitySession::readBackMismatchFailsSave_data() {
    QTest::addColumn<int>("identity"); // -1 the own MMSI, else the slot
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("stored");
    QTest::newRow("own MMSI stored differently") << -1 << int(ScanItem::Mmsi) << "001234567"
                                                 << "001234568";
    QTest::newRow("slot stored differently") << 0 << int(ScanItem::ShipId0) << "211000010"
                                             << "211000011";
}

void TestIdentitySession::readBackMismatchFailsSave() {
    QFETCH(int, identity);
    QFETCH(int, item);
    QFETCH(QString, written);
    QFETCH(QString, stored);
    // The fault is tied to one identity. The others are stored and reported as written, so the
    // mismatch can come from that one alone.
    Rig rig(true, mismatching(identity));
    rig.session.save(entries("1234567", {"211000010"}));
    rig.runToIdle();
    // A single notice, and no ProgrammingSuccessful, although all the other items matched.
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::ProgrammingFailed});
    // What the beacon reported stays shown.
    QCOMPARE(identity < 0 ? rig.session.shown().own.text : rig.shownShip(0), stored);
    // A mismatch does not cut the Save short: all 18 sentences go out, and the failure is reported
    // at the end.
    QCOMPARE(rig.port.writes().size(), 18);
    // The outcome names the identity and both values.
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    QCOMPARE(outcome.result, Result::ReadBackMismatch);
    QCOMPARE(int(*outcome.item), item);
    QCOMPARE(outcome.expected, written);
    QCOMPARE(outcome.actual, stored);
    // The SET went out, so the item counts as written, but it must be missing from the verified
    // set.
    QVERIFY(outcome.written.contains(ScanItem(item)));
    QVERIFY(!outcome.verified.contains(ScanItem(item)));
}

// The read-back is compared as text. Any of these answers would pass if both sides were converted
// to numbers first.
void TestIdentitySession::readBackComparesTheExactText_data() {
    QTest::addColumn<QString>("answer");
    // The beacon answers the written 001234567 in another form: the same number, but not what was written.
    QTest::newRow("leading zeros dropped") << "1234567";
    QTest::newRow("a sign") << "+001234567";
    QTest::newRow("a leading blank") << " 001234567";
}

void TestIdentitySession::readBackComparesTheExactText() {
    QFETCH(QString, answer);
    Rig rig;
    // Silent until the hand-made answer is in, so that the beacon's own reply to the GET at 400
    // cannot be the one compared.
    rig.beacon.setSilent(true);
    rig.session.save(entries("1234567"));
    rig.clock.advanceTo(400); // SET at 100, GET at 400
    rig.beacon.say(nmea::addChecksum(QStringLiteral("PZEO,GET,MMSI,") + answer));
    // From here the beacon answers the eight slots normally, which leaves the own MMSI as the only
    // item that can fail the job.
    rig.beacon.setSilent(false);
    rig.runToIdle();
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, Result::ReadBackMismatch);
    QCOMPARE(rig.outcomes.first().item, std::optional<ScanItem>(ScanItem::Mmsi));
    QCOMPARE(rig.outcomes.first().expected, QString("001234567"));
    // The answer is passed on unchanged, with its blank, sign or missing zeros, so the user can
    // see how it differs.
    QCOMPARE(rig.outcomes.first().actual, answer);
    QVERIFY(rig.kinds().contains(Kind::ProgrammingFailed));
}

void TestIdentitySession::replyForOtherPendingItem() {
    Rig rig;
    rig.beacon.setSilent(true);
    rig.session.load();
    // The GET for the own MMSI goes out at 100 and is answered by hand in the same millisecond, so
    // the next tick is due at 150 instead of 160.
    rig.clock.advanceTo(100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    rig.clock.advanceTo(150);
    rig.clock.advanceTo(160);
    // Nothing more may be sent up to here: slot 0 was asked for at 150 and its reply timeout runs
    // until 1150.
    rig.clock.advanceTo(210);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(150), get(0)));
    // Row 4 arrives while row 0 is being asked for: it shows at once and is never asked for in this job.
    rig.clock.advanceTo(300);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,4,211000044"));
    QCOMPARE(rig.shownShip(4), QString("211000044"));
    QCOMPARE(rig.timer.interval(), 50);
    // The reply for row 4 pulled the tick forward from 1150 to 350. Row 0 still has no answer, so
    // it is sent again and this counts as its second trial.
    rig.clock.advanceTo(350);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(350), get(0)));
    QCOMPARE(rig.session.scanState().trials, 2);
    rig.beacon.setSilent(false);
    // The second trial times out 1000 ms after 350. The beacon answers again by now, so the third
    // and last trial of row 0 succeeds and the job goes on.
    rig.clock.advanceTo(1350);
    rig.runToIdle();
    for (const auto &s : rig.sent())
        QVERIFY(s.second != get(4));
    QCOMPARE(rig.shownShip(4), QString("211000044"));
}

void TestIdentitySession::replyWhileIdle() {
    Rig rig;
    // A reply is shown at once even with no job running, and it arms the 50 ms tick that leads to
    // a report.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,2,211000002"));
    QCOMPARE(rig.shownShip(2), QString("211000002"));
    rig.clock.advance(49);
    QVERIFY(rig.notices.isEmpty());
    rig.clock.advance(1);
    // The report finds no own MMSI, as only slot 2 has come in, and says so. No job was running,
    // so there is no outcome.
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::NoInformation});
    QVERIFY(rig.outcomes.isEmpty());

    // After a finished job the same reply only repeats the first check of the report.
    Rig loaded;
    loaded.session.load();
    loaded.runToIdle();
    QCOMPARE(loaded.outcomes.size(), 1);
    // This time an own MMSI is there when the tick comes, so the report has nothing to complain
    // about. The new number replaces the loaded one.
    loaded.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211999999"));
    loaded.clock.advance(50);
    QVERIFY(loaded.session.scanState().finished);
    // That report ends no job: nothing more is reported.
    QCOMPARE(loaded.outcomes.size(), 1);
    QVERIFY(loaded.notices.isEmpty());
    QCOMPARE(loaded.session.shown().own.text, QString("211999999"));
}

// `rearmed` says whether the line pulls the next tick forward to 50 ms. A valid ship reply does so
// even when its slot cannot be used, while a line that is not taken as a reply leaves the timeout
// running.
void TestIdentitySession::repliesThatChangeNothing_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("rearmed");
    QTest::newRow("noise") << QByteArray("#!garbage\x01\x02\r\n") << false;
    QTest::newRow("wrong checksum") << QByteArray("$PZEO,GET,NSHID,0,999999999*00\r\n") << false;
    // The whole sentence is put in lower case, not just the checksum digits.
    QTest::newRow("lower-case checksum") << (nmea::addChecksum("PZEO,GET,MMSI,211000099").toLower().toLatin1() + "\r\n")
                                         << false;
    QTest::newRow("another kind") << (nmea::addChecksum("GPRMC,1,2,3").toLatin1() + "\r\n") << false;
    // This is the request itself coming back, as an echo on the line would bring it. It has no
    // value field and must not count as an answer.
    QTest::newRow("mmsi reply without value") << QByteArray("$PZEO,GET,MMSI*4C\r\n") << false;
    // Slots run from 0 to 7. The three rows from here on carry a valid checksum and a slot outside
    // that range or none at all, and nothing may be stored for them.
    QTest::newRow("slot 9") << (nmea::addChecksum("PZEO,GET,NSHID,9,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("slot -2") << (nmea::addChecksum("PZEO,GET,NSHID,-2,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("slot not a number") << (nmea::addChecksum("PZEO,GET,NSHID,x,211000009").toLatin1() + "\r\n") << true;
    QTest::newRow("empty line") << QByteArray("\r\n\r\n") << false;
}

void TestIdentitySession::repliesThatChangeNothing() {
    QFETCH(QByteArray, line);
    QFETCH(bool, rearmed);
    Rig rig;
    rig.beacon.setSilent(true);
    rig.session.load();
    rig.clock.advanceTo(300); // GET MMSI went out at 100; the reply timeout runs until 1100
    const ScanState before = rig.session.scanState();
    const qsizetype logLines = rig.log.size();
    // Injected as raw bytes, with the line ends contained in the row, so noise and blank lines
    // reach the session just as they are.
    rig.port.inject(line);
    QCOMPARE(rig.session.shown().own.text, QString());
    for (const QString &cell : rig.session.shown().ships)
        QCOMPARE(cell, QString());
    QCOMPARE(rig.session.scanState().job, before.job);
    // Noise is logged too, so that a user can see it in the traffic. Only the row of blank lines
    // may leave the log as it was.
    QVERIFY(rig.log.size() > logLines || line.startsWith("\r\n"));
    // A re-armed tick is due at 300 + 50 = 350. Otherwise the timeout from the send at 100 still
    // stands, at 1100.
    QCOMPARE(rig.timer.deadline(), rearmed ? qint64(350) : qint64(1100));
    QVERIFY(rig.notices.isEmpty());
}

void TestIdentitySession::firmwareVersionField() {
    Rig rig;
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567,V3.0"));
    QCOMPARE(rig.session.firmwareVersion(), QString("V3.0"));
    // A reply without the version field clears the version instead of keeping the earlier one,
    // which might belong to another beacon.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.session.firmwareVersion(), QString());
}

void TestIdentitySession::shownChangesNameTheIdentity_data() {
    // The items as ordinals, -1 where the change names none (everything cleared).
    QTest::addColumn<QString>("what");
    QTest::addColumn<QList<int>>("changes");
    const int own = int(ScanItem::Mmsi);
    // Starting a job clears everything, which is the leading -1. Then each reply names its own
    // identity, in the order they are asked for.
    QList<int> load{-1, own};
    for (int slot = 0; slot < 8; ++slot)
        load.append(int(shipItem(slot)));
    QTest::newRow("Load") << "load" << load;
    // Read, rewritten to 972, read back: all three name the own MMSI.
    QTest::newRow("DK rewrite") << "dk" << QList<int>{-1, own, own, own};
    // Close clears the shown values as a whole, so the last change names no identity.
    QTest::newRow("reply while idle, then Close") << "idle" << QList<int>{int(ScanItem::ShipId5), -1};
}

void TestIdentitySession::shownChangesNameTheIdentity() {
    // A window keeps what the user typed into the other fields: each change says which identity a reply set.
    QFETCH(QString, what);
    QFETCH(QList<int>, changes);
    Rig rig;
    QList<int> seen;
    const auto subscription = rig.session.events().subscribe([&seen](const IdentityEvent &event) {
        if (const auto *changed = std::get_if<identity_event::ShownChanged>(&event))
            seen.append(changed->item ? int(*changed->item) : -1);
    });
    if (what == QLatin1String("load")) {
        rig.session.load();
    } else if (what == QLatin1String("dk")) {
        rig.session.unlockServiceMode();
        rig.session.rewriteForDk(sendableDk());
    } else {
        rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,5,211000055"));
        rig.session.close();
    }
    rig.runToIdle();
    QCOMPARE(seen, changes);
}

void TestIdentitySession::newRequestReplacesTheRunningJob() {
    Rig rig;
    rig.session.save(entries("211234567"));
    // The own MMSI was read back at 410 and the SET for slot 0 went out at 460, so at 700 the Save
    // is inside the pause before its next GET, due at 760.
    rig.clock.advanceTo(700);
    rig.session.load();
    // The Save ends without a notice, its outcome says it was replaced, and the Load runs to its end.
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::Save);
    QCOMPARE(rig.outcomes.first().result, Result::Replaced);
    // The own MMSI had been written before the replacement. The outcome says so, because the
    // beacon keeps that number although the Save did not finish.
    QVERIFY(rig.outcomes.first().written.contains(ScanItem::Mmsi));
    rig.runToIdle();
    QVERIFY(rig.notices.isEmpty());
    QVERIFY(!rig.session.scanState().saving);
    QCOMPARE(rig.sent().last().second, get(7));
    // One outcome for each request, in the order they were made.
    QCOMPARE(rig.outcomes.size(), 2);
    QCOMPARE(rig.outcomes.last().job, IdentityJob::Load);
    QCOMPARE(rig.outcomes.last().result, Result::Success);
}

void TestIdentitySession::dkRewriteWritesAndReadsBack() {
    Rig rig;
    rig.session.unlockServiceMode();
    rig.session.rewriteForDk(sendableDk());
    rig.clock.advanceTo(100);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(100), kGetMmsi));
    QCOMPARE(rig.session.progress(), 20);
    rig.clock.advanceTo(110);
    QCOMPARE(rig.session.shown().own.text, QString("972234567"));
    QCOMPARE(rig.session.identitiesToWrite().own.text, QString("972234567"));
    rig.clock.advanceTo(460); // the tick at 160 sends the SET, the GET follows 300 ms later
    QCOMPARE(rig.sent().size(), 3);
    QCOMPARE(rig.sent().at(1), qMakePair(qint64(160), nmea::addChecksum("PZEO,SET,MMSI,972234567")));
    QCOMPARE(rig.sent().at(2), qMakePair(qint64(460), kGetMmsi));
    QCOMPARE(rig.session.progress(), 30);
    rig.runToIdle();

    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::DkRewrite);
    QCOMPARE(rig.outcomes.first().result, Result::Success);
    QCOMPARE(rig.outcomes.first().identities.own.text, QString("972234567"));
    QCOMPARE(rig.outcomes.first().firmware, QString("2.1.7"));
    QCOMPARE(rig.beacon.ownMmsi(), QString("972234567"));
    QCOMPARE(rig.log.mid(rig.log.size() - 2), (QStringList{"Programming successful.", "Start Bootload."}));
    QVERIFY(rig.notices.isEmpty());
    // The session leaves the port to its client, which hands it on to the firmware update.
    QVERIFY(rig.port.isOpen());
}

void TestIdentitySession::dkRefusesWhatNoLongerHolds_data() {
    // The rewrite goes ahead only for the beacon the user confirmed, and only with firmware that can follow it.
    QTest::addColumn<QString>("confirmed");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Result>("result");
    QTest::addColumn<int>("sent");
    const QByteArray header("SWver: 2.2.0\r\n\r\n");
    QTest::newRow("the beacon confirmed") << "211234567" << header + QByteArray(64, 'Z') << Result::Success << 3;
    QTest::newRow("another beacon") << "211234999" << header + QByteArray(64, 'Z') << Result::OtherBeacon << 1;
    QTest::newRow("no end of header") << "" << QByteArray(200, 'Z') << Result::UpdateFileRefused << 0;
    QTest::newRow("an empty file") << "" << QByteArray() << Result::UpdateFileRefused << 0;
    QTest::newRow("31 bytes of firmware") << "" << header + QByteArray(31, 'Z') << Result::UpdateFileRefused << 0;
}

void TestIdentitySession::dkRefusesWhatNoLongerHolds() {
    QFETCH(QString, confirmed);
    QFETCH(QByteArray, file);
    QFETCH(Result, result);
    QFETCH(int, sent);
    Rig rig;
    rig.session.unlockServiceMode();
    rig.session.rewriteForDk(sendableDk(confirmed.isEmpty() ? std::nullopt : std::optional(confirmed), file));
    rig.runToIdle();
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, result);
    QCOMPARE(rig.sent().size(), sent);
    QCOMPARE(rig.beacon.ownMmsi(), QString(result == Result::Success ? "972234567" : "211234567"));
    if (result == Result::OtherBeacon) {
        QCOMPARE(rig.outcomes.first().expected, confirmed);
        QCOMPARE(rig.outcomes.first().actual, QString("211234567"));
    }
    if (result == Result::UpdateFileRefused)
        QVERIFY(rig.outcomes.first().fileRefusal != Refusal::None);
}

// The column `own` is what the beacon holds before the job. The rule asks for nine digits and not
// just nine characters, which the rows with a letter and with a blank tell apart.
void TestIdentitySession::dkNeedsNineDigitOwnMmsi_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("newOwn");
    QTest::newRow("nine digits") << "211234567" << true << "972234567";
    QTest::newRow("two digits") << "12" << false << "";
    QTest::newRow("ten digits") << "2112345678" << false << "";
    QTest::newRow("letter among nine") << "21123456X" << false << "";
    QTest::newRow("blank and eight digits") << " 21123456" << false << "";
    // An empty value still counts as an answer: the job stops after one request instead of asking
    // three times.
    QTest::newRow("empty") << "" << false << "";
}

void TestIdentitySession::dkNeedsNineDigitOwnMmsi() {
    QFETCH(QString, own);
    QFETCH(bool, written);
    QFETCH(QString, newOwn);
    Rig rig(true, withOwnMmsi(own));
    rig.session.unlockServiceMode();
    rig.session.rewriteForDk(sendableDk());
    rig.runToIdle();
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    QCOMPARE(outcome.job, IdentityJob::DkRewrite);
    if (written) {
        QCOMPARE(outcome.result, Result::Success);
        QVERIFY(rig.beacon.received.contains(nmea::addChecksum("PZEO,SET,MMSI," + newOwn)));
        QCOMPARE(rig.beacon.ownMmsi(), newOwn);
        return;
    }
    // Nothing is written, the log says why, and the job fails.
    QCOMPARE(outcome.result, Result::NotNineDigits);
    QCOMPARE(outcome.actual, own);
    QCOMPARE(rig.beacon.received, QStringList{kGetMmsi});
    QCOMPARE(rig.beacon.ownMmsi(), own);
    QVERIFY(rig.log.contains(
        QStringLiteral("DK-Update stopped: the beacon's MMSI \"%1\" is not nine digits, nothing written.").arg(own)));
    QCOMPARE(rig.session.shown().own.text, own);
}

void TestIdentitySession::dkNeedsServiceMode() {
    Rig rig;
    rig.session.rewriteForDk(sendableDk());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, Result::NotInServiceMode);
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    QVERIFY(!rig.session.busy());
}

void TestIdentitySession::refusedDkLeavesTheRunningJob_data() {
    QTest::addColumn<bool>("serviceMode");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Result>("refusal");
    QTest::newRow("service mode off") << false << QByteArray("SWver: 2.2.0\r\n\r\n") + QByteArray(64, 'Z')
                                      << Result::NotInServiceMode;
    QTest::newRow("no end of header") << true << QByteArray(200, 'Z') << Result::UpdateFileRefused;
}

void TestIdentitySession::refusedDkLeavesTheRunningJob() {
    // A DK request refused during a Save's read-back pause: the Save is neither replaced nor cut, it writes and
    // reads back every identity once and reports its own end.
    QFETCH(bool, serviceMode);
    QFETCH(QByteArray, file);
    QFETCH(Result, refusal);
    Rig rig;
    if (serviceMode)
        rig.session.unlockServiceMode();
    rig.session.save(entries("211234567", {"211000010"}));
    rig.clock.advanceTo(200); // SET MMSI at 100, its GET due at 400
    rig.session.rewriteForDk(sendableDk(std::nullopt, file));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::DkRewrite);
    QCOMPARE(rig.outcomes.first().result, refusal);
    QCOMPARE(rig.session.runningJob(), std::optional<IdentityJob>(IdentityJob::Save));
    rig.runToIdle();
    QCOMPARE(rig.sent().at(1), qMakePair(qint64(400), kGetMmsi));
    QCOMPARE(rig.sent().size(), 18);
    QCOMPARE(rig.outcomes.size(), 2);
    QCOMPARE(rig.outcomes.last().job, IdentityJob::Save);
    QCOMPARE(rig.outcomes.last().result, Result::Success);
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::ProgrammingSuccessful});
    QCOMPARE(rig.beacon.ships()[0], QString("211000010"));
}

void TestIdentitySession::dkTwoMmsiRepliesInARow() {
    // The second reply arrives before the SET: it is taken as the read-back and fails it.
    Rig rig;
    rig.session.unlockServiceMode();
    rig.beacon.setSilent(true);
    rig.session.rewriteForDk(sendableDk());
    rig.clock.advanceTo(100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::DkWriteFailed});
    rig.runToIdle();
    QCOMPARE(rig.kinds(), (QList<Kind>{Kind::DkWriteFailed, Kind::ProgrammingFailed}));
    QCOMPARE(rig.port.writes().size(), 1); // the SET never went out
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, Result::ReadBackMismatch);
}

void TestIdentitySession::failedDkJobDoesNotLeakIntoLaterJobs_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("read-back mismatch") << "mismatch";
    QTest::newRow("no answer") << "silent";
}

void TestIdentitySession::failedDkJobDoesNotLeakIntoLaterJobs() {
    QFETCH(QString, failure);
    Rig rig;
    rig.session.unlockServiceMode();
    if (failure == QLatin1String("mismatch"))
        rig.beacon.reconfigure(mismatching(-1));
    else
        rig.beacon.setSilent(true);
    rig.session.rewriteForDk(sendableDk());
    rig.runToIdle();
    QCOMPARE(rig.outcomes.size(), 1);
    QVERIFY(!rig.outcomes.first().succeeded());

    // A later successful Save reports plainly, with the notice a Save has and not as a DK job.
    rig.beacon.setSilent(false);
    rig.beacon.reconfigure(testBeacon());
    rig.notices.clear();
    rig.log.clear();
    rig.session.save(entries("211234567"));
    rig.runToIdle();
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::ProgrammingSuccessful});
    QVERIFY(!rig.log.contains("Start Bootload."));
    QCOMPARE(rig.outcomes.last().job, IdentityJob::Save);
}

void TestIdentitySession::openAndClose() {
    Rig rig(false);
    // Settings chosen to differ from the ones Rig opens with, so the comparison shows that they
    // were passed on.
    SerialSettings chosen;
    chosen.baudRate = 9600;
    chosen.parity = SerialSettings::Parity::Even;
    const IdentityOutcome opened = rig.session.open(QStringLiteral("/dev/ttyUSB3"), chosen);
    QCOMPARE(opened.job, IdentityJob::OpenPort);
    QCOMPARE(opened.result, Result::Success);
    // The result is both returned and sent as an event, and the event must come only once.
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.connection, QList<bool>{true});
    // The dialog's choice is what the port opens with.
    QCOMPARE(rig.port.portName(), QString("/dev/ttyUSB3"));
    QVERIFY(rig.port.settings() == chosen);
    QCOMPARE(rig.session.portName(), QString("/dev/ttyUSB3"));
    rig.session.load();
    rig.runToIdle();
    // Makes sure there is something to clear before the port is closed.
    QVERIFY(!rig.session.shown().own.text.isEmpty());
    // Closing clears what was shown; opening again does not read it again.
    rig.session.close();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.connection, (QList<bool>{true, false}));
    QCOMPARE(rig.session.shown().own.text, QString());
    for (const QString &cell : rig.session.shown().ships)
        QCOMPARE(cell, QString());

    // The session is closed by now, so this attempt is a new open and not a change of port.
    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.outcomes.clear();
    const IdentityOutcome refused = rig.session.open(QStringLiteral("/dev/ttyUSB3"), chosen);
    // The only notice so far: opening, loading and closing raised none. The reason appears in the
    // notice, in the returned outcome and in the event.
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::CannotOpenPort});
    QCOMPARE(rig.notices.first().detail, QString("busy"));
    QCOMPARE(refused.result, Result::PortCannotOpen);
    QCOMPARE(refused.detail, QString("busy"));
    QCOMPARE(rig.outcomes.size(), 1);
    QVERIFY(!rig.session.isOpen());
}

void TestIdentitySession::deviceLossEndsTheJob_data() {
    QTest::addColumn<bool>("jobRunning");
    QTest::addColumn<int>("job");
    QTest::newRow("during a Load") << true << int(IdentityJob::Load);
    // With no job running, the loss is reported under OpenPort, so the client still gets an
    // outcome to act on.
    QTest::newRow("while idle") << false << int(IdentityJob::OpenPort);
}

void TestIdentitySession::deviceLossEndsTheJob() {
    QFETCH(bool, jobRunning);
    QFETCH(int, job);
    Rig rig;
    rig.session.unlockServiceMode();
    if (jobRunning) {
        rig.session.load();
        // The own MMSI was answered at 110 and slot 0, asked for at 160, at 170. Seven slots are
        // still open, so the Load is well short of its end.
        rig.clock.advanceTo(170);
    }
    rig.port.loseDevice(QStringLiteral("No such device"));
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::PortLost});
    QCOMPARE(rig.notices.first().detail, QString("No such device"));
    QCOMPARE(rig.connection, QList<bool>{false});
    // Service mode is the client's to end: losing the port does not lock it.
    QVERIFY(rig.session.serviceMode());
    // The job ends now, with the reason, and nothing more comes of it.
    QVERIFY(rig.session.idle());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(int(rig.outcomes.first().job), job);
    QCOMPARE(rig.outcomes.first().result, Result::DeviceLost);
    QCOMPARE(rig.outcomes.first().detail, QString("No such device"));
    // Longer than three reply timeouts, so a tick left armed would have ended the job a second
    // time.
    rig.clock.advance(10000);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.notices.size(), 1);
}

void TestIdentitySession::sendsNothingWhileClosed() {
    Rig rig(false);
    rig.session.unlockServiceMode();
    rig.session.rewriteForDk(sendableDk());
    rig.runToIdle();
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::NoInformation});
    QCOMPARE(rig.clock.now(), qint64(3100));
    QVERIFY(rig.log.isEmpty());
    QCOMPARE(rig.outcomes.first().result, Result::NoAnswer);
}

// `shipSlot` changes what empty and zero mean. For a ship both are an empty slot, accepted with an
// empty text. For the own MMSI an empty text is refused and zero is a number like any other.
void TestIdentitySession::mmsiEntryRule_data() {
    using R = mmsi::EntryCheck::Result;
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shipSlot");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("written");
    QTest::newRow("nine digits") << "211234567" << false << int(R::Ok) << "211234567";
    QTest::newRow("short, padded") << "1234567" << false << int(R::Ok) << "001234567";
    QTest::newRow("blank and plus") << " +1234" << false << int(R::Ok) << "000001234";
    // Thirteen characters, but the value has nine digits. The rule looks at the number and not at
    // the length of the text.
    QTest::newRow("leading zeros beyond nine") << "0000211234567" << false << int(R::Ok) << "211234567";
    QTest::newRow("own zero") << "0" << false << int(R::Ok) << "000000000";
    QTest::newRow("own empty") << "" << false << int(R::NotANumber) << "";
    QTest::newRow("ship empty: empty slot") << "" << true << int(R::Ok) << "";
    QTest::newRow("ship zero: empty slot") << "0" << true << int(R::Ok) << "";
    QTest::newRow("ship minus zero: empty slot") << "-0" << true << int(R::Ok) << "";
    QTest::newRow("ship nine zeros: empty slot") << "000000000" << true << int(R::Ok) << "";
    QTest::newRow("ship seven") << "7" << true << int(R::Ok) << "000000007";
    // A blank in front is accepted, one at the end is not.
    QTest::newRow("trailing blank") << "1234 " << true << int(R::NotANumber) << "";
    QTest::newRow("negative") << "-1" << true << int(R::OutOfRange) << "";
    QTest::newRow("ten digits") << "1000000000" << false << int(R::OutOfRange) << "";
    QTest::newRow("beyond 32 bits") << "2147483648" << false << int(R::NotANumber) << "";
}

void TestIdentitySession::mmsiEntryRule() {
    QFETCH(QString, text);
    QFETCH(bool, shipSlot);
    QFETCH(int, result);
    QFETCH(QString, written);
    const mmsi::EntryCheck check = mmsi::checkEntry(text, shipSlot);
    // An empty `padded` text can mean an empty slot or a refused entry, so the result has to be
    // checked along with it.
    QCOMPARE(int(check.result), result);
    QCOMPARE(check.padded, written);
}

// The same conversion as in mmsiEntryRule(), followed out to the line. An empty slot becomes nine
// zeros there, so each row expects eight ship values however few were entered.
void TestIdentitySession::saveWritesTheConvertedNumber_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<QString>("ownOnLine");
    QTest::addColumn<QStringList>("shipsOnLine");
    const QString empty = "000000000";
    QTest::newRow("blank and plus sign") << " +1234" << QStringList{} << "000001234" << QStringList(8, empty);
    QTest::newRow("thirteen characters with leading zeros")
        << "0000211234567" << QStringList{"0000211000001"} << "211234567"
        << QStringList{"211000001", empty, empty, empty, empty, empty, empty, empty};
    QTest::newRow("zero and minus zero are empty slots")
        << "211234567" << QStringList{"-0", "0", "+0", " 42"} << "211234567"
        << QStringList{empty, empty, empty, "000000042", empty, empty, empty, empty};
}

void TestIdentitySession::saveWritesTheConvertedNumber() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(QString, ownOnLine);
    QFETCH(QStringList, shipsOnLine);
    Rig rig;
    rig.session.save(entries(own, ships));
    rig.runToIdle();
    // The own MMSI goes first, then the slots in ascending order. The lists are compared as a
    // whole, so a missing, repeated or misplaced SET fails the test.
    QStringList expected{nmea::addChecksum("PZEO,SET,MMSI," + ownOnLine)};
    for (int slot = 0; slot < 8; ++slot)
        expected.append(nmea::addChecksum(QStringLiteral("PZEO,SET,NSHID,%1,%2").arg(slot).arg(shipsOnLine.at(slot))));
    // Taken from what the beacon received, with the read-back GETs left out.
    QStringList sets;
    for (const QString &sentence : rig.beacon.received)
        if (sentence.startsWith(QLatin1String("$PZEO,SET")))
            sets.append(sentence);
    QCOMPARE(sets, expected);
    QCOMPARE(rig.beacon.ownMmsi(), ownOnLine);
    // The beacon's memory holds the padded text, nine zeros for an empty slot, so it can be
    // compared with the line values directly.
    for (int slot = 0; slot < 8; ++slot)
        QCOMPARE(rig.beacon.ships()[static_cast<std::size_t>(slot)], shipsOnLine.at(slot));
    QCOMPARE(rig.kinds(), QList<Kind>{Kind::ProgrammingSuccessful});
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, Result::Success);
    QCOMPARE(rig.outcomes.first().identities.own.text, ownOnLine);
}

void TestIdentitySession::floodStillEndsTheJob_data() {
    QTest::addColumn<int>("job");
    QTest::addColumn<qint64>("limit"); // start delay + items x 3 x (reply timeout [+ pause]) + gaps + margin
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("item");
    // In numbers: 100 + 9 x 3050 + 1000 = 28550 ms for the Load, 100 + 9 x 3950 + 1000 = 36650 ms
    // for the Save, and 8100 ms for the DK rewrite, which has only two items.
    QTest::newRow("Load") << int(IdentityJob::Load) << qint64(100 + 9 * (3 * 1000 + 50) + 1000) << int(Result::NoAnswer)
                          << int(ScanItem::ShipId0);
    QTest::newRow("Save") << int(IdentityJob::Save) << qint64(100 + 9 * (3 * 1300 + 50) + 1000) << int(Result::NoAnswer)
                          << int(ScanItem::ShipId0);
    // The flood's stale reply is taken as the read-back of the DK write, which fails it.
    QTest::newRow("DK rewrite") << int(IdentityJob::DkRewrite) << qint64(100 + 3 * 1000 + 50 + 3 * 1300 + 50 + 1000)
                                << int(Result::ReadBackMismatch) << int(ScanItem::DkSetMmsi);
}

void TestIdentitySession::floodStillEndsTheJob() {
    QFETCH(int, job);
    QFETCH(qint64, limit);
    QFETCH(int, result);
    QFETCH(int, item);
    Rig rig;
    rig.session.unlockServiceMode();
    // Valid replies every 20 ms keep pushing the 50 ms tick after a reply back, so no tick would ever come.
    rig.beacon.floodEvery(20);
    if (job == int(IdentityJob::Load))
        rig.session.load();
    else if (job == int(IdentityJob::Save))
        rig.session.save(entries("211234567"));
    else
        rig.session.rewriteForDk(sendableDk());
    QVERIFY(!rig.clock.runUntil([&rig] { return !rig.outcomes.isEmpty(); }, limit - 1));
    QVERIFY(rig.clock.runUntil([&rig] { return !rig.outcomes.isEmpty(); }, 21));
    rig.beacon.floodEvery(0);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(int(rig.outcomes.first().result), result);
    QCOMPARE(int(*rig.outcomes.first().item), item);
    QVERIFY(rig.session.idle());
}

void TestIdentitySession::burstIsBoundedPerDelivery() {
    // One delivery that holds far more lines than a beacon ever sends at once: the first lines are handled, the
    // rest is dropped with one log line, and a reply in the next delivery is handled again.
    Rig rig;
    QByteArray burst;
    for (int i = 0; i < 1000; ++i)
        burst += "chatter " + QByteArray::number(i) + "\r\n";
    // A single inject() is one delivery, and the bound applies to each delivery by itself.
    rig.port.inject(burst);
    // The 64 handled lines and the one that reports the loss. "chatter 63" is the last one
    // handled, as the count starts at 0, and 1000 - 64 leaves 936 dropped.
    QCOMPARE(rig.log.size(), IdentitySession::kMaxLinesPerDelivery + 1);
    QCOMPARE(rig.log.at(IdentitySession::kMaxLinesPerDelivery - 1), QString("chatter 63"));
    QCOMPARE(rig.log.last(), QString("936 received lines dropped: they came faster than they can be handled."));
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,2,211000002"));
    QCOMPARE(rig.shownShip(2), QString("211000002"));
}

void TestIdentitySession::stopEndsTheJobAndSaysWhatWasWritten_data() {
    QTest::addColumn<bool>("timeLimit");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("verified");
    // At 1000 the own MMSI was read back at 410 and slot 0 at 770. The SET for slot 1 went out at
    // 820 and its GET is due at 1120, so three are written and two verified.
    QTest::newRow("stopped during the third item's pause") << false << qint64(1000) << 3 << 2;
    // At 420 only the own MMSI is done, read back at 410, and the SET for slot 0 is due at 460.
    QTest::newRow("time limit after the first item") << true << qint64(420) << 1 << 1;
}

void TestIdentitySession::stopEndsTheJobAndSaysWhatWasWritten() {
    QFETCH(bool, timeLimit);
    QFETCH(qint64, at);
    QFETCH(int, written);
    QFETCH(int, verified);
    Rig rig;
    rig.session.save(entries("211234567", {"211000010", "211000020"}));
    rig.clock.advanceTo(at);
    rig.session.stop(timeLimit ? SessionStop::TimeLimit : SessionStop::Requested);
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    // Both ways of stopping end the job alike. Only the result tells whether the user or a time
    // limit was behind it.
    QCOMPARE(outcome.result, timeLimit ? Result::TimeLimit : Result::Stopped);
    QCOMPARE(outcome.written.size(), written);
    QCOMPARE(outcome.verified.size(), verified);
    QVERIFY(outcome.verified.contains(ScanItem::Mmsi));
    QVERIFY(rig.session.idle());
    // The next sentence was already due when the job was stopped. The count must stay the same, so
    // that no SET or GET follows a stop.
    const qsizetype writes = rig.port.writes().size();
    rig.clock.advance(10000);
    QCOMPARE(rig.port.writes().size(), writes);
    QCOMPARE(rig.outcomes.size(), 1);
    // A stop is reported through the outcome alone. The client asked for it, so no notice comes
    // up.
    QVERIFY(rig.notices.isEmpty());
}

// An answered probe ends on the tick after the reply: 100 + 10 + 50 = 160. A silent one ends after
// one reply timeout, 100 + 1000 = 1100, with no second or third trial.
void TestIdentitySession::probeAsksOnce_data() {
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("endsAt");
    QTest::newRow("answered") << false << int(Result::Success) << qint64(160);
    QTest::newRow("silent") << true << int(Result::NoAnswer) << qint64(1100);
}

void TestIdentitySession::probeAsksOnce() {
    QFETCH(bool, silent);
    QFETCH(int, result);
    QFETCH(qint64, endsAt);
    Rig rig;
    rig.beacon.setSilent(silent);
    rig.session.probe();
    // Waits for the outcome and stops there, so the clock then shows the moment the probe ended.
    rig.clock.runUntil([&rig] { return !rig.outcomes.isEmpty(); }, 10000);
    QCOMPARE(rig.clock.now(), endsAt);
    QCOMPARE(rig.sent().size(), 1);
    QCOMPARE(rig.sent().first(), qMakePair(qint64(100), kGetMmsi));
    QCOMPARE(int(rig.outcomes.first().result), result);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::Probe);
    QCOMPARE(rig.outcomes.first().identities.own.text, silent ? QString() : QString("211234567"));
}

void TestIdentitySession::runnerLimitRestartsOnlyOnProgress() {
    // The runner's limit restarts on every identity that answers, with the time one item may take on top; replies
    // that answer nothing asked for do not restart it.
    Rig rig;
    FakeTimer limitTimer(rig.clock);
    JobRunner runner(limitTimer);
    // Shorter than the Load, whose last reply comes at 590. The first run can only succeed if the
    // limit restarts on the way.
    runner.setTimeLimit(std::chrono::milliseconds(500));
    // The pump moves the virtual clock while run() waits, so timers and replies come up inside
    // that call.
    VirtualPump pump(rig.clock);
    const IdentityOutcome loaded = runner.run(
        rig.session, [&rig] { rig.session.load(); }, pump);
    QCOMPARE(loaded.result, Result::Success);
    QVERIFY(!runner.running());
    // The limit timer must be off after a run, or it would go off later with no job to end.
    QVERIFY(!limitTimer.enabled());

    // A beacon that answers only with slots nobody asked for: the job would run into its trial limit at 3100 ms,
    // the runner ends it first, 500 ms after the start.
    rig.outcomes.clear();
    rig.beacon.setSilent(true);
    // The clock is not set back between runs, so the 500 ms are measured from here.
    const qint64 start = rig.clock.now();
    FakeTimer chatter(rig.clock, 200);
    // Slot 9 does not exist, but the sentence is a valid reply and re-arms the session's tick. To
    // the runner it must not look like progress.
    chatter.setTickHandler([&rig] { rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,9,211000009")); });
    chatter.setEnabled(true);
    const IdentityOutcome limited = runner.run(
        rig.session, [&rig] { rig.session.load(); }, pump);
    QCOMPARE(limited.result, Result::TimeLimit);
    QCOMPARE(rig.clock.now() - start, qint64(500));
    QVERIFY(rig.session.idle());

    // Ctrl-C: stop() ends the job at once as Stopped.
    rig.beacon.setSilent(false);
    chatter.setEnabled(false);
    // Stands in for the key press: 250 ms after it is enabled, while run() is still waiting and
    // the Load is not finished.
    FakeTimer press(rig.clock, 250);
    press.setTickHandler([&runner, &press] {
        // Switched off first, so that the timer fires only once.
        press.setEnabled(false);
        runner.stop();
    });
    press.setEnabled(true);
    const IdentityOutcome stopped = runner.run(
        rig.session, [&rig] { rig.session.load(); }, pump);
    QCOMPARE(stopped.result, Result::Stopped);
}

void TestIdentitySession::sessionDetachesFromItsPort() {
    // The port and the timer outlive the session, as a window's members may for a moment.
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    {
        IdentitySession session(port, timer, clock);
        session.open(QStringLiteral("/dev/ttyUSB0"), SerialSettings{});
        // The session goes away during the start delay, with its timer armed and the first request
        // due at 100.
        session.load();
    }
    // The destructor has to switch the timer off, as a tick would otherwise call into a session
    // that no longer exists.
    QVERIFY(!timer.enabled());
    // The same goes for the port: received data and a lost device must no longer reach the
    // session. The 5000 ms in between cover the time at which the request would have been sent.
    port.inject(nmea::toWire(nmea::addChecksum("PZEO,GET,MMSI,211234567")) + "\r\n");
    clock.advance(5000);
    port.loseDevice();
    QVERIFY(port.writes().isEmpty());
}

// Runs the tests without an application object. None is needed, as the time comes from the virtual
// clock and not from an event loop. The include below brings in the moc output, which a Q_OBJECT
// class defined in a .cpp file requires.
QTEST_APPLESS_MAIN(TestIdentitySession)
#include "tst_identity_session.moc"
