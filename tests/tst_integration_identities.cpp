// Load and Save through the real Qt serial port and timers, against the virtual beacon on a pseudo-terminal, with
// the beacon's faults switched on one at a time.

#include "platform/qt_clock.h"
#include "platform/qt_event_pump.h"
#include "platform/qt_serial_port.h"
#include "platform/qt_timer.h"
#include "session/identity_session.h"
#include "session/job_runner.h"
#include "sim/beacon_sim.h"

#include <QTest>

namespace {

// The session and the runner have separate timers, so the runner's guard cannot disturb the
// session's reply timing. The handler collects notices only; outcomes come from what the runner
// returns.
struct Bench {
    BeaconSim beacon;
    QtSerialPort port;
    QtTimer timer{1000};
    QtTimer limitTimer;
    QtClock clock;
    IdentitySession session{port, timer, clock};
    JobRunner runner{limitTimer};
    QtEventPump pump;
    QList<IdentityOutcome> outcomes;
    QList<identity_event::Notice::Kind> notices;
    EventStream<IdentityEvent>::Subscription subscription;

    explicit Bench(const QStringList &switches = {}) : beacon(*BeaconSimOptions::parse(switches)) {
        QString error;
        if (!beacon.start(&error))
            qFatal("virtual beacon: %s", qPrintable(error));
        subscription = session.events().subscribe([this](const IdentityEvent &event) {
            if (const auto *notice = std::get_if<identity_event::Notice>(&event))
                notices.append(notice->kind);
        });
        // The result of opening is not looked at here; loadWithFaults checks the port itself
        // before it starts a job.
        session.open(beacon.slavePath(), SerialSettings{});
        // The jobs end by their own trial limits; the runner only guards against a hang.
        runner.setTimeLimit(std::chrono::milliseconds(20000));
    }
    // Runs a job until it reports how it ended.
    bool run(const std::function<void()> &start) {
        outcomes = {runner.run(session, start, pump)};
        return session.idle();
    }
    bool load() {
        return run([this] { session.load(); });
    }
};

using Kind = identity_event::Notice::Kind;

} // namespace

class TestIntegrationIdentities : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadWithFaults_data();
    void loadWithFaults();
    void saveWithReadBack_data();
    void saveWithReadBack();
};

// A --drop value is the request to ignore and, after the colon, how many times. Two losses leave
// one more send that gets its answer; three use up the trials and end the job. A beacon silent
// from the start fails at the first item, Mmsi, and is the one case that raises a notice; giving
// up midway raises none.
void TestIntegrationIdentities::loadWithFaults_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QList<Kind>>("notices");
    QTest::addColumn<int>("unanswered"); // the item named by the outcome when the job was abandoned
    const int none = -1;
    const QList<Kind> nothing;
    QTest::newRow("clean") << QStringList{} << true << nothing << none;
    QTest::newRow("noise between replies") << QStringList{"--noise"} << true << nothing << none;
    QTest::newRow("two lost replies are resent")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:2"} << true << nothing << none;
    QTest::newRow("three lost replies abandon the job")
        << QStringList{"--drop", "PZEO,GET,NSHID,4:3"} << false << nothing << int(ScanItem::ShipId4);
    QTest::newRow("silent beacon") << QStringList{"--silent"} << false << QList<Kind>{Kind::NoInformation}
                                   << int(ScanItem::Mmsi);
    QTest::newRow("line rate emulated") << QStringList{"--baud", "19200"} << true << nothing << none;
}

void TestIntegrationIdentities::loadWithFaults() {
    QFETCH(QStringList, switches);
    QFETCH(bool, complete);
    QFETCH(QList<Kind>, notices);
    QFETCH(int, unanswered);
    // The --ship switch counts from 1 and the shown rows from 0, so "5=211000005" belongs in
    // ships[4]. Row 7 is never assigned and must read as empty.
    Bench b(switches + QStringList{"--own", "211000777", "--ship", "1=211000001", "--ship", "5=211000005"});
    QVERIFY(b.port.isOpen());
    QVERIFY(b.load());
    QCOMPARE(b.notices, notices);
    QCOMPARE(b.outcomes.size(), 1);
    const IdentityOutcome &outcome = b.outcomes.first();
    QCOMPARE(outcome.job, IdentityJob::Load);
    QCOMPARE(outcome.result == IdentityOutcome::Result::Success, complete);
    // The item is dereferenced only on this path, where the outcome names the request that went
    // unanswered.
    if (!complete) {
        QCOMPARE(outcome.result, IdentityOutcome::Result::NoAnswer);
        QCOMPARE(int(*outcome.item), unanswered);
    }
    // A silent beacon matches neither branch: no row was read, and the outcome and notice above
    // are the whole expectation.
    if (complete) {
        QCOMPARE(b.session.shown().own.text, QString("211000777"));
        QCOMPARE(b.session.shown().ships[4], QString("211000005"));
        QCOMPARE(b.session.shown().ships[7], QString());
        QCOMPARE(b.session.progress(), 100);
    } else if (!switches.contains("--silent")) {
        // The beacon holds 211000005 in slot 4 ("ShipID #5"), whose request went unanswered: its row stays empty,
        // and so do the rows after it; the rows before it were read.
        QCOMPARE(b.session.shown().ships[4], QString());
        QCOMPARE(b.session.shown().ships[7], QString());
        QCOMPARE(b.session.shown().ships[0], QString("211000001"));
        QCOMPARE(b.session.shown().own.text, QString("211000777"));
    }
}

// The mismatch rows cover both kinds of entry, a ship row and the own number. Slot 2 is also a row
// that the test changes.
void TestIntegrationIdentities::saveWithReadBack_data() {
    QTest::addColumn<QStringList>("switches");
    QTest::addColumn<bool>("verified");
    QTest::newRow("clean") << QStringList{} << true;
    QTest::newRow("noise") << QStringList{"--noise"} << true;
    QTest::newRow("read-back mismatch on slot 2") << QStringList{"--mismatch", "2"} << false;
    QTest::newRow("read-back mismatch on own") << QStringList{"--mismatch", "own"} << false;
}

void TestIntegrationIdentities::saveWithReadBack() {
    QFETCH(QStringList, switches);
    QFETCH(bool, verified);
    Bench b(switches);
    // The load supplies the ship rows that the save then sends back, with only rows 0 and 2
    // altered.
    QVERIFY(b.load());
    IdentityEntries entries{QStringLiteral("2345678"), b.session.shown().ships};
    entries.ships[2] = QStringLiteral("211000003");
    entries.ships[0] = QString();
    // Only the save's notices are to be compared below; run() replaces the outcomes by itself.
    b.notices.clear();
    QVERIFY(b.run([&] { b.session.save(entries); }));
    QCOMPARE(b.notices, QList<Kind>{verified ? Kind::ProgrammingSuccessful : Kind::ProgrammingFailed});
    QCOMPARE(b.outcomes.first().result,
             verified ? IdentityOutcome::Result::Success : IdentityOutcome::Result::ReadBackMismatch);
    // The beacon holds nine digits: the seven typed, 2345678, are padded to 002345678, and a
    // cleared row is stored as nine zeros. What it holds after a mismatch is left unchecked.
    if (verified) {
        QCOMPARE(b.beacon.ownMmsi(), QString("002345678"));
        QCOMPARE(b.beacon.ships()[2], QString("211000003"));
        QCOMPARE(b.beacon.ships()[0], QString("000000000"));
    }
}

QTEST_GUILESS_MAIN(TestIntegrationIdentities)
#include "tst_integration_identities.moc"
