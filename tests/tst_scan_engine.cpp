// The main window's request scan and reply handling, on virtual time: what goes out on the port and when, what the
// window shows, and which boxes come up.

#include "identities/main_logic.h"
#include "platform/testing/fake_serial_port.h"
#include "platform/testing/fake_timer.h"
#include "platform/testing/recording_prompts.h"
#include "platform/testing/virtual_clock.h"
#include "support/virtual_beacon.h"

#include <QTest>

#include <memory>

namespace {

// The beacon the tests talk to: the identities they expect, and the fault switches a test asks for.
BeaconSimOptions testBeacon() {
    // A healthy beacon by default, so a test that wants a fault or another identity takes these
    // options and changes one thing. Tests compare against these texts directly; changing one here
    // changes what they must expect.
    BeaconSimOptions options;
    options.ownMmsi = QStringLiteral("211234567");
    options.firmware = QStringLiteral("2.1.7");
    // Slots 0, 2 and 7 hold an identity. The nine zeros are how the beacon reports an empty slot,
    // which the window shows as an empty cell.
    options.ships = {QStringLiteral("211000001"), QStringLiteral("000000000"), QStringLiteral("211000003"),
                     QStringLiteral("000000000"), QStringLiteral("000000000"), QStringLiteral("000000000"),
                     QStringLiteral("000000000"), QStringLiteral("211000008")};
    return options;
}

// The body is given without the dollar sign and checksum. The count decides how the job ends: an
// item is sent three times at most, so 2 lost replies are survived by the third send and 3 lost
// replies abandon the item.
BeaconSimOptions dropping(const QString &body, int count) {
    BeaconSimOptions options = testBeacon();
    options.drops.append(ReplyFault{body, count, 0});
    return options;
}

// Its memory cell for this identity (-1 the own MMSI, else the slot) stores the last digit changed.
BeaconSimOptions mismatching(int identity) {
    BeaconSimOptions options = testBeacon();
    options.mismatches.append(identity);
    return options;
}

// The text is passed on as it is, so a test can have the beacon report something that is no valid
// identity, such as letters or ten digits.
BeaconSimOptions withOwnMmsi(const QString &own) {
    BeaconSimOptions options = testBeacon();
    options.ownMmsi = own;
    return options;
}

// Rows the list does not name keep their default text and are saved as empty slots: with {"1",
// "2"} slots 2 to 7 go out as nine zeros. The index is not checked here, so the list must not be
// longer than the number of slots.
IdentityEntries entries(const QString &own, const QStringList &ships = {}) {
    IdentityEntries e;
    e.ownMmsi = own;
    for (int i = 0; i < ships.size(); ++i)
        e.ships[static_cast<std::size_t>(i)] = ships.at(i);
    return e;
}

// Members are built in the order they are declared, and that order matters: the clock must exist
// before the port, timer and prompts that run on it, and these before the logic that holds them.
// Destruction runs the other way, so the logic goes before the port and timer it uses.
struct Rig {
    VirtualClock clock;
    FakeSerialPort port{&clock};
    // The 1000 ms is the interval the logic has to return to when a job ends, which the abandon
    // test checks.
    FakeTimer timer{clock, 1000};
    RecordingPrompts prompts{&clock};
    MainLogic logic{port, timer, prompts, clock};
    VirtualBeacon beacon;
    QList<IdentityOutcome> outcomes;
    QList<FirmwareHandOff> handOffs;
    // Both snapshots are taken at the moment of the hand-off, because the view and the port can
    // look different once the firmware window has closed again.
    QString viewOwnAtHandOff;
    // Starts as true so that a test expecting a closed port fails if no hand-off took place at
    // all.
    bool portOpenAtHandOff = true;

    // With open set to false the window is shown but the port stays closed, so jobs can be started
    // that have nowhere to send. The outcome handler is installed first, so it also sees the
    // outcome of opening the port.
    explicit Rig(bool open = true, const BeaconSimOptions &options = testBeacon()) : beacon(clock, port, options) {
        // The window's part: a DK job that has written its identity opens the firmware-update window.
        logic.setOutcomeHandler([this](const IdentityOutcome &outcome) {
            // The outcome is recorded before the firmware window runs, since that call goes back
            // into the logic while the handler is still active.
            outcomes.append(outcome);
            if (outcome.result == IdentityOutcome::Result::HandedOver)
                runFirmwareWindow(outcome.handOff);
        });
        logic.windowShown();
        port.setPortName(QStringLiteral("/dev/ttyUSB0"));
        if (open)
            logic.openPort(QStringLiteral("/dev/ttyUSB0"), SerialSettings{});
        // Opening the port reports an outcome of its own. Dropping it here lets a test count from
        // zero, so that a size of 1 means the job under test reported exactly once.
        outcomes.clear();
    }

    // Stands in for the firmware window from opening to closing, without any time passing. The
    // view and port are read before firmwareWindowClosed() is called, so they show what the
    // firmware window would find on opening.
    void runFirmwareWindow(const FirmwareHandOff &handOff) {
        handOffs.append(handOff);
        viewOwnAtHandOff = logic.view().ownMmsi;
        portOpenAtHandOff = port.isOpen();
        logic.firmwareWindowClosed();
    }
    // On the menu path the hand-off is requested directly. A DK job instead delivers it inside its
    // outcome, through the handler set in the constructor.
    void updateFromMenu() { runFirmwareWindow(logic.handOverToFirmwareWindow()); }

    // The sentences written, each with its time, without CR LF.
    QList<QPair<qint64, QString>> sent() const {
        // Stripping the line end gives the same form as get() and kGetMmsi, so the entries can be
        // compared with those directly. The list is built anew on each call and does not follow
        // later writes.
        QList<QPair<qint64, QString>> out;
        for (const auto &w : port.writes()) {
            QString text = QString::fromLatin1(w.bytes);
            if (text.endsWith(QLatin1String("\r\n")))
                text.chop(2);
            out.append({w.at, text});
        }
        return out;
    }

    // The limit is a span of virtual time from now, not a point on the clock. The result of
    // runUntil() is not looked at: a job that hangs leaves the loop after 20 s and shows up in the
    // checks that follow.
    void runToIdle(qint64 limit = 20000) {
        clock.runUntil([this] { return logic.scanIdle(); }, limit);
    }
    // Looks at the last outcome only, and is false while nothing has been reported.
    bool noAnswer() const { return !outcomes.isEmpty() && outcomes.last().result == IdentityOutcome::Result::NoAnswer; }
};

// Slots count from 0 on the line, while the field names shown to the user count from 1: get(3)
// asks for the row named "ShipID #4".
QString get(int slot) {
    return nmea::addChecksum(QStringLiteral("PZEO,GET,NSHID,%1").arg(slot));
}
// The checksum is written out instead of computed, so the tests that compare with it also hold
// nmea::addChecksum() out of the question. It is the XOR of the characters between the dollar sign
// and the star, here hex 4C.
const QString kGetMmsi = QStringLiteral("$PZEO,GET,MMSI*4C");

} // namespace

// Qt Test runs the private slots as test functions and calls a slot ending in _data first to get
// the rows for the function of the same name. Each function builds its own Rig, and so starts at
// virtual time 0 with nothing left over from the test or row before.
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
    void readBackInAnotherFormFailsSave_data();
    void readBackInAnotherFormFailsSave();
    void replyForOtherPendingItem();
    void replyWhileIdle();
    void repliesThatChangeNothing_data();
    void repliesThatChangeNothing();
    void firmwareVersionField();
    void loadDuringSaveReplacesIt();
    void dkJobRewritesWritesAndHandsOff();
    void dkNeedsNineDigitOwnMmsi_data();
    void dkNeedsNineDigitOwnMmsi();
    void dkTwoMmsiRepliesInARow();
    void failedDkJobDoesNotLeakIntoLaterJobs_data();
    void failedDkJobDoesNotLeakIntoLaterJobs();
    void handOffFromMenu();
    void connectionStates();
    void deviceLossEndsTheJob_data();
    void deviceLossEndsTheJob();
    void serviceUnlock();
    void sendsNothingWhileClosed();
    void mmsiEntryRule_data();
    void mmsiEntryRule();
    void saveWritesTheConvertedNumber_data();
    void saveWritesTheConvertedNumber();
    void floodStillEndsTheJob_data();
    void floodStillEndsTheJob();
    void serviceModeLocksWhenPortCloses_data();
    void serviceModeLocksWhenPortCloses();
    void trafficLogKeepsItsNewestLines();
    void logicDetachesFromItsPort();
};

void TestScanEngine::cleanLoadTimingAndDisplay() {
    Rig rig;
    rig.logic.load();
    // Checked before the clock has moved, so load() itself sets the first progress step and does
    // not wait for the first request.
    QCOMPARE(rig.logic.view().progress, 10);
    rig.runToIdle();

    // First request 100 ms after the click; each next one 50 ms after the previous reply (latency 10 ms).
    const auto sent = rig.sent();
    // One request for the own MMSI and one for each of the eight slots; any resend would make the
    // number larger.
    QCOMPARE(sent.size(), 9);
    QCOMPARE(sent.at(0), qMakePair(qint64(100), kGetMmsi));
    // The step of 60 is 10 ms latency plus the 50 ms gap. The MMSI reply comes at 110, so slot 0
    // is asked at 160, slot 1 at 220 and slot 7 at 580.
    for (int slot = 0; slot < 8; ++slot)
        QCOMPARE(sent.at(slot + 1), qMakePair(qint64(100 + (slot + 1) * 60), get(slot)));

    // A reference to the live view, not a copy: later changes in the logic show through it without
    // calling view() again.
    const MainView &v = rig.logic.view();
    QCOMPARE(v.ownMmsi, QString("211234567"));
    QCOMPARE(v.ships[0], QString("211000001"));
    QCOMPARE(v.ships[1], QString()); // "000000000" shows as an empty cell
    QCOMPARE(v.ships[7], QString("211000008"));
    QCOMPARE(v.progress, 100);
    // A successful Load is silent, while a successful Save shows a box.
    QVERIFY(rig.prompts.shown().isEmpty());
    // The version comes from the field after the MMSI in the same reply, so no request of its own
    // is needed.
    QCOMPARE(rig.logic.firmwareVersion(), QString("2.1.7"));
    QCOMPARE(rig.outcomes.last().result, IdentityOutcome::Result::Success);
    // Sent sentences are logged with an arrow in front, received ones as they came. Both checks
    // compare whole log lines, since contains() on a string list does not search inside the lines.
    QVERIFY(v.log.contains(QStringLiteral("--> ") + kGetMmsi));
    QVERIFY(v.log.contains(QStringLiteral("$PZEO,GET,MMSI,211234567,2.1.7*") +
                           nmea::addChecksum("PZEO,GET,MMSI,211234567,2.1.7").right(2)));
}

void TestScanEngine::cleanSaveSendsSetPauseGet() {
    Rig rig;
    // Covers the forms a row can take: a full identity, empty text, a typed zero that also means
    // an empty slot, and a short number that has to be padded to nine digits.
    rig.logic.save(entries("1234567", {"211000010", "", "0", "", "", "", "", "7"}));
    QCOMPARE(rig.logic.view().ownMmsi, QString()); // ClearDisplay after the capture
    // The entries are already checked and padded when save() returns; the job sends from this
    // copy, so emptying the display does not lose them.
    QCOMPARE(rig.logic.identitiesToWrite().own.text, QString("001234567"));
    rig.runToIdle();

    const auto sent = rig.sent();
    // Nine items, each with a SET to write it and a GET to read it back.
    QCOMPARE(sent.size(), 18);
    QCOMPARE(sent.at(0), qMakePair(qint64(100), nmea::addChecksum("PZEO,SET,MMSI,001234567")));
    // The read-back waits 300 ms after its SET. The reply then comes at 410, which puts the next
    // SET at 460.
    QCOMPARE(sent.at(1), qMakePair(qint64(400), kGetMmsi));
    // Next item: 50 ms after the reply (10 ms latency), then the 300 ms pause before its GET.
    QCOMPARE(sent.at(2), qMakePair(qint64(460), nmea::addChecksum("PZEO,SET,NSHID,0,211000010")));
    QCOMPARE(sent.at(3), qMakePair(qint64(760), get(0)));
    // The SET of slot n is at index 2n + 2, which gives 4 for slot 1, 6 for slot 2 and 16 for slot
    // 7. The checksum is spelled out here as a check that does not lean on addChecksum().
    QCOMPARE(sent.at(4).second, QString("$PZEO,SET,NSHID,1,000000000*1B"));
    QCOMPARE(sent.at(6).second, nmea::addChecksum("PZEO,SET,NSHID,2,000000000"));
    QCOMPARE(sent.at(16).second, nmea::addChecksum("PZEO,SET,NSHID,7,000000007"));
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QCOMPARE(rig.prompts.shown().first().caption, applicationTitle());
    // The display was emptied at the start, so these texts are what the beacon told in its
    // read-back replies, with the padding.
    QCOMPARE(rig.logic.view().ownMmsi, QString("001234567"));
    QCOMPARE(rig.logic.view().ships[7], QString("000000007"));
    QCOMPARE(rig.logic.view().progress, 100);
    QVERIFY(!rig.logic.scanState().saving);
    // One pause for each item, between its SET and its GET. The pauses go through the prompts
    // object and not through the timer, which is why they are counted there.
    QCOMPARE(rig.prompts.pauses(), QList<int>(9, 300));
}

// A Load sends at 100, 1100 and 2100 and gives up when the last timeout ends at 3100. In a Save
// each try also contains the 300 ms pause, so its GETs go out at 400, 1700 and 3000 and it ends at
// 4000. A closed port changes the number of writes but not the timing.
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
    // Six writes are three tries of a SET and a GET. A Save shows two boxes, first that no
    // information came and then that programming failed.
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
    rig.beacon.setSilent(true);
    if (saving) {
        rig.logic.save(entries("211234567"));
    } else {
        rig.logic.load();
    }
    // Stopping one millisecond short and then stepping onto the mark pins the end to the exact
    // time; a job that gave up early would already have shown its box.
    rig.clock.advanceTo(endsAt - 1);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advanceTo(endsAt);
    QCOMPARE(rig.prompts.texts(), messages);
    QCOMPARE(rig.port.writes().size(), writes);
    QVERIFY(rig.noAnswer());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, saving ? IdentityJob::Save : IdentityJob::Load);
    // The job stops at the first item that stays unanswered, so the own MMSI is named and the
    // slots are not tried.
    QCOMPARE(rig.outcomes.first().item, std::optional<ScanItem>(ScanItem::Mmsi));
    QCOMPARE(rig.outcomes.first().field, QString("Own MMSI"));
    QVERIFY(!rig.logic.scanState().success);
    QCOMPARE(rig.logic.view().progress, 0);
    // After giving up the timer must be off, or another tick would resend, and its interval must
    // be back at the reply timeout after the shorter gaps used during a job.
    QVERIFY(!rig.timer.enabled());
    QCOMPARE(rig.timer.interval(), 1000);
}

void TestScanEngine::resendAfterLostReply() {
    // Two replies are lost, so the third and last send of slot 3 is the one that gets through.
    Rig rig(true, dropping(QStringLiteral("PZEO,GET,NSHID,3"), 2));
    rig.logic.load();
    rig.runToIdle();
    // The third send was answered: the job goes on and ends cleanly without a message.
    QCOMPARE(rig.sent().last().second, get(7));
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.outcomes.last().result, IdentityOutcome::Result::Success);
    // Each resend is one reply timeout after the previous send.
    QList<qint64> times;
    // Picks out the sends for slot 3. The first is at 340, four steps of 60 after the first
    // request, and the resends follow at 1340 and 2340.
    for (const auto &s : rig.sent())
        if (s.second == get(3))
            times.append(s.first);
    QCOMPARE(times.size(), 3);
    QCOMPARE(times.at(1) - times.at(0), qint64(1000));
    QCOMPARE(times.at(2) - times.at(1), qint64(1000));

    // Abandoned after the third unanswered send: the rows after it stay empty, and a Load shows no message.
    Rig lost(true, dropping(QStringLiteral("PZEO,GET,NSHID,3"), 3));
    // A second rig with one more lost reply shows the other side of the limit.
    lost.logic.load();
    lost.runToIdle();
    QVERIFY(lost.noAnswer());
    QCOMPARE(lost.outcomes.last().item, std::optional<ScanItem>(ScanItem::ShipId3));
    QCOMPARE(lost.outcomes.last().field, QString("ShipID #4"));
    // An unanswered slot on a Load is reported through the outcome only. The box about the COM
    // port comes when the own MMSI is missing, as in abandonAfterThirdSend().
    QVERIFY(lost.prompts.shown().isEmpty());
    QCOMPARE(lost.logic.view().ships[2], QString("211000003"));
    QCOMPARE(lost.logic.view().ships[7], QString());
    // The last sentence sent is still the one for slot 3, so slots 4 to 7 were not asked for after
    // the job gave up.
    QCOMPARE(lost.sent().last().second, get(3));
}

void TestScanEngine::saveValidation_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<QString>("error");
    // The number of rows taken over before the faulty one. The own MMSI is checked first and the
    // rows follow in order, so a fault in the own MMSI gives 0 and one in row 3 gives 3.
    QTest::addColumn<int>("slotsStored");
    QTest::addColumn<QString>("field");
    const QString own = "Own MMSI";
    QTest::newRow("empty own") << "" << QStringList{} << "MMSI is not a number !" << 0 << own;
    QTest::newRow("own too large") << "1000000000" << QStringList{} << "MMSI is not in range [0..999999999] !" << 0
                                   << own;
    // The value is one above the largest signed 32-bit number, so it cannot be converted and
    // counts as no number. 1000000000 in the row before does convert and is therefore reported as
    // out of range.
    QTest::newRow("own beyond 32 bits") << "2147483648" << QStringList{} << "MMSI is not a number !" << 0 << own;
    QTest::newRow("own negative") << "-1" << QStringList{} << "MMSI is not in range [0..999999999] !" << 0 << own;
    QTest::newRow("own letters") << "21123456X" << QStringList{} << "MMSI is not a number !" << 0 << own;
    QTest::newRow("own sign only") << "+" << QStringList{} << "MMSI is not a number !" << 0 << own;
    QTest::newRow("row 3 letters") << "211234567" << QStringList{"1", "2", "3", "abc"} << "MMSI is not a number !" << 3
                                   << "ShipID #4";
    QTest::newRow("row 0 too large") << "211234567" << QStringList{"1000000000"}
                                     << "MMSI is not in range [0..999999999] !" << 0 << "ShipID #1";
    QTest::newRow("row 1 two signs") << "211234567" << QStringList{"1", "+-5"} << "MMSI is not a number !" << 1
                                     << "ShipID #2";
}

void TestScanEngine::saveValidation() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(QString, error);
    QFETCH(int, slotsStored);
    QFETCH(QString, field);
    Rig rig;
    // A bad entry is reported before save() returns, so the checks below need no clock step.
    rig.logic.save(entries(own, ships));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::Save);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::InvalidEntry);
    QCOMPARE(rig.outcomes.first().field, field);
    QCOMPARE(rig.outcomes.first().message, error);
    QCOMPARE(rig.prompts.shown().size(), 1);
    QCOMPARE(rig.prompts.shown().first().kind, RecordingPrompts::Kind::Error);
    QCOMPARE(rig.prompts.shown().first().caption, QString("Error"));
    QCOMPARE(rig.prompts.shown().first().text, error);
    QVERIFY(!rig.timer.enabled());
    // Far more than the 100 ms start delay, so a job started by mistake would have sent something
    // by now.
    rig.clock.advance(5000);
    QVERIFY(rig.port.writes().isEmpty());
    // Rows before the faulty one are already stored in padded form, for example "1" as 000000001.
    // The faulty row itself is left empty, which the last check covers.
    for (int i = 0; i < slotsStored; ++i)
        QCOMPARE(rig.logic.identitiesToWrite().ships[static_cast<std::size_t>(i)], nmea::padMmsi(ships.at(i)));
    QCOMPARE(rig.logic.identitiesToWrite().ships[static_cast<std::size_t>(slotsStored)], QString());
}

void TestScanEngine::readBackMismatchFailsSave_data() {
    QTest::addColumn<int>("identity"); // -1 the own MMSI, else the slot
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("stored");
    // The beacon changes the last digit on storing: an own MMSI ending in 7 is told back ending in
    // 8, and the slot value ending in 0 comes back ending in 1.
    QTest::newRow("own MMSI stored differently") << -1 << int(ScanItem::Mmsi) << "Own MMSI"
                                                 << "001234567"
                                                 << "001234568";
    QTest::newRow("slot stored differently") << 0 << int(ScanItem::ShipId0) << "ShipID #1"
                                             << "211000010"
                                             << "211000011";
}

void TestScanEngine::readBackMismatchFailsSave() {
    QFETCH(int, identity);
    QFETCH(int, item);
    QFETCH(QString, field);
    QFETCH(QString, written);
    QFETCH(QString, stored);
    Rig rig(true, mismatching(identity));
    // Both the own MMSI and slot 0 are given, so the same Save serves either row of the data and
    // only the faulty memory cell differs.
    rig.logic.save(entries("1234567", {"211000010"}));
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), QStringList{"FAIL: Programming failed!"});
    // What the beacon reported stays visible.
    const MainView &v = rig.logic.view();
    QCOMPARE(identity < 0 ? v.ownMmsi : v.ships[0], stored);
    // A mismatch does not cut the job short. All nine items are still written and read back, and
    // the failure is reported once at the end.
    QCOMPARE(rig.port.writes().size(), 18);
    // The outcome names the identity and both values.
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    QCOMPARE(outcome.result, IdentityOutcome::Result::ReadBackMismatch);
    // The item is optional in an outcome and must be set for a mismatch, as it is read here
    // without a check.
    QCOMPARE(int(*outcome.item), item);
    QCOMPARE(outcome.field, field);
    QCOMPARE(outcome.expected, written);
    QCOMPARE(outcome.actual, stored);
}

void TestScanEngine::readBackInAnotherFormFailsSave_data() {
    QTest::addColumn<int>("identity"); // -1 the own MMSI, else the slot
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("written");  // the identity as it went out
    QTest::addColumn<QString>("answered"); // the same number as the beacon tells it back
    // The values in a row are equal as numbers and differ only as text, so a comparison after
    // conversion would let them pass.
    QTest::newRow("leading zeros dropped") << -1 << "1234567"
                                           << "001234567"
                                           << "1234567";
    QTest::newRow("a sign") << 0 << "211000010"
                            << "211000010"
                            << "+211000010";
    QTest::newRow("a leading blank") << -1 << "211234569"
                                     << "211234569"
                                     << " 211234569";
}

// The read-back compares the text the beacon tells with the text written, character for character: a beacon that
// tells the same number in another form has not stored what was written.
void TestScanEngine::readBackInAnotherFormFailsSave() {
    QFETCH(int, identity);
    QFETCH(QString, entry);
    QFETCH(QString, written);
    QFETCH(QString, answered);
    Rig rig;
    // The beacon stores the right value and only its answer is changed on the way back. The lambda
    // refers to the fetched values by reference; they are declared before the rig and so outlive
    // it.
    rig.beacon.rewriteReply = [&](const QByteArray &bytes) {
        QString body = nmea::fromWire(bytes.trimmed());
        // Cuts off the dollar sign and everything from the star on. In "$AB*12" the star is at
        // index 3, so two characters from index 1 are kept, giving "AB".
        body = body.mid(1, body.lastIndexOf(QLatin1Char('*')) - 1);
        QStringList fields = body.split(QLatin1Char(','));
        // The size is tested before at() is used, because a shorter sentence would make at() fail.
        // An MMSI reply has its value in field 3; a slot reply has the slot number there and the
        // value in field 4.
        const bool own = identity < 0 && fields.size() >= 4 && fields.at(2) == QLatin1String("MMSI");
        const bool ship = identity >= 0 && fields.size() >= 5 && fields.at(2) == QLatin1String("NSHID") &&
                          fields.at(3) == QString::number(identity);
        const qsizetype value = own ? 3 : 4;
        // Replies about other identities, or with another value than the one written, pass through
        // untouched, so exactly one item of the Save is disturbed.
        if ((!own && !ship) || fields.at(value) != written)
            return bytes;
        fields[value] = answered;
        // The sentence is built again from its fields because the old checksum no longer fits the
        // changed text, and the logic ignores a reply with a wrong checksum.
        return BeaconBehaviour::sentenceLine(fields.join(QLatin1Char(',')));
    };
    // A complete valid set first, then the entry under test is put over one of its values.
    IdentityEntries e = entries("211234567", {"211000001"});
    if (identity < 0)
        e.ownMmsi = entry;
    else
        e.ships[static_cast<std::size_t>(identity)] = entry;
    rig.logic.save(e);
    rig.runToIdle();

    QCOMPARE(rig.port.writes().size(), 18);
    QCOMPARE(rig.prompts.texts(), QStringList{"FAIL: Programming failed!"});
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    QCOMPARE(outcome.result, IdentityOutcome::Result::ReadBackMismatch);
    // The item is worked out from the identity: the own MMSI for -1, otherwise the scan item that
    // belongs to the slot.
    QCOMPARE(int(*outcome.item), identity < 0 ? int(ScanItem::Mmsi) : int(shipItem(identity)));
    QCOMPARE(outcome.expected, written);
    QCOMPARE(outcome.actual, answered);
}

void TestScanEngine::replyForOtherPendingItem() {
    Rig rig;
    // With the beacon silent, the replies are the ones the test speaks itself, at times it
    // chooses.
    rig.beacon.setSilent(true);
    rig.logic.load();
    rig.clock.advanceTo(100);
    // The reply ends the wait for the own MMSI at 100, so slot 0 is asked for 50 ms later, at 150.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    rig.clock.advanceTo(150);
    rig.clock.advanceTo(160);
    rig.clock.advanceTo(210);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(150), get(0)));
    // Row 4 arrives while row 0 is being asked for: it shows at once and is never asked for in this job.
    rig.clock.advanceTo(300);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,4,211000044"));
    QCOMPARE(rig.logic.view().ships[4], QString("211000044"));
    // A reply for another pending item shortens the wait as well. The tick at 350 finds slot 0
    // still open and sends it again, which counts as its second try although the reply timeout had
    // not run out.
    QCOMPARE(rig.timer.interval(), 50);
    rig.clock.advanceTo(350);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(350), get(0)));
    QCOMPARE(rig.logic.scanState().trials, 2);
    // From here the beacon answers again, so slot 0 is not abandoned and the job can go on to the
    // remaining slots.
    rig.beacon.setSilent(false);
    rig.clock.advanceTo(1350);
    rig.runToIdle();
    // Checks the whole list of writes, since a request for slot 4 could have gone out at any point
    // of the job.
    for (const auto &s : rig.sent())
        QVERIFY(s.second != get(4));
    QCOMPARE(rig.logic.view().ships[4], QString("211000044"));
}

void TestScanEngine::replyWhileIdle() {
    Rig rig;
    rig.beacon.say(nmea::addChecksum("PZEO,GET,NSHID,2,211000002"));
    QCOMPARE(rig.logic.view().ships[2], QString("211000002"));
    // A reply starts the 50 ms tick even when no job is running. That tick goes on to the report,
    // which finds no own MMSI and shows the box at 50 ms, not at 49.
    rig.clock.advance(49);
    QVERIFY(rig.prompts.shown().isEmpty());
    rig.clock.advance(1);
    QCOMPARE(rig.prompts.texts(), QStringList{"No information! Please check COM-Port."});

    // After a finished job the same reply only repeats the first check of the report.
    Rig loaded;
    loaded.logic.load();
    loaded.runToIdle();
    QCOMPARE(loaded.outcomes.size(), 1);
    // A new MMSI after a finished Load is taken into the display. The own MMSI is known this time,
    // so the report has nothing to complain about and no box appears.
    loaded.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211999999"));
    loaded.clock.advance(50);
    QVERIFY(loaded.logic.scanState().finished);
    // That report ends no job: nothing more is reported.
    QCOMPARE(loaded.outcomes.size(), 1);
    QVERIFY(loaded.prompts.shown().isEmpty());
    QCOMPARE(loaded.logic.view().ownMmsi, QString("211999999"));
}

void TestScanEngine::repliesThatChangeNothing_data() {
    QTest::addColumn<QByteArray>("line");
    // Tells whether the line moves the timer to 50 ms from now. A valid sentence of the expected
    // kind does so even when its slot is useless; anything rejected earlier leaves the running
    // reply timeout alone.
    QTest::addColumn<bool>("rearmed");
    QTest::newRow("noise") << QByteArray("#!garbage\x01\x02\r\n") << false;
    // The right checksum for this sentence would be 07, so only the checksum stands between this
    // line and the display.
    QTest::newRow("wrong checksum") << QByteArray("$PZEO,GET,NSHID,0,999999999*00\r\n") << false;
    // toLower() covers the whole sentence, the words as well as the checksum digits.
    QTest::newRow("lower-case checksum") << (nmea::addChecksum("PZEO,GET,MMSI,211000099").toLower().toLatin1() + "\r\n")
                                         << false;
    QTest::newRow("another kind") << (nmea::addChecksum("GPRMC,1,2,3").toLatin1() + "\r\n") << false;
    // The text equals the request itself, as a line that echoes would return it. Its checksum is
    // right, but there is no value field, so it must not count as an answer.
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
    // Without this the beacon would answer the request at 110 and the display would not be empty
    // when the line arrives.
    rig.beacon.setSilent(true);
    rig.logic.load();
    rig.clock.advanceTo(300); // GET MMSI went out at 100; the reply timeout runs until 1100
    const ScanState before = rig.logic.scanState();
    const int logLines = rig.logic.view().log.size();
    rig.port.inject(line);
    const MainView &v = rig.logic.view();
    QCOMPARE(v.ownMmsi, QString());
    for (const QString &cell : v.ships)
        QCOMPARE(cell, QString());
    QCOMPARE(rig.logic.scanState().job, before.job);
    // Even an ignored line is put in the log. The row made of bare line ends is excepted, as it
    // has no text to log.
    QVERIFY(v.log.size() > logLines || line.startsWith("\r\n"));
    // The line arrives at 300, so a re-armed timer ends at 350. Otherwise the deadline is still
    // the one set by the send at 100.
    QCOMPARE(rig.timer.deadline(), rearmed ? qint64(350) : qint64(1100));
    QVERIFY(rig.prompts.shown().isEmpty());
}

void TestScanEngine::firmwareVersionField() {
    Rig rig;
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567,V3.0"));
    QCOMPARE(rig.logic.firmwareVersion(), QString("V3.0"));
    // A reply without the version field clears the version. Keeping the old one would show a
    // version that the latest reply did not confirm.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    QCOMPARE(rig.logic.firmwareVersion(), QString());
}

void TestScanEngine::loadDuringSaveReplacesIt() {
    Rig rig;
    rig.logic.save(entries("211234567"));
    // The own MMSI is read back by 410 and the tick at 460 has begun slot 0, so the Save is cut
    // off with most of its items still pending.
    rig.clock.advanceTo(700);
    rig.logic.load();
    rig.runToIdle();
    // The replaced Save reports neither success nor failure, and its saving flag is gone, so the
    // Load ends as silently as one started on its own.
    QVERIFY(rig.prompts.shown().isEmpty());
    QVERIFY(!rig.logic.scanState().saving);
    QCOMPARE(rig.sent().last().second, get(7));
}

void TestScanEngine::dkJobRewritesWritesAndHandsOff() {
    Rig rig;
    rig.logic.startDkUpdate();
    // The pending flag is set at the start, before any reply, and has to be cleared whichever way
    // the job ends.
    QVERIFY(rig.logic.dkUpdatePending());
    rig.clock.advanceTo(100);
    QCOMPARE(rig.sent().last(), qMakePair(qint64(100), kGetMmsi));
    QCOMPARE(rig.logic.view().progress, 20);
    rig.clock.advanceTo(110);
    // The first three digits become 972 and the last six stay: 211234567 turns into 972234567. The
    // display and the value to write change together as soon as the reply arrives at 110.
    QCOMPARE(rig.logic.view().ownMmsi, QString("972234567"));
    QCOMPARE(rig.logic.identitiesToWrite().own.text, QString("972234567"));
    rig.clock.advanceTo(160); // the tick sends the SET, pauses 300 ms, then sends the GET
    // The 300 ms pause runs inside the tick, so after advancing to 160 the GET of time 460 is
    // already in the list.
    QCOMPARE(rig.sent().size(), 3);
    QCOMPARE(rig.sent().at(1), qMakePair(qint64(160), nmea::addChecksum("PZEO,SET,MMSI,972234567")));
    QCOMPARE(rig.sent().at(2), qMakePair(qint64(460), kGetMmsi));
    QCOMPARE(rig.logic.view().progress, 30);
    rig.runToIdle();

    QCOMPARE(rig.handOffs.size(), 1);
    QVERIFY(rig.handOffs.first().dkUpdate);
    QCOMPARE(rig.handOffs.first().portName, QString("/dev/ttyUSB0"));
    QCOMPARE(rig.handOffs.first().firmwareVersion, QString("2.1.7"));
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().job, IdentityJob::DkUpdate);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::HandedOver);
    // The logic has to let go of the port before the firmware window gets it by name.
    QVERIFY(!rig.portOpenAtHandOff);
    QCOMPARE(rig.viewOwnAtHandOff, QString("972234567")); // kept during a DK hand-off
    const QStringList log = rig.logic.view().log;
    // A successful DK job tells its result in the log, in this order, and shows no box.
    QCOMPARE(log.mid(log.size() - 3),
             (QStringList{"Programming successful.", "Start Bootload.", "Bootload finished."}));
    QVERIFY(rig.prompts.shown().isEmpty());
    QCOMPARE(rig.logic.view().progress, 100);
    QVERIFY(!rig.logic.dkUpdatePending());
    QVERIFY(rig.logic.view().dkEnabled);
    // The port stays closed after the firmware window, so the user has to open it again before a
    // Load is possible.
    QCOMPARE(rig.logic.view().portButtonCaption, QString("Open COM"));
    QVERIFY(!rig.logic.view().loadEnabled);
}

// Exactly nine characters, all of them digits, are required. This is stricter than the rule for
// typed entries, which takes a leading blank and pads short numbers. The last column is used only
// where something is written.
void TestScanEngine::dkNeedsNineDigitOwnMmsi_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("newOwn");
    QTest::newRow("nine digits") << "211234567" << true << "972234567";
    QTest::newRow("two digits") << "12" << false << "";
    QTest::newRow("ten digits") << "2112345678" << false << "";
    QTest::newRow("letter among nine") << "21123456X" << false << "";
    QTest::newRow("blank and eight digits") << " 21123456" << false << "";
    QTest::newRow("empty") << "" << false << "";
}

void TestScanEngine::dkNeedsNineDigitOwnMmsi() {
    QFETCH(QString, own);
    QFETCH(bool, written);
    QFETCH(QString, newOwn);
    // The text sits in the beacon, not in an entry field, so it reaches the logic as a reply to
    // the first GET.
    Rig rig(true, withOwnMmsi(own));
    rig.logic.startDkUpdate();
    rig.runToIdle();
    QCOMPARE(rig.outcomes.size(), 1);
    const IdentityOutcome &outcome = rig.outcomes.first();
    QCOMPARE(outcome.job, IdentityJob::DkUpdate);
    if (written) {
        QCOMPARE(outcome.result, IdentityOutcome::Result::HandedOver);
        QVERIFY(rig.beacon.received.contains(nmea::addChecksum("PZEO,SET,MMSI," + newOwn)));
        // Reads the beacon's memory, which shows that the SET was not only sent but also stored.
        QCOMPARE(rig.beacon.ownMmsi(), newOwn);
        QCOMPARE(rig.handOffs.size(), 1);
        return;
    }
    // Nothing is written, the log says why, the job fails and the firmware window stays shut.
    QCOMPARE(outcome.result, IdentityOutcome::Result::NotNineDigits);
    QCOMPARE(outcome.actual, own);
    // The single GET is the whole traffic: the check comes before any SET, so a beacon with an odd
    // identity keeps it.
    QCOMPARE(rig.beacon.received, QStringList{kGetMmsi});
    QCOMPARE(rig.beacon.ownMmsi(), own);
    QVERIFY(rig.handOffs.isEmpty());
    QVERIFY(!rig.logic.dkUpdatePending());
    QVERIFY(rig.logic.view().log.contains(
        QStringLiteral("DK-Update stopped: the beacon's MMSI \"%1\" is not nine digits, nothing written.").arg(own)));
    QCOMPARE(rig.logic.view().ownMmsi, own);
}

void TestScanEngine::dkTwoMmsiRepliesInARow() {
    // The second reply arrives before the SET: it is taken as the read-back and fails it.
    Rig rig;
    rig.beacon.setSilent(true);
    rig.logic.startDkUpdate();
    rig.clock.advanceTo(100);
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    // Both replies arrive at the same virtual time. The first one is rewritten to the 972 form and
    // makes the job expect that value; the second still carries the old one and so does not match.
    rig.beacon.say(nmea::addChecksum("PZEO,GET,MMSI,211234567"));
    // The first box comes at once on the mismatching reply, the general failure only with the
    // final report.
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
        rig.beacon.reconfigure(mismatching(-1));
    else
        rig.beacon.setSilent(true);
    // The DK job fails in one of two ways, by a stored value that differs or by silence. Both
    // endings have to clear the pending flag.
    rig.logic.startDkUpdate();
    rig.runToIdle();
    QVERIFY(rig.handOffs.isEmpty());
    QVERIFY(!rig.logic.dkUpdatePending());

    // A later successful Save reports plainly; it does not start a firmware update.
    rig.beacon.setSilent(false);
    rig.beacon.reconfigure(testBeacon());
    // Drops the boxes of the failed job, so the list compared below belongs to the Save alone.
    rig.prompts.clear();
    rig.logic.save(entries("211234567"));
    rig.runToIdle();
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QVERIFY(rig.handOffs.isEmpty());
    // A hand-off from the menu reads the same state, so it is a second place where a leftover DK
    // flag would show.
    rig.updateFromMenu();
    QCOMPARE(rig.handOffs.size(), 1);
    QVERIFY(!rig.handOffs.first().dkUpdate);
}

void TestScanEngine::handOffFromMenu() {
    Rig rig;
    rig.logic.load();
    rig.runToIdle();
    // The DK button is off while the port is open and comes on after the hand-off, when the port
    // is closed.
    QVERIFY(!rig.logic.view().dkEnabled);
    rig.updateFromMenu();
    QCOMPARE(rig.handOffs.size(), 1);
    const FirmwareHandOff h = rig.handOffs.first();
    QVERIFY(!h.dkUpdate);
    QVERIFY(!h.serviceMode);
    QCOMPARE(h.portName, QString("/dev/ttyUSB0"));
    QCOMPARE(h.firmwareVersion, QString("2.1.7"));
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
    // Values other than the usual ones are picked so that a port opened with default settings
    // would be noticed.
    SerialSettings chosen;
    chosen.baudRate = 9600;
    chosen.parity = SerialSettings::Parity::Even;
    // The outcome is returned to the caller and also passed to the handler, once.
    const IdentityOutcome opened = rig.logic.openPort(QStringLiteral("/dev/ttyUSB3"), chosen);
    QCOMPARE(opened.job, IdentityJob::OpenPort);
    QCOMPARE(opened.result, IdentityOutcome::Result::Success);
    QCOMPARE(rig.outcomes.size(), 1);
    // The dialog's choice is what the port opens with.
    QCOMPARE(rig.port.portName(), QString("/dev/ttyUSB3"));
    QVERIFY(rig.port.settings() == chosen);
    const MainView &v = rig.logic.view();
    QCOMPARE(v.portButtonCaption, QString("Close COM"));
    QCOMPARE(v.panelCaption, QString("connected"));
    QVERIFY(v.panelLime && v.loadEnabled && v.saveEnabled && v.updateMenuVisible);
    rig.logic.load();
    rig.runToIdle();
    // Makes sure there is something on display, otherwise the check that closing empties it would
    // prove nothing.
    QVERIFY(!v.ownMmsi.isEmpty());
    rig.logic.closePort();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QCOMPARE(v.panelCaption, QString("disconnected"));
    QVERIFY(!v.panelLime && !v.loadEnabled && !v.saveEnabled && !v.updateMenuVisible);
    QCOMPARE(v.ownMmsi, QString());
    for (const QString &cell : v.ships)
        QCOMPARE(cell, QString());

    rig.port.failNextOpens(QStringLiteral("busy"));
    rig.outcomes.clear();
    const IdentityOutcome refused = rig.logic.openPort(QStringLiteral("/dev/ttyUSB3"), chosen);
    QCOMPARE(rig.prompts.texts(), QStringList{"Cannot open COM-Port!"});
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QVERIFY(!v.loadEnabled);
    QCOMPARE(refused.result, IdentityOutcome::Result::PortCannotOpen);
    // The box has a fixed text; the reason given by the port is carried in the detail of the
    // outcome.
    QCOMPARE(refused.detail, QString("busy"));
    QCOMPARE(rig.outcomes.size(), 1);
}

void TestScanEngine::deviceLossEndsTheJob_data() {
    QTest::addColumn<bool>("jobRunning");
    QTest::addColumn<int>("job");
    QTest::newRow("during a Load") << true << int(IdentityJob::Load);
    // With no job running, a loss is still reported, and then under the OpenPort job.
    QTest::newRow("while idle") << false << int(IdentityJob::OpenPort);
}

void TestScanEngine::deviceLossEndsTheJob() {
    QFETCH(bool, jobRunning);
    QFETCH(int, job);
    Rig rig;
    // Service mode is unlocked first so that the check below can show that losing the device locks
    // it.
    rig.logic.unlockServiceMode(true);
    if (jobRunning) {
        rig.logic.load();
        // At 170 the own MMSI has been read and slot 0 has been asked for at 160, so the Load is
        // in the middle of its items.
        rig.clock.advanceTo(170);
    }
    rig.port.loseDevice(QStringLiteral("No such device"));
    QCOMPARE(rig.prompts.texts(), QStringList{"The COM-Port was lost (No such device). Please check the connection."});
    const MainView &v = rig.logic.view();
    QCOMPARE(v.portButtonCaption, QString("Open COM"));
    QVERIFY(!v.loadEnabled);
    QVERIFY(!rig.logic.serviceMode());
    // The job ends now, with the reason, and nothing more comes of it.
    QVERIFY(rig.logic.scanIdle());
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(int(rig.outcomes.first().job), job);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::DeviceLost);
    QCOMPARE(rig.outcomes.first().detail, QString("No such device"));
    // Longer than the three timeouts of an item, so a job that was still alive would report or
    // show a box in this time.
    rig.clock.advance(10000);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.prompts.shown().size(), 1);
}

void TestScanEngine::serviceUnlock() {
    Rig rig;
    // The argument is the result of a check made by the caller. The return value tells whether
    // service mode is on afterwards, which is why a false passed after unlocking still returns
    // true.
    QVERIFY(!rig.logic.unlockServiceMode(false));
    QVERIFY(!rig.logic.serviceMode());
    QVERIFY(!rig.logic.view().logVisible);
    QVERIFY(rig.logic.view().ownMmsiReadOnly);
    QVERIFY(rig.logic.unlockServiceMode(true));
    const MainView &v = rig.logic.view();
    QVERIFY(rig.logic.serviceMode());
    QVERIFY(v.logVisible && v.clearVisible && v.dkVisible && !v.ownMmsiReadOnly && v.fileMenuVisible);
    // The DK button becomes visible with service mode, but it stays disabled here because the port
    // is open.
    QVERIFY(!v.dkEnabled);
    // Once unlocked, a later check changes nothing.
    QVERIFY(rig.logic.unlockServiceMode(false));
    QVERIFY(rig.logic.serviceMode());
    rig.logic.clearLog();
    QVERIFY(rig.logic.view().log.isEmpty());
}

void TestScanEngine::sendsNothingWhileClosed() {
    Rig rig(false);
    rig.logic.startDkUpdate();
    rig.runToIdle();
    QVERIFY(rig.port.writes().isEmpty());
    QCOMPARE(rig.prompts.texts(), QStringList{"No information! Please check COM-Port."});
    // The timeouts run although nothing can be sent: 100 ms start delay and three waits of 1000
    // ms.
    QCOMPARE(rig.clock.now(), qint64(3100));
    // Requests that could not be written are not logged either, so only the line the log starts
    // with is there.
    QCOMPARE(rig.logic.view().log, QStringList{"Memo1"});
}

void TestScanEngine::mmsiEntryRule_data() {
    using R = MmsiEntryCheck::Result;
    QTest::addColumn<QString>("text");
    // Changes the meaning of zero and of empty text. A ship slot takes both as an empty slot,
    // while the own MMSI may be zero but not empty.
    QTest::addColumn<bool>("shipSlot");
    QTest::addColumn<int>("result");
    // Empty both for a refused entry and for an accepted empty slot, so the result has to be
    // looked at before the text.
    QTest::addColumn<QString>("written");
    QTest::newRow("nine digits") << "211234567" << false << int(R::Ok) << "211234567";
    QTest::newRow("short, padded") << "1234567" << false << int(R::Ok) << "001234567";
    QTest::newRow("blank and plus") << " +1234" << false << int(R::Ok) << "000001234";
    // The number counts, not its length: thirteen characters with four leading zeros give a valid
    // nine-digit identity.
    QTest::newRow("leading zeros beyond nine") << "0000211234567" << false << int(R::Ok) << "211234567";
    QTest::newRow("own zero") << "0" << false << int(R::Ok) << "000000000";
    QTest::newRow("own empty") << "" << false << int(R::NotANumber) << "";
    QTest::newRow("ship empty: empty slot") << "" << true << int(R::Ok) << "";
    QTest::newRow("ship zero: empty slot") << "0" << true << int(R::Ok) << "";
    QTest::newRow("ship minus zero: empty slot") << "-0" << true << int(R::Ok) << "";
    QTest::newRow("ship nine zeros: empty slot") << "000000000" << true << int(R::Ok) << "";
    QTest::newRow("ship seven") << "7" << true << int(R::Ok) << "000000007";
    // A blank is accepted in front of the number but not behind it.
    QTest::newRow("trailing blank") << "1234 " << true << int(R::NotANumber) << "";
    QTest::newRow("negative") << "-1" << true << int(R::OutOfRange) << "";
    QTest::newRow("ten digits") << "1000000000" << false << int(R::OutOfRange) << "";
    QTest::newRow("beyond 32 bits") << "2147483648" << false << int(R::NotANumber) << "";
}

void TestScanEngine::mmsiEntryRule() {
    QFETCH(QString, text);
    QFETCH(bool, shipSlot);
    QFETCH(int, result);
    QFETCH(QString, written);
    // The rule needs no port or clock, so it is called directly without a Rig. Its enum travels
    // through the data table as an int.
    const MmsiEntryCheck check = checkMmsiEntry(text, shipSlot);
    QCOMPARE(int(check.result), result);
    QCOMPARE(check.padded, written);
}

void TestScanEngine::saveWritesTheConvertedNumber_data() {
    QTest::addColumn<QString>("own");
    QTest::addColumn<QStringList>("ships");
    QTest::addColumn<QString>("ownOnLine");
    QTest::addColumn<QStringList>("shipsOnLine");
    // An empty slot is not skipped in a Save. It is written as nine zeros, which clears whatever
    // the beacon had there.
    const QString empty = "000000000";
    QTest::newRow("blank and plus sign") << " +1234" << QStringList{} << "000001234" << QStringList(8, empty);
    QTest::newRow("thirteen characters with leading zeros")
        << "0000211234567" << QStringList{"0000211000001"} << "211234567"
        << QStringList{"211000001", empty, empty, empty, empty, empty, empty, empty};
    QTest::newRow("zero and minus zero are empty slots")
        << "211234567" << QStringList{"-0", "0", "+0", " 42"} << "211234567"
        << QStringList{empty, empty, empty, "000000042", empty, empty, empty, empty};
}

void TestScanEngine::saveWritesTheConvertedNumber() {
    QFETCH(QString, own);
    QFETCH(QStringList, ships);
    QFETCH(QString, ownOnLine);
    QFETCH(QStringList, shipsOnLine);
    Rig rig;
    rig.logic.save(entries(own, ships));
    rig.runToIdle();
    // The order is part of the check: the own MMSI first, then the slots from 0 to 7.
    QStringList expected{nmea::addChecksum("PZEO,SET,MMSI," + ownOnLine)};
    for (int slot = 0; slot < 8; ++slot)
        expected.append(nmea::addChecksum(QStringLiteral("PZEO,SET,NSHID,%1,%2").arg(slot).arg(shipsOnLine.at(slot))));
    QStringList sets;
    // The beacon also received the read-back requests, which are left out here.
    for (const QString &sentence : rig.beacon.received)
        if (sentence.startsWith(QLatin1String("$PZEO,SET")))
            sets.append(sentence);
    QCOMPARE(sets, expected);
    // Compares the beacon's memory too, so that the sentence sent and the value stored are both
    // known to be right.
    QCOMPARE(rig.beacon.ownMmsi(), ownOnLine);
    for (int slot = 0; slot < 8; ++slot)
        QCOMPARE(rig.beacon.ships()[static_cast<std::size_t>(slot)], shipsOnLine.at(slot));
    QCOMPARE(rig.prompts.texts(), QStringList{"Programming successful."});
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(rig.outcomes.first().result, IdentityOutcome::Result::Success);
    QCOMPARE(rig.outcomes.first().identities.own.text, ownOnLine);
}

void TestScanEngine::floodStillEndsTheJob_data() {
    QTest::addColumn<int>("job");
    // For the Load this gives 100 + 9 x 3050 + 1000 = 28550 ms, for the Save 100 + 9 x 3950 + 1000
    // = 36650 ms and for the DK job, with just two items, 8100 ms.
    QTest::addColumn<qint64>("limit"); // start delay + items x 3 x (reply timeout [+ pause]) + gaps + margin
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("item");
    QTest::newRow("Load") << int(IdentityJob::Load) << qint64(100 + 9 * (3 * 1000 + 50) + 1000)
                          << int(IdentityOutcome::Result::NoAnswer) << int(ScanItem::ShipId0);
    QTest::newRow("Save") << int(IdentityJob::Save) << qint64(100 + 9 * (3 * 1300 + 50) + 1000)
                          << int(IdentityOutcome::Result::NoAnswer) << int(ScanItem::ShipId0);
    // The flood's stale reply is taken as the read-back of the DK write, which fails it.
    QTest::newRow("DK-Update") << int(IdentityJob::DkUpdate) << qint64(100 + 3 * 1000 + 50 + 3 * 1300 + 50 + 1000)
                               << int(IdentityOutcome::Result::ReadBackMismatch) << int(ScanItem::DkSetMmsi);
}

void TestScanEngine::floodStillEndsTheJob() {
    QFETCH(int, job);
    QFETCH(qint64, limit);
    QFETCH(int, result);
    QFETCH(int, item);
    Rig rig;
    // Valid replies every 20 ms keep pushing the 50 ms tick after a reply back, so no tick would ever come.
    rig.beacon.floodEvery(20);
    if (job == int(IdentityJob::Load))
        rig.logic.load();
    else if (job == int(IdentityJob::Save))
        rig.logic.save(entries("211234567"));
    else
        rig.logic.startDkUpdate();
    // The job must still be running one millisecond before the limit and must end within the next
    // 21 ms. That allows an end from the limit up to 20 ms after it, the time between two flood
    // replies.
    QVERIFY(!rig.clock.runUntil([&rig] { return !rig.outcomes.isEmpty(); }, limit - 1));
    QVERIFY(rig.clock.runUntil([&rig] { return !rig.outcomes.isEmpty(); }, 21));
    rig.beacon.floodEvery(0);
    QCOMPARE(rig.outcomes.size(), 1);
    QCOMPARE(int(rig.outcomes.first().result), result);
    QCOMPARE(int(*rig.outcomes.first().item), item);
    QVERIFY(rig.logic.scanIdle());
    // A flooded DK job must not open the firmware window, since its write was not confirmed.
    QVERIFY(rig.handOffs.isEmpty());
}

void TestScanEngine::serviceModeLocksWhenPortCloses_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("locked");
    QTest::newRow("Close COM") << "button" << true;
    QTest::newRow("device lost") << "lost" << true;
    // The port moves to the firmware-update window with the service-mode flag; that is no end of the session.
    QTest::newRow("hand-off") << "hand-off" << false;
}

void TestScanEngine::serviceModeLocksWhenPortCloses() {
    QFETCH(QString, how);
    QFETCH(bool, locked);
    Rig rig;
    QVERIFY(rig.logic.unlockServiceMode(true));
    if (how == QLatin1String("button"))
        rig.logic.closePort();
    else if (how == QLatin1String("lost"))
        rig.port.loseDevice();
    else
        rig.updateFromMenu();
    QVERIFY(!rig.port.isOpen());
    QCOMPARE(rig.logic.serviceMode(), !locked);
    const MainView &v = rig.logic.view();
    // The log, the clear button, the DK button and the editable own MMSI all follow service mode,
    // so each has to change with it.
    QCOMPARE(v.logVisible, !locked);
    QCOMPARE(v.clearVisible, !locked);
    QCOMPARE(v.dkVisible, !locked);
    QCOMPARE(v.ownMmsiReadOnly, locked);
    // Opening again does not unlock by itself.
    rig.logic.openPort(QStringLiteral("/dev/ttyUSB0"), SerialSettings{});
    // After a hand-off the mode is still on when the port opens again; after the other two ways of
    // closing it stays off.
    QCOMPARE(rig.logic.serviceMode(), !locked);
}

void TestScanEngine::trafficLogKeepsItsNewestLines() {
    Rig rig;
    QByteArray flood;
    // Ten lines more than the log can hold. Together with the line the log starts with, 100011
    // lines are added and the oldest 11 have to go.
    for (int i = 0; i < 100010; ++i)
        flood += "chatter " + QByteArray::number(i) + "\r\n";
    // The lines come in one block, so the splitting at line ends is covered as well.
    rig.port.inject(flood);
    const MainView &v = rig.logic.view();
    QCOMPARE(v.log.size(), 100000);
    // "Memo1" and the first ten lines are gone; the newest line is the last one received.
    QCOMPARE(v.log.first(), QString("chatter 10"));
    QCOMPARE(v.log.last(), QString("chatter 100009"));
    // Counts every line ever added, including those already dropped, so it can be larger than the
    // size of the log. Clearing the log sets it back to 0.
    QCOMPARE(v.logLinesAdded, qint64(100011));
    rig.logic.clearLog();
    QVERIFY(rig.logic.view().log.isEmpty());
    QCOMPARE(rig.logic.view().logLinesAdded, qint64(0));
}

void TestScanEngine::logicDetachesFromItsPort() {
    // The port, the timer and the prompts outlive the logic, as the window's members may for a moment.
    VirtualClock clock;
    FakeSerialPort port{&clock};
    FakeTimer timer{clock, 1000};
    RecordingPrompts prompts{&clock};
    {
        MainLogic logic(port, timer, prompts, clock);
        logic.windowShown();
        logic.openPort(QStringLiteral("/dev/ttyUSB0"), SerialSettings{});
        // Leaves a job waiting for its first request at 100 ms, so the logic is destroyed with the
        // timer running.
        logic.load();
    }
    // The timer has to be stopped by the logic as it goes; a later tick would call into an object
    // that no longer exists.
    QVERIFY(!timer.enabled());
    // A valid reply, then time beyond every timeout, then a lost device: each would reach the
    // destroyed logic if it were still attached to the port or the timer.
    port.inject(nmea::toWire(nmea::addChecksum("PZEO,GET,MMSI,211234567")) + "\r\n");
    clock.advance(5000);
    port.loseDevice();
    // The clock had not moved when the logic went, so the request was still unsent and no write
    // may appear later.
    QVERIFY(port.writes().isEmpty());
    QVERIFY(prompts.shown().isEmpty());
}

// No application object is created, which works because time, port and boxes are all simulated and
// no event loop is needed. The moc file is included below because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_APPLESS_MAIN(TestScanEngine)
#include "tst_scan_engine.moc"
