// The batch runner on a virtual station: each port's preparer is a script over beacons that the test connects, swaps
// and gives faults, and the production log is a real one (SQLite, and the throw-away PostgreSQL server where the
// database itself is what is tried). What is checked: rows are claimed before anything is written into a beacon, are
// dealt as ports become free, every attempt ends in the log or the journal, beacons are recognised by what they hold,
// and the run goes on through a log that is away for a while. The preparer on real ports is tried in
// tst_integration_batch.

#include "station/batch_runner.h"
#include "station/production_journal.h"
#include "station/production_log.h"
#include "support/local_postgres.h"

#include <QMutex>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <map>
#include <memory>

namespace {

// A beacon of the virtual station: what it holds, and where it fails.
struct FakeBeacon {
    QString serial = QStringLiteral("260001234"); // as a fresh beacon comes
    QString ownMmsi = QStringLiteral("211234560");
    QString firmware = QStringLiteral("2.1.7");
    bool inBootloader = false;
    // The attempt fails at this step, before the step writes anything.
    std::optional<BeaconStep> failAt;
    AttemptOutcome failure = AttemptOutcome::BeaconError;
    // Every serial and own MMSI written into it, in order.
    QStringList written;
};
using Beacon = std::shared_ptr<FakeBeacon>;

Beacon fresh() {
    return std::make_shared<FakeBeacon>();
}

Beacon holding(const QString &serial, const QString &ownMmsi) {
    Beacon beacon = fresh();
    beacon->serial = serial;
    beacon->ownMmsi = ownMmsi;
    return beacon;
}

QString stepName(BeaconStep step) {
    switch (step) {
    case BeaconStep::Updating:
        return QStringLiteral("update");
    case BeaconStep::WritingRecord:
        return QStringLiteral("record");
    case BeaconStep::WritingIdentities:
        return QStringLiteral("identities");
    case BeaconStep::Verifying:
        return QStringLiteral("verify");
    default:
        return QStringLiteral("other");
    }
}

// The station the preparers of all ports (each in its own thread) share with the test.
struct Station {
    QMutex mutex;
    QHash<QString, Beacon> on;            // the beacon connected to each port now (none: nothing answers)
    QHash<QString, QList<Beacon>> queued; // the beacons an operator connects after each one is finished
    QStringList calls;                    // "prepare SERIAL on PORT", in order
    QSet<QThread *> threads;
    QString firmwareVersion; // the update's version; empty: no update file
    // "SERIAL step": the step waits for this semaphore (at most 10 s) before it goes on.
    std::map<QString, QSemaphore *> gates;
    // "SERIAL step": released when the step starts.
    std::map<QString, QSemaphore *> reached;
    // Called in the port's thread when a step starts, before it writes anything.
    std::function<void(const QString &serial, BeaconStep step)> onStep;
    // A swap is seen as another own MMSI answering, not as a quiet port (a beacon whose own MMSI its attempt changed).
    bool swapsWithoutQuiet = false;

    void connect(const QString &port, const Beacon &beacon) {
        QMutexLocker lock(&mutex);
        on.insert(port, beacon);
    }
    void queue(const QString &port, const QList<Beacon> &beacons) {
        QMutexLocker lock(&mutex);
        queued[port] += beacons;
    }
    QStringList callsOn(const QString &port) {
        QMutexLocker lock(&mutex);
        QStringList list;
        for (const QString &call : calls)
            if (call.endsWith(QStringLiteral(" on ") + port))
                list.append(call.section(QLatin1Char(' '), 0, 1));
        return list;
    }
};

class ScriptedPreparer : public BeaconPreparer {
public:
    ScriptedPreparer(QString port, Station &station) : m_port(std::move(port)), m_station(station) {}

    BeaconLook look(const std::atomic_bool &) override {
        report(BeaconProgress{BeaconStep::Looking, {}, 0, 0});
        QMutexLocker lock(&m_station.mutex);
        m_station.threads.insert(QThread::currentThread());
        const Beacon beacon = m_station.on.value(m_port);
        BeaconLook look;
        if (!beacon)
            return look;
        look.serial = beacon->serial;
        if (beacon->inBootloader) {
            look.state = BeaconLook::State::InBootloader;
            return look;
        }
        look.state = BeaconLook::State::Answers;
        look.ownMmsi = beacon->ownMmsi;
        look.firmware = beacon->firmware;
        return look;
    }

    BeaconResult prepare(const PlanRow &row, const BeaconLook &before) override {
        Beacon beacon;
        {
            QMutexLocker lock(&m_station.mutex);
            m_station.calls.append(QStringLiteral("prepare %1 on %2").arg(row.serial, m_port));
            beacon = m_station.on.value(m_port);
        }
        BeaconResult result;
        result.date = QStringLiteral("150326");
        result.firmwareBefore = before.firmware;
        result.ownMmsiBefore = before.ownMmsi;
        result.serialBefore = before.serial;
        result.after = before;
        const auto step = [&](BeaconStep which, const std::function<void()> &write) {
            report(BeaconProgress{which, row.serial, 0, 0});
            const QString key = row.serial + QLatin1Char(' ') + stepName(which);
            QSemaphore *gate = nullptr;
            {
                QMutexLocker lock(&m_station.mutex);
                if (auto r = m_station.reached.find(key); r != m_station.reached.end())
                    r->second->release();
                if (auto g = m_station.gates.find(key); g != m_station.gates.end())
                    gate = g->second;
            }
            if (m_station.onStep)
                m_station.onStep(row.serial, which);
            if (gate && !gate->tryAcquire(1, 10000)) {
                result.outcome = AttemptOutcome::Aborted;
                result.message = QStringLiteral("the gate of %1 was never opened").arg(key);
                return false;
            }
            QMutexLocker lock(&m_station.mutex);
            if (!beacon || m_station.on.value(m_port) != beacon) {
                result.outcome = AttemptOutcome::DeviceLost;
                result.message = QStringLiteral("the beacon was taken away");
                return false;
            }
            if (beacon->failAt == which) {
                result.outcome = beacon->failure;
                result.message = QStringLiteral("%1: it failed").arg(stepName(which));
                return false;
            }
            write();
            return true;
        };
        const bool update = !m_station.firmwareVersion.isEmpty() && (before.state == BeaconLook::State::InBootloader ||
                                                                     before.firmware != m_station.firmwareVersion);
        const bool done = (!update || step(BeaconStep::Updating,
                                           [&] {
                                               result.updateSent = true;
                                               result.firmwareUpdated = true;
                                               beacon->firmware = m_station.firmwareVersion;
                                               beacon->inBootloader = false;
                                           })) &&
                          noteWriting(&result.message) &&
                          step(BeaconStep::WritingRecord,
                               [&] {
                                   beacon->serial = row.serial;
                                   beacon->written.append(QStringLiteral("serial ") + row.serial);
                                   result.recordCrc = QStringLiteral("0123ABCD");
                               }) &&
                          step(BeaconStep::WritingIdentities,
                               [&] {
                                   beacon->ownMmsi = row.ownMmsi;
                                   beacon->written.append(QStringLiteral("own ") + row.ownMmsi);
                               }) &&
                          step(BeaconStep::Verifying, [] {});
        if (done)
            result.outcome = AttemptOutcome::Done;
        QMutexLocker lock(&m_station.mutex);
        if (beacon) {
            result.firmwareAfter = beacon->firmware;
            result.lastOwnMmsi = beacon->ownMmsi;
            result.after.ownMmsi = m_station.swapsWithoutQuiet ? before.ownMmsi : beacon->ownMmsi;
            result.after.serial = beacon->serial;
        }
        return result;
    }

    Swap awaitNextBeacon(const BeaconLook &last, const std::atomic_bool &stop) override {
        Beacon there;
        {
            QMutexLocker lock(&m_station.mutex);
            there = m_station.on.value(m_port);
            // The operator takes a finished beacon away and connects the next one, when there is one.
            QList<Beacon> &next = m_station.queued[m_port];
            if (there && !next.isEmpty()) {
                m_station.on.insert(m_port, next.takeFirst());
                return Swap::AfterQuiet;
            }
            // A beacon whose own MMSI its attempt changed answers with another one: not a swap, but it looks alike.
            if (m_station.swapsWithoutQuiet && there && there->ownMmsi != last.ownMmsi && !last.ownMmsi.isEmpty())
                return Swap::AnotherOwnMmsi;
        }
        bool quiet = !there;
        report(BeaconProgress{quiet ? BeaconStep::PortQuiet : BeaconStep::BeaconThere, {}, 0, 0});
        while (!stop) {
            QThread::msleep(2);
            QMutexLocker lock(&m_station.mutex);
            const Beacon now = m_station.on.value(m_port);
            if (!now && !quiet) {
                quiet = true;
                lock.unlock();
                report(BeaconProgress{BeaconStep::PortQuiet, {}, 0, 0});
                continue;
            }
            if (now && (quiet || now != there))
                return Swap::AfterQuiet;
        }
        return Swap::Stopped;
    }

private:
    QString m_port;
    Station &m_station;
};

QList<PlanRow> planRows(int first, int last) {
    QList<PlanRow> list;
    for (int i = first; i <= last; ++i)
        list.append(PlanRow{i + 1,
                            QStringLiteral("2600000%1").arg(i, 2, 10, QLatin1Char('0')),
                            QStringLiteral("4711"),
                            3,
                            QStringLiteral("9720000%1").arg(i, 2, 10, QLatin1Char('0')),
                            {},
                            std::nullopt});
    return list;
}

QString serialOf(int i) {
    return QStringLiteral("2600000%1").arg(i, 2, 10, QLatin1Char('0'));
}

QString ownOf(int i) {
    return QStringLiteral("9720000%1").arg(i, 2, 10, QLatin1Char('0'));
}

std::shared_ptr<const StationKey> keyOf(const QString &station) {
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const StationKey>> keys;
    QMutexLocker lock(&mutex);
    if (!keys.contains(station))
        keys.insert(station, StationKey::generate());
    return keys.value(station);
}

RunnerSettings quickSettings(const QString &journal) {
    RunnerSettings settings;
    settings.journalPath = journal;
    settings.takenPause = std::chrono::milliseconds(20);
    settings.reconnectFirst = std::chrono::milliseconds(20);
    settings.reconnectLongest = std::chrono::milliseconds(100);
    settings.runId = QStringLiteral("test");
    return settings;
}

} // namespace

class TestBatchRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void rowsAreClaimedBeforeABeaconIsTouched_data();
    void rowsAreClaimedBeforeABeaconIsTouched();
    void portsRunSideBySide();
    void aPortWhoseBeaconFailedTakesTheNextRow();
    void beaconsAreRecognisedByWhatTheyHold_data();
    void beaconsAreRecognisedByWhatTheyHold();
    void anAttemptLeftOpenWaitsForItsBeacon_data();
    void anAttemptLeftOpenWaitsForItsBeacon();
    void anAttemptLeftOpenOnAnotherPortStaysOpen_data();
    void anAttemptLeftOpenOnAnotherPortStaysOpen();
    void theFailedBeaconStillConnectedIsNotPreparedAgain();
    void aBeaconThatFailedAfterItsRecordKeepsItsRow_data();
    void aBeaconThatFailedAfterItsRecordKeepsItsRow();
    void anOutcomeKeptNowhereKeepsItsBeaconOnThePort_data();
    void anOutcomeKeptNowhereKeepsItsBeaconOnThePort();
    void theFailedBeaconThatCameBackIsPreparedAgain();
    void aFailedRowIsOfferedAgainOnceItsBeaconIsSwapped_data();
    void aFailedRowIsOfferedAgainOnceItsBeaconIsSwapped();
    void logAwayKeepsOutcomesInTheJournalAndTheRunGoesOn_data();
    void logAwayKeepsOutcomesInTheJournalAndTheRunGoesOn();
    void logAwayTooLongEndsTheRun();
    void twoStationsOnOneLog_data();
    void twoStationsOnOneLog();
    void onceEndsAfterOneBeaconPerPort();
    void stopEndsTheWaitsAndGivesBackTheRowsHeld();

private:
    PortWorker::Factory factory() {
        return [this](const QString &port) { return std::make_unique<ScriptedPreparer>(port, *m_station); };
    }
    QList<LogEntry> logged(const QString &db = {});
    QString journalPath() const { return m_dir->filePath("journal.txt"); }
    // The rows of the log as "KIND SERIAL OUTCOME" for one serial, in order.
    QStringList historyOf(const QString &serial);
    // Serial -> number of rows with the outcome done.
    QHash<QString, int> doneCounts(const QString &db = {});
    void breakLog(bool broken);
    bool postgresRow() const;
    // The log of the test on `address` (a PostgreSQL server's) instead of the SQLite file.
    bool reopenOn(const QString &address);
    // The log of the test on the throw-away PostgreSQL server's database, emptied. False when the test ends there,
    // skipped (no server can run here) or failed (one should run and does not, or the log does not open on it).
    bool switchToEmptiedPostgres();
    // The rows of a _data table, once on SQLite and once on the throw-away PostgreSQL server.
    static void addBackendColumn();

    LocalPostgres m_postgres;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Station> m_station;
    std::unique_ptr<ProductionLog> m_log;
    QString m_db;
};

void TestBatchRunner::initTestCase() {
    m_postgres.start();
}

void TestBatchRunner::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_station = std::make_unique<Station>();
    m_db = m_dir->filePath("log.sqlite");
    m_log = std::make_unique<ProductionLog>(QStringLiteral("station-1"), keyOf(QStringLiteral("station-1")));
    QVERIFY2(m_log->open(m_db), qPrintable(m_log->errorString()));
}

void TestBatchRunner::cleanup() {
    m_log.reset();
    m_station.reset();
    m_dir.reset();
    for (const QString &name : QSqlDatabase::connectionNames())
        if (name.startsWith(QLatin1String("test-")))
            QSqlDatabase::removeDatabase(name);
}

bool TestBatchRunner::postgresRow() const {
    return QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("postgresql"));
}

bool TestBatchRunner::reopenOn(const QString &address) {
    m_db = address;
    m_log = std::make_unique<ProductionLog>(QStringLiteral("station-1"), keyOf(QStringLiteral("station-1")));
    if (!m_log->open(m_db)) {
        qWarning("%s", qPrintable(m_log->errorString()));
        return false;
    }
    return true;
}

bool TestBatchRunner::switchToEmptiedPostgres() {
    const LocalPostgres::Emptied empty = m_postgres.emptied();
    if (empty.skip) {
        QTest::qSkip(qPrintable(empty.problem), __FILE__, __LINE__);
        return false;
    }
    if (!empty.problem.isEmpty()) {
        QTest::qFail(qPrintable(empty.problem), __FILE__, __LINE__);
        return false;
    }
    if (!reopenOn(empty.address)) {
        QTest::qFail("the log does not open on the PostgreSQL database", __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TestBatchRunner::addBackendColumn() {
    QTest::addColumn<QString>("backend");
}

QList<LogEntry> TestBatchRunner::logged(const QString &db) {
    ProductionLog reader(QStringLiteral("reader"));
    if (!reader.open(db.isEmpty() ? m_db : db, ProductionLog::Access::ReadOnly))
        return {};
    return reader.list().value_or(QList<LogEntry>{});
}

QStringList TestBatchRunner::historyOf(const QString &serial) {
    QStringList rows;
    for (const LogEntry &row : logged())
        if (row.serial == serial)
            rows.append(QStringLiteral("%1 %2").arg(row.kind, row.outcome));
    return rows;
}

QHash<QString, int> TestBatchRunner::doneCounts(const QString &db) {
    QHash<QString, int> counts;
    for (const LogEntry &row : logged(db))
        if (row.outcome == QLatin1String("done"))
            ++counts[row.serial];
    return counts;
}

void TestBatchRunner::breakLog(bool broken) {
    // A full disk, as the database reports it: every new row is refused.
    const bool postgres = m_db.startsWith(QLatin1String("postgresql:"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(postgres ? "QPSQL" : "QSQLITE", "test-saboteur");
        if (postgres) {
            db.setHostName(m_postgres.socketFolder());
            db.setUserName(LocalPostgres::user());
            db.setDatabaseName(LocalPostgres::database());
        } else {
            db.setDatabaseName(m_db);
        }
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QStringList statements;
        if (postgres && broken)
            statements << "CREATE OR REPLACE FUNCTION refuse_rows() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION USING ERRCODE = 'disk_full', "
                          "MESSAGE = 'could not extend file: No space left on device'; END $$"
                       << "CREATE TRIGGER full_disk BEFORE INSERT ON production_log "
                          "FOR EACH ROW EXECUTE FUNCTION refuse_rows()";
        else if (postgres)
            statements << "DROP TRIGGER full_disk ON production_log";
        else if (broken)
            statements << "CREATE TRIGGER full_disk BEFORE INSERT ON production_log "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
        else
            statements << "DROP TRIGGER full_disk";
        for (const QString &statement : statements)
            QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase("test-saboteur");
}

void TestBatchRunner::rowsAreClaimedBeforeABeaconIsTouched_data() {
    QTest::addColumn<int>("rowCount");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<int>("beaconsPerPort");

    QTest::newRow("six rows on three ports") << 6 << QStringList{"A", "B", "C"} << 2;
    QTest::newRow("one port takes every row in turn") << 3 << QStringList{"A"} << 3;
    QTest::newRow("more ports than rows") << 2 << QStringList{"A", "B", "C"} << 1;
}

void TestBatchRunner::rowsAreClaimedBeforeABeaconIsTouched() {
    QFETCH(int, rowCount);
    QFETCH(QStringList, ports);
    QFETCH(int, beaconsPerPort);

    QList<Beacon> beacons;
    for (const QString &port : ports) {
        beacons.append(fresh());
        m_station->connect(port, beacons.last());
        for (int i = 1; i < beaconsPerPort; ++i) {
            beacons.append(fresh());
            m_station->queue(port, {beacons.last()});
        }
    }
    // At the first write into a beacon, its row must stand claimed in the log (read over a connection of its own).
    QStringList unclaimed;
    m_station->onStep = [&](const QString &serial, BeaconStep step) {
        if (step != BeaconStep::WritingRecord)
            return;
        const QString name = QStringLiteral("test-check-%1").arg(quintptr(QThread::currentThread()));
        bool claimed = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
            db.setDatabaseName(m_db);
            if (db.open()) {
                QSqlQuery q(db);
                q.prepare("SELECT count(*) FROM production_claims WHERE serial = ?");
                q.addBindValue(serial);
                claimed = q.exec() && q.next() && q.value(0).toInt() == 1;
            }
        }
        QSqlDatabase::removeDatabase(name);
        if (!claimed) {
            QMutexLocker lock(&m_station->mutex);
            unclaimed.append(serial);
        }
    };
    BatchRunner runner(*m_log, ports, factory(), quickSettings(journalPath()));
    QList<KeptIn> kept;
    connect(&runner, &BatchRunner::beaconFinished, this,
            [&](const BeaconResult &, KeptIn where) { kept.append(where); });
    const BatchSummary summary = runner.run(planRows(1, rowCount));

    QCOMPARE(summary.attempted, rowCount);
    QCOMPARE(summary.done, rowCount);
    QCOMPARE(summary.remaining, 0);
    QVERIFY(summary.allDone());
    QCOMPARE(kept, QList<KeptIn>(rowCount, KeptIn::Log));
    QCOMPARE(unclaimed, QStringList{});
    QVERIFY(!m_station->threads.contains(QThread::currentThread()));
    QCOMPARE(m_station->threads.size(), ports.size());
    // Every beacon was given one identity at most, and every row went into one beacon.
    QSet<QString> serials;
    for (const Beacon &beacon : beacons) {
        QVERIFY2(beacon->written.size() == 0 || beacon->written.size() == 2, qPrintable(beacon->written.join(", ")));
        if (!beacon->written.isEmpty())
            serials.insert(beacon->serial);
    }
    QCOMPARE(serials.size(), rowCount);
    // Each row: a claim and its end, on the port that claimed it; the claim carries the run.
    for (int i = 1; i <= rowCount; ++i) {
        QCOMPARE(historyOf(serialOf(i)), (QStringList{"claim claimed", "end done"}));
    }
    for (const LogEntry &row : logged()) {
        if (row.kind == QLatin1String("claim"))
            QCOMPARE(row.message, QStringLiteral("run test"));
    }
    QCOMPARE(m_log->openClaims()->size(), 0);
    const auto report = m_log->verify();
    QVERIFY(report && report->intact());
}

void TestBatchRunner::portsRunSideBySide() {
    // The row on A can only end once the row on B has started, and the other way round: a runner that prepared one
    // port after the other would leave the first gate shut until it gave up.
    QSemaphore aStarted, bStarted;
    m_station->reached[serialOf(1) + " record"] = &aStarted;
    m_station->reached[serialOf(2) + " record"] = &bStarted;
    m_station->gates[serialOf(1) + " verify"] = &bStarted;
    m_station->gates[serialOf(2) + " verify"] = &aStarted;
    m_station->connect("A", fresh());
    m_station->connect("B", fresh());
    BatchRunner runner(*m_log, {"A", "B"}, factory(), quickSettings(journalPath()));
    const BatchSummary summary = runner.run(planRows(1, 2));
    QCOMPARE(summary.done, 2);
}

void TestBatchRunner::aPortWhoseBeaconFailedTakesTheNextRow() {
    // A's first beacon takes long (it waits until B is at the end of row 5); B's first beacon fails before anything
    // of its row was written. B's next beacon takes that row again, and B goes on with the next open rows as it
    // becomes free, rather than sitting idle while A works.
    QSemaphore bThrough;
    m_station->gates[serialOf(1) + " verify"] = &bThrough;
    m_station->connect("A", fresh());
    m_station->queue("A", {fresh(), fresh()});
    Beacon failing = fresh();
    failing->failAt = BeaconStep::WritingRecord;
    m_station->connect("B", failing);
    m_station->queue("B", {fresh(), fresh(), fresh(), fresh()});
    m_station->onStep = [&](const QString &serial, BeaconStep step) {
        if (serial == serialOf(5) && step == BeaconStep::Verifying)
            bThrough.release();
    };
    BatchRunner runner(*m_log, {"A", "B"}, factory(), quickSettings(journalPath()));
    const BatchSummary summary = runner.run(planRows(1, 5));
    QCOMPARE(m_station->callsOn("B"),
             (QStringList{"prepare " + serialOf(2), "prepare " + serialOf(2), "prepare " + serialOf(3),
                          "prepare " + serialOf(4), "prepare " + serialOf(5)}));
    QCOMPARE(m_station->callsOn("A"), QStringList{"prepare " + serialOf(1)});
    QCOMPARE(summary.failed, 1);
    QCOMPARE(summary.done, 5);
    QCOMPARE(summary.remaining, 0);
    // The beacon that failed is still to be set aside.
    QVERIFY(!summary.allDone());
    QCOMPARE(historyOf(serialOf(2)), (QStringList{"claim claimed", "end beacon error", "claim claimed", "end done"}));
    QVERIFY(failing->written.isEmpty());
}

void TestBatchRunner::beaconsAreRecognisedByWhatTheyHold_data() {
    // Rows 1..4 (serial 2600000k, own MMSI 9720000k) on ports A and B; two more fresh beacons wait on each port.
    // "done": rows done in the log before the run; "leftOpen": rows an earlier run of this station claimed on port A
    // and never ended; "firstRows": the row each port prepares first ("-": none at the start).
    QTest::addColumn<QList<Beacon>>("first");
    QTest::addColumn<QList<int>>("done");
    QTest::addColumn<QList<int>>("leftOpen");
    QTest::addColumn<QString>("firmware");
    // The first row each port prepares; "A X|Y": either, when it depends on which port is free first.
    QTest::addColumn<QStringList>("firstRows");
    QTest::addColumn<int>("setAside");
    QTest::addColumn<QStringList>("endsOfLeftOpen");

    QTest::newRow("fresh beacons: rows in plan order")
        << QList<Beacon>{fresh(), fresh()} << QList<int>{} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(1), "B " + serialOf(2)} << 0 << QStringList{};
    // The fault of old: a run killed while writing identities left B's beacon holding the record of row 3 and its
    // old own MMSI; recognised by its own MMSI only, it was given another row.
    QTest::newRow("a beacon that holds a row's record serial gets that row back")
        << QList<Beacon>{fresh(), holding(serialOf(3), "211234560")} << QList<int>{} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(1), "B " + serialOf(3)} << 0 << QStringList{};
    QTest::newRow("a beacon that holds a row's own MMSI gets that row back")
        << QList<Beacon>{holding("260001234", ownOf(3)), fresh()} << QList<int>{} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(3), "B " + serialOf(1)} << 0 << QStringList{};
    QTest::newRow("a finished beacon is waited on, not prepared again")
        << QList<Beacon>{holding(serialOf(1), ownOf(1)), fresh()} << QList<int>{1} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(3) + "|" + serialOf(4), "B " + serialOf(2)} << 0 << QStringList{};
    QTest::newRow("a beacon with a done row's serial and another own MMSI is set aside")
        << QList<Beacon>{holding(serialOf(1), "211234560"), fresh()} << QList<int>{1} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(3), "B " + serialOf(2)} << 1 << QStringList{};
    QTest::newRow("a beacon that holds two rows' identities is set aside")
        << QList<Beacon>{holding(serialOf(1), ownOf(2)), fresh()} << QList<int>{} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(2), "B " + serialOf(1)} << 1 << QStringList{};
    Beacon stuck = fresh();
    stuck->inBootloader = true;
    QTest::newRow("a beacon in its bootloader is updated first")
        << QList<Beacon>{stuck, fresh()} << QList<int>{} << QList<int>{} << QString("2.2.0")
        << QStringList{"A " + serialOf(1), "B " + serialOf(2)} << 0 << QStringList{};
    Beacon stuckToo = fresh();
    stuckToo->inBootloader = true;
    QTest::newRow("a beacon in its bootloader without an update file is set aside")
        << QList<Beacon>{stuckToo, fresh()} << QList<int>{} << QList<int>{} << QString()
        << QStringList{"A " + serialOf(2), "B " + serialOf(1)} << 1 << QStringList{};
    QTest::newRow("an attempt left open by a killed run resumes on the port that holds its beacon")
        << QList<Beacon>{fresh(), holding(serialOf(3), "211234560")} << QList<int>{} << QList<int>{3} << QString()
        << QStringList{"A " + serialOf(1), "B " + serialOf(3)} << 0 << QStringList{"end done"};

    // Nothing of the row was sent (the killed run had not begun its record): the attempt goes on with the fresh
    // beacon on its port.
    QTest::newRow("an attempt left open whose beacon holds nothing of it yet goes on on its port")
        << QList<Beacon>{fresh(), fresh()} << QList<int>{} << QList<int>{3} << QString()
        << QStringList{"A " + serialOf(3), "B " + serialOf(1)} << 0 << QStringList{"end done"};
    Beacon interrupted = fresh();
    interrupted->inBootloader = true;
    QTest::newRow("an attempt left open during its update goes on with its beacon")
        << QList<Beacon>{interrupted, fresh()} << QList<int>{} << QList<int>{3} << QString("2.2.0")
        << QStringList{"A " + serialOf(3), "B " + serialOf(1)} << 0 << QStringList{"end done"};
}

void TestBatchRunner::beaconsAreRecognisedByWhatTheyHold() {
    QFETCH(QList<Beacon>, first);
    QFETCH(QList<int>, done);
    QFETCH(QList<int>, leftOpen);
    QFETCH(QString, firmware);
    QFETCH(QStringList, firstRows);
    QFETCH(int, setAside);
    QFETCH(QStringList, endsOfLeftOpen);

    const QList<PlanRow> plan = planRows(1, 4);
    const auto attemptOn = [](int row) {
        Attempt attempt;
        attempt.port = "A";
        attempt.planLine = row + 1;
        attempt.serial = serialOf(row);
        attempt.ownMmsi = ownOf(row);
        attempt.model = "4711";
        return attempt;
    };
    QList<DoneIdentity> doneIdentities;
    for (const int row : done) {
        const ClaimResult claimed = m_log->claim(attemptOn(row));
        Attempt end;
        end.outcome = AttemptOutcome::Done;
        QVERIFY(m_log->endAttempt(claimed.claim, end));
        doneIdentities.append({serialOf(row), ownOf(row), m_log->station()});
    }
    QList<qint64> leftOpenSeqs;
    for (const int row : leftOpen) {
        Attempt attempt = attemptOn(row);
        attempt.message = "run killed-before";
        leftOpenSeqs.append(m_log->claim(attempt).claim.seq);
    }
    m_station->firmwareVersion = firmware;
    m_station->connect("A", first.at(0));
    m_station->connect("B", first.at(1));
    m_station->queue("A", {fresh(), fresh()});
    m_station->queue("B", {fresh(), fresh()});
    RunnerSettings settings = quickSettings(journalPath());
    settings.canUpdate = !firmware.isEmpty();
    BatchRunner runner(*m_log, {"A", "B"}, factory(), settings);
    const BatchSummary summary = runner.run(plan, doneIdentities, *m_log->openClaims());

    // A port whose beacon is finished takes the next open row once it is swapped; the other port, free before it,
    // may have taken that row already.
    for (int i = 0; i < 2; ++i) {
        const QString port = QStringList{"A", "B"}.at(i);
        const QStringList calls = m_station->callsOn(port);
        const QString prepared = calls.isEmpty() ? QStringLiteral("-") : calls.first().section(' ', 1);
        const QString expected = firstRows.at(i);
        QVERIFY2(expected.section(' ', 1).split('|').contains(prepared),
                 qPrintable(QStringLiteral("%1: first %2, expected %3").arg(port, prepared, expected)));
    }
    QCOMPARE(summary.setAside, setAside);
    QCOMPARE(summary.done, 4 - done.size());
    QCOMPARE(summary.failed, 0);
    QCOMPARE(summary.remaining, 0);
    // One done per row, and never a second identity in a beacon.
    const QHash<QString, int> counts = doneCounts();
    for (int i = 1; i <= 4; ++i)
        QVERIFY2(counts.value(serialOf(i)) == 1, qPrintable(serialOf(i)));
    for (const Beacon &beacon : first)
        QVERIFY2(beacon->written.size() <= 2, qPrintable(beacon->written.join(", ")));
    if (!firmware.isEmpty())
        QCOMPARE(first.at(0)->firmware, firmware);
    // The claims the earlier run left open have ended as the row's beacon was found or not.
    QStringList ends;
    for (const LogEntry &row : logged())
        if (row.kind == QLatin1String("end") && leftOpenSeqs.contains(row.claimSeq))
            ends.append(QStringLiteral("end %1").arg(row.outcome));
    QCOMPARE(ends, endsOfLeftOpen);
    QCOMPARE(m_log->openClaims()->size(), 0);
}

void TestBatchRunner::anAttemptLeftOpenWaitsForItsBeacon_data() {
    addBackendColumn();
    QTest::addColumn<bool>("inBootloader");
    for (const char *backend : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: a fresh beacon on its port", backend) << QString::fromLatin1(backend) << false;
        QTest::addRow("%s: a beacon in its bootloader on its port", backend) << QString::fromLatin1(backend) << true;
    }
}

void TestBatchRunner::anAttemptLeftOpenWaitsForItsBeacon() {
    // A run was killed while it prepared row 3 on A, and its beacon was taken away: it may hold row 3's serial and
    // own MMSI. The beacon connected on A instead gets nothing until that one comes back or is declared scrapped.
    QFETCH(QString, backend);
    QFETCH(bool, inBootloader);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    Attempt attempt;
    attempt.port = "A";
    attempt.planLine = 4;
    attempt.serial = serialOf(3);
    attempt.ownMmsi = ownOf(3);
    attempt.message = "run killed-before";
    QVERIFY(m_log->claim(attempt).claim.seq > 0);
    // The killed run had begun to send the record.
    QList<Claim> leftOpen = *m_log->openClaims();
    leftOpen.first().mayHaveWritten = true;
    Beacon onA = fresh();
    onA->inBootloader = inBootloader;
    m_station->firmwareVersion = inBootloader ? QStringLiteral("2.2.0") : QString();
    m_station->connect("A", onA);
    m_station->connect("B", fresh());
    m_station->queue("B", {fresh(), fresh()});
    RunnerSettings settings = quickSettings(journalPath());
    settings.canUpdate = inBootloader;
    {
        BatchRunner runner(*m_log, {"A", "B"}, factory(), settings);
        QStringList viewsOfA;
        connect(&runner, &BatchRunner::portChanged, this, [&](const QString &port, const PortView &view) {
            if (port == "A" && view.state == PortView::State::HeldForBeacon)
                viewsOfA.append(view.reason);
        });
        const BatchSummary summary = runner.run(planRows(1, 4), {}, leftOpen);
        QCOMPARE(m_station->callsOn("A").filter("prepare"), QStringList{});
        QVERIFY(onA->written.isEmpty());
        QCOMPARE(summary.done, 3);
        QCOMPARE(summary.stillOpen, 1);
        QVERIFY(!summary.allDone());
        QVERIFY2(viewsOfA.contains(QStringLiteral("connect the beacon that was on A (serial %1), or declare it "
                                                  "scrapped")
                                       .arg(serialOf(3))),
                 qPrintable(viewsOfA.join('\n')));
        QCOMPARE(historyOf(serialOf(3)), QStringList{"claim claimed"});
    }
    // Declared scrapped, in a signed row of its own, the row goes to the beacon on A in the next run.
    const ScrapResult scrapped = m_log->scrap(serialOf(3), QStringLiteral("dropped into the sea"), "inspector");
    QCOMPARE(int(scrapped.status), int(ScrapResult::Status::Scrapped));
    QCOMPARE(scrapped.row.operatorName, QStringLiteral("inspector"));
    QCOMPARE(scrapped.row.kind, QStringLiteral("scrap"));
    BatchRunner again(*m_log, {"A", "B"}, factory(), settings);
    const BatchSummary summary = again.run(planRows(1, 4), *m_log->doneIdentities(), *m_log->openClaims());
    QCOMPARE(summary.done, 1);
    QVERIFY(summary.allDone());
    QCOMPARE(onA->written.size() > 0, true);
    QCOMPARE(doneCounts().value(serialOf(3)), 1);
    const auto report = m_log->verify();
    QVERIFY(report && report->intact());
}

void TestBatchRunner::anAttemptLeftOpenOnAnotherPortStaysOpen_data() {
    addBackendColumn();
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestBatchRunner::anAttemptLeftOpenOnAnotherPortStaysOpen() {
    // An earlier run on other ports was killed while preparing row 2; its beacon may hold row 2's serial, so no other
    // beacon is given it, and the run ends without it.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    Attempt attempt;
    attempt.port = "Z";
    attempt.serial = serialOf(2);
    attempt.ownMmsi = ownOf(2);
    attempt.message = "run killed-before";
    QVERIFY(m_log->claim(attempt).claim.seq > 0);
    m_station->connect("A", fresh());
    m_station->connect("B", fresh());
    m_station->queue("A", {fresh(), fresh()});
    m_station->queue("B", {fresh(), fresh()});
    BatchRunner runner(*m_log, {"A", "B"}, factory(), quickSettings(journalPath()));
    QList<BatchNotice> notices;
    connect(&runner, &BatchRunner::notice, this, [&](const BatchNotice &notice) { notices.append(notice); });
    const BatchSummary summary = runner.run(planRows(1, 4), {}, *m_log->openClaims());
    QCOMPARE(summary.done, 3);
    QCOMPARE(summary.remaining, 1);
    QCOMPARE(summary.stillOpen, 1);
    QVERIFY(!summary.allDone());
    QCOMPARE(historyOf(serialOf(2)), QStringList{"claim claimed"});
    BatchNotice staysOpen{BatchNotice::Kind::LeftOpenStaysOpen};
    staysOpen.serial = serialOf(2);
    staysOpen.planLine = 3;
    staysOpen.port = "Z";
    QVERIFY(notices.contains(staysOpen));
}

void TestBatchRunner::aBeaconThatFailedAfterItsRecordKeepsItsRow_data() {
    addBackendColumn();
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestBatchRunner::aBeaconThatFailedAfterItsRecordKeepsItsRow() {
    // Row 1's beacon fails its read-back with the record and the own MMSI written, and is set aside. The next run gives
    // row 1 to no fresh beacon; the beacon that holds it, connected again, gets it back.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    Beacon failing = fresh();
    failing->failAt = BeaconStep::Verifying;
    failing->failure = AttemptOutcome::Mismatch;
    m_station->connect("A", failing);
    m_station->queue("A", {fresh()});
    {
        BatchRunner runner(*m_log, {"A"}, factory(), quickSettings(journalPath()));
        const BatchSummary summary = runner.run(planRows(1, 2));
        QCOMPARE(summary.failed, 1);
        QCOMPARE(summary.done, 1);
    }
    failing->failAt.reset();
    Beacon next = fresh();
    m_station->connect("A", next);
    {
        BatchRunner runner(*m_log, {"A"}, factory(), quickSettings(journalPath()));
        QList<BatchNotice> notices;
        connect(&runner, &BatchRunner::notice, this, [&](const BatchNotice &notice) { notices.append(notice); });
        const BatchSummary summary = runner.run(planRows(1, 2), *m_log->doneIdentities(), *m_log->openClaims());
        QCOMPARE(summary.done, 0);
        QCOMPARE(summary.remaining, 1);
        QCOMPARE(summary.held, 1);
        QVERIFY(!summary.allDone());
        QVERIFY(next->written.isEmpty());
        BatchNotice held{BatchNotice::Kind::HeldByItsBeacon};
        held.serial = serialOf(1);
        held.planLine = 2;
        held.detail =
            QStringLiteral("held by the beacon that failed as serial %1 on A of station station-1").arg(serialOf(1));
        held.holderSerial = serialOf(1);
        QVERIFY(notices.contains(held));
    }
    m_station->connect("A", failing);
    {
        BatchRunner runner(*m_log, {"A"}, factory(), quickSettings(journalPath()));
        const BatchSummary summary = runner.run(planRows(1, 2), *m_log->doneIdentities(), *m_log->openClaims());
        QCOMPARE(summary.done, 1);
        QVERIFY(summary.allDone());
    }
    QCOMPARE(doneCounts(m_db).value(serialOf(1)), 1);
    QCOMPARE(failing->written.filter(serialOf(1)).size(), 2);
}

void TestBatchRunner::anOutcomeKeptNowhereKeepsItsBeaconOnThePort_data() {
    addBackendColumn();
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestBatchRunner::anOutcomeKeptNowhereKeepsItsBeaconOnThePort() {
    // The log cannot be written as row 1's beacon finishes, and neither can the journal: the port must not say
    // "done, remove it", and the row stays with that beacon in the next run.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    m_station->connect("A", fresh());
    Beacon kept = m_station->on.value("A");
    m_station->onStep = [&](const QString &serial, BeaconStep step) {
        if (serial == serialOf(1) && step == BeaconStep::Verifying)
            QMetaObject::invokeMethod(
                this, [&] { breakLog(true); }, Qt::BlockingQueuedConnection);
    };
    QFile notAFolder(m_dir->filePath("file"));
    QVERIFY(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    QList<qint64> noted;
    QMutex notes;
    RunnerSettings settings = quickSettings(m_dir->filePath("file/journal.txt"));
    settings.noteWriting = [&](qint64 claimSeq, QString *) {
        const QMutexLocker locked(&notes);
        noted.append(claimSeq);
        return true;
    };
    QList<PortView> views;
    {
        BatchRunner runner(*m_log, {"A"}, factory(), settings);
        connect(&runner, &BatchRunner::portChanged, this,
                [&](const QString &, const PortView &view) { views.append(view); });
        const BatchSummary summary = runner.run(planRows(1, 2));
        QCOMPARE(summary.notKept, 1);
    }
    QVERIFY(std::any_of(views.cbegin(), views.cend(), [](const PortView &view) {
        return view.state == PortView::State::NotLogged && view.serial == serialOf(1);
    }));
    QVERIFY(std::none_of(views.cbegin(), views.cend(),
                         [](const PortView &view) { return view.state == PortView::State::Done; }));
    m_station->onStep = {};
    breakLog(false);
    // The next run: a fresh beacon on the port gets nothing; the beacon kept there gets its row back.
    QList<Claim> leftOpen = *m_log->openClaims();
    QCOMPARE(leftOpen.size(), 1);
    leftOpen.first().mayHaveWritten = noted.contains(leftOpen.first().seq);
    QVERIFY(leftOpen.first().mayHaveWritten);
    Beacon other = fresh();
    m_station->connect("A", other);
    settings.journalPath = journalPath();
    settings.once = true;
    {
        BatchRunner runner(*m_log, {"A"}, factory(), settings);
        const BatchSummary summary = runner.run(planRows(1, 2), {}, leftOpen);
        QCOMPARE(summary.stillOpen, 1);
    }
    QVERIFY(std::none_of(other->written.cbegin(), other->written.cend(),
                         [](const QString &line) { return line.endsWith(serialOf(1)); }));
    m_station->connect("A", kept);
    {
        BatchRunner runner(*m_log, {"A"}, factory(), settings);
        QStringList messages;
        connect(&runner, &BatchRunner::notice, this,
                [&](const BatchNotice &notice) { messages.append(notice.serial + " " + notice.detail); });
        connect(&runner, &BatchRunner::logStateChanged, this, [&](const QString &text) { messages.append(text); });
        const BatchSummary summary = runner.run(planRows(1, 2), *m_log->doneIdentities(), *m_log->openClaims());
        QVERIFY2(summary.done == 1 && summary.keptInJournal == 0,
                 qPrintable(messages.join('\n') + " / " + kept->written.join(", ") + " / " +
                            m_station->callsOn("A").join(", ")));
    }
    QVERIFY2(doneCounts().value(serialOf(1)) == 1, qPrintable(historyOf(serialOf(1)).join(", ")));
    QCOMPARE(m_log->openClaims()->size(), 0);
}

void TestBatchRunner::theFailedBeaconStillConnectedIsNotPreparedAgain() {
    // The beacon fails at its last step, after its own MMSI was written: when asked, it answers with another own MMSI
    // than before its attempt, which looks like a swap. It is the same beacon, holding its row's serial: it is not
    // prepared again. Once it is taken away, the next beacon takes the next row.
    m_station->swapsWithoutQuiet = true;
    Beacon failing = fresh();
    failing->failAt = BeaconStep::Verifying;
    failing->failure = AttemptOutcome::Mismatch;
    m_station->connect("A", failing);
    QList<PortView> views;
    BatchRunner runner(*m_log, {"A"}, factory(), quickSettings(journalPath()));
    connect(&runner, &BatchRunner::portChanged, this, [&](const QString &, const PortView &view) {
        views.append(view);
        if (view.state == PortView::State::Failed && view.reason.contains("still connected")) {
            QMutexLocker lock(&m_station->mutex);
            m_station->on.remove("A");
            m_station->on.insert("A", fresh());
        }
    });
    const BatchSummary summary = runner.run(planRows(1, 2));
    QCOMPARE(m_station->callsOn("A"), (QStringList{"prepare " + serialOf(1), "prepare " + serialOf(2)}));
    QCOMPARE(failing->written, (QStringList{"serial " + serialOf(1), "own " + ownOf(1)}));
    QCOMPARE(summary.failed, 1);
    QCOMPARE(summary.done, 1);
    QVERIFY(std::any_of(views.cbegin(), views.cend(), [](const PortView &view) {
        return view.state == PortView::State::Failed && view.serial == serialOf(1) &&
               view.reason == QStringLiteral("the beacon that failed as serial %1 is still connected").arg(serialOf(1));
    }));
}

void TestBatchRunner::theFailedBeaconThatCameBackIsPreparedAgain() {
    // The beacon fails at its last step, is taken away until the port is quiet, and is connected again (its fault
    // mended). It holds its row's serial and own MMSI: the row is tried again on it, and done. Then a fresh beacon
    // takes the next row (also when the beacon that came back is set aside, so that the run ends either way).
    Beacon failing = fresh();
    failing->failAt = BeaconStep::Verifying;
    failing->failure = AttemptOutcome::Mismatch;
    m_station->connect("A", failing);
    QList<PortView> views;
    bool takenAway = false;
    bool back = false;
    BatchRunner runner(*m_log, {"A"}, factory(), quickSettings(journalPath()));
    connect(&runner, &BatchRunner::portChanged, this, [&](const QString &, const PortView &view) {
        views.append(view);
        QMutexLocker lock(&m_station->mutex);
        if (!takenAway && view.state == PortView::State::Failed) {
            takenAway = true;
            failing->failAt.reset();
            m_station->on.remove("A");
        } else if (takenAway && !back && view.beaconGone) {
            back = true;
            m_station->on.insert("A", failing);
            // What the operator connects once the port is done with it.
            m_station->queued["A"].append(fresh());
        }
    });
    const BatchSummary summary = runner.run(planRows(1, 2));
    QVERIFY(back);
    QCOMPARE(m_station->callsOn("A"),
             (QStringList{"prepare " + serialOf(1), "prepare " + serialOf(1), "prepare " + serialOf(2)}));
    QCOMPARE(failing->written,
             (QStringList{"serial " + serialOf(1), "own " + ownOf(1), "serial " + serialOf(1), "own " + ownOf(1)}));
    QCOMPARE(summary.done, 2);
    QCOMPARE(summary.setAside, 0);
    QCOMPARE(doneCounts().value(serialOf(1)), 1);
    QVERIFY(std::none_of(views.cbegin(), views.cend(),
                         [](const PortView &view) { return view.reason.contains("still connected"); }));
}

void TestBatchRunner::aFailedRowIsOfferedAgainOnceItsBeaconIsSwapped_data() {
    // Port A: `failing` beacons that fail at `failAt`, then `freshOnes` good ones, each connected once the one before
    // is done with. Without a quiet moment, the beacon that failed answers at once with the own MMSI its attempt wrote;
    // the test puts a fresh one in its place when the port says it is still connected.
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("failing");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("freshOnes");
    QTest::addColumn<bool>("withoutQuiet");
    QTest::addColumn<bool>("once");
    QTest::addColumn<QStringList>("prepared"); // the rows prepared on A, in order (k: serialOf(k))
    QTest::addColumn<QString>("nextAfterFailure");
    QTest::addColumn<int>("offeredAgain");
    QTest::addColumn<int>("heldNotices");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("remaining");
    QTest::addColumn<QStringList>("firstRowHistory");
    QTest::addColumn<bool>("notOfferedAgain"); // the operator is told the row is not offered again in this run

    const int beforeRecord = int(BeaconStep::WritingRecord);
    const int afterRecord = int(BeaconStep::Verifying);
    const QStringList failedOnce{"claim claimed", "end beacon error"};
    const QStringList failedThenDone = failedOnce + QStringList{"claim claimed", "end done"};
    QTest::newRow("failed before its record, the last row: the run waits for the next beacon, which does it")
        << 1 << 1 << beforeRecord << 1 << false << false << QStringList{"1", "1"} << serialOf(1) << 1 << 0 << 1 << 1
        << 0 << failedThenDone << false;
    QTest::newRow("failed before its record: the next beacon takes it first, in plan order")
        << 2 << 1 << beforeRecord << 2 << false << false << QStringList{"1", "1", "2"} << serialOf(1) << 1 << 0 << 2
        << 1 << 0 << failedThenDone << false;
    QTest::newRow("failed on two beacons: each swap offers it again")
        << 2 << 2 << beforeRecord << 2 << false << false << QStringList{"1", "1", "1", "2"} << serialOf(1) << 2 << 0
        << 2 << 2 << 0 << failedOnce + failedThenDone << false;
    QTest::newRow("failed on three beacons: not offered again in this run, the next fresh beacon takes row 2")
        << 2 << 3 << beforeRecord << 1 << false << false << QStringList{"1", "1", "1", "2"} << serialOf(1) << 2 << 0
        << 1 << 3 << 1 << failedOnce + failedOnce + failedOnce << true;
    QTest::newRow("failed after its record: held for that beacon, the fresh one takes the next row")
        << 2 << 1 << afterRecord << 1 << false << false << QStringList{"1", "2"} << serialOf(2) << 0 << 1 << 1 << 1 << 1
        << failedOnce << false;
    QTest::newRow("the failed beacon answers again without a quiet moment: not prepared again")
        << 2 << 1 << afterRecord << 0 << true << false << QStringList{"1", "2"} << serialOf(2) << 0 << 1 << 1 << 1 << 1
        << failedOnce << false;
    QTest::newRow("--once: one pass, the row waits for the next run")
        << 2 << 1 << beforeRecord << 1 << false << true << QStringList{"1"} << QString() << 0 << 0 << 0 << 1 << 2
        << failedOnce << false;
}

void TestBatchRunner::aFailedRowIsOfferedAgainOnceItsBeaconIsSwapped() {
    QFETCH(int, rows);
    QFETCH(int, failing);
    QFETCH(int, failAt);
    QFETCH(int, freshOnes);
    QFETCH(bool, withoutQuiet);
    QFETCH(bool, once);
    QFETCH(QStringList, prepared);
    QFETCH(QString, nextAfterFailure);
    QFETCH(int, offeredAgain);
    QFETCH(int, heldNotices);
    QFETCH(int, done);
    QFETCH(int, failed);
    QFETCH(int, remaining);
    QFETCH(QStringList, firstRowHistory);
    QFETCH(bool, notOfferedAgain);

    m_station->swapsWithoutQuiet = withoutQuiet;
    QList<Beacon> beacons;
    for (int i = 0; i < failing + freshOnes; ++i) {
        beacons.append(fresh());
        if (i < failing)
            beacons.last()->failAt = BeaconStep(failAt);
    }
    m_station->connect("A", beacons.first());
    m_station->queue("A", beacons.mid(1));
    RunnerSettings settings = quickSettings(journalPath());
    settings.once = once;
    BatchRunner runner(*m_log, {"A"}, factory(), settings);
    QList<PortView> failures;
    bool swappedStillConnected = false;
    connect(&runner, &BatchRunner::portChanged, this, [&](const QString &, const PortView &view) {
        if (view.state != PortView::State::Failed)
            return;
        failures.append(view);
        if (view.reason.contains("still connected") && !swappedStillConnected) {
            swappedStillConnected = true;
            beacons.append(fresh());
            m_station->connect("A", beacons.last());
        }
    });
    QList<BatchNotice> notices;
    connect(&runner, &BatchRunner::notice, this, [&](const BatchNotice &notice) { notices.append(notice); });
    const BatchSummary summary = runner.run(planRows(1, rows));

    QStringList expected;
    for (const QString &row : prepared)
        expected.append("prepare " + serialOf(row.toInt()));
    QCOMPARE(m_station->callsOn("A"), expected);
    QVERIFY(!failures.isEmpty());
    QCOMPARE(failures.first().serial, serialOf(1));
    QCOMPARE(failures.first().next, nextAfterFailure);
    QCOMPARE(swappedStillConnected, withoutQuiet);
    BatchNotice again{BatchNotice::Kind::OfferedAgain};
    again.serial = serialOf(1);
    again.planLine = 2;
    again.port = "A";
    QCOMPARE(notices.count(again), offeredAgain);
    BatchNotice givenUp{BatchNotice::Kind::NotOfferedAgain};
    givenUp.serial = serialOf(1);
    givenUp.planLine = 2;
    givenUp.count = 3;
    QCOMPARE(notices.count(givenUp), notOfferedAgain ? 1 : 0);
    QCOMPARE(std::count_if(notices.cbegin(), notices.cend(),
                           [](const BatchNotice &notice) {
                               return notice.kind == BatchNotice::Kind::HeldByItsBeacon && notice.serial == serialOf(1);
                           }),
             heldNotices);
    QCOMPARE(summary.done, done);
    QCOMPARE(summary.failed, failed);
    QCOMPARE(summary.attempted, done + failed);
    QCOMPARE(summary.remaining, remaining);
    QCOMPARE(summary.held, heldNotices);
    QVERIFY(!summary.allDone());
    QCOMPARE(historyOf(serialOf(1)), firstRowHistory);
    // Each row in one beacon at most, and no beacon given two rows.
    for (const int count : doneCounts())
        QCOMPARE(count, 1);
    for (const Beacon &beacon : beacons)
        QVERIFY2(beacon->written.size() <= 2, qPrintable(beacon->written.join(", ")));
    QCOMPARE(m_log->openClaims()->size(), 0);
}

void TestBatchRunner::logAwayKeepsOutcomesInTheJournalAndTheRunGoesOn_data() {
    addBackendColumn();
    QTest::newRow("sqlite: a full disk") << "sqlite";
    QTest::newRow("postgresql: the server restarts") << "postgresql";
}

void TestBatchRunner::logAwayKeepsOutcomesInTheJournalAndTheRunGoesOn() {
    // Row 2 is being written into its beacon when the log goes away: its outcome goes into the journal, no beacon
    // starts while the log is away, and when it is back the journal is written into it and the run goes on.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    QSemaphore away, back;
    m_station->gates[serialOf(2) + " identities"] = &away;
    m_station->connect("A", fresh());
    m_station->connect("B", fresh());
    m_station->queue("A", {fresh(), fresh(), fresh(), fresh()});
    m_station->queue("B", {fresh(), fresh(), fresh(), fresh()});
    m_station->onStep = [&](const QString &serial, BeaconStep step) {
        if (serial == serialOf(2) && step == BeaconStep::WritingIdentities)
            QMetaObject::invokeMethod(this, [&] {
                if (postgresRow())
                    m_postgres.stop();
                else
                    breakLog(true);
                away.release();
            });
    };
    RunnerSettings settings = quickSettings(journalPath());
    BatchRunner runner(*m_log, {"A", "B"}, factory(), settings);
    QStringList logStates;
    QList<KeptIn> kept;
    QStringList startedWhileAway;
    bool logIsAway = false;
    connect(&runner, &BatchRunner::logStateChanged, this, [&](const QString &reason) {
        logStates.append(reason.isEmpty() ? QStringLiteral("back") : QStringLiteral("away"));
        const bool wasAway = logIsAway;
        logIsAway = !reason.isEmpty();
        if (logIsAway && !wasAway) {
            // Back a while later.
            QTimer::singleShot(300, this, [&] {
                if (postgresRow())
                    QCOMPARE(m_postgres.startServer(), LocalPostgres::State::Running);
                else
                    breakLog(false);
            });
        }
    });
    QHash<QString, PortView::State> states;
    connect(&runner, &BatchRunner::portChanged, this, [&](const QString &port, const PortView &view) {
        const bool starts = view.state == PortView::State::Preparing && states.value(port) != view.state;
        states.insert(port, view.state);
        if (logIsAway && starts)
            startedWhileAway.append(port + " " + view.serial);
    });
    connect(&runner, &BatchRunner::beaconFinished, this,
            [&](const BeaconResult &, KeptIn where) { kept.append(where); });
    const BatchSummary summary = runner.run(planRows(1, 6));

    QCOMPARE(startedWhileAway, QStringList{});
    QVERIFY2(!logStates.isEmpty() && logStates.first() == "away" && logStates.last() == "back",
             qPrintable(logStates.join(' ')));
    QVERIFY2(kept.contains(KeptIn::Journal), "the outcome of row 2 went into the journal");
    QVERIFY(!kept.contains(KeptIn::Nowhere));
    QCOMPARE(summary.done, 6);
    QCOMPARE(summary.remaining, 0);
    QVERIFY(!summary.logAway);
    QVERIFY(summary.allDone());
    // Every row has exactly one done, row 2's among them, written from the journal.
    const QHash<QString, int> counts = doneCounts(m_db);
    for (int i = 1; i <= 6; ++i)
        QVERIFY2(counts.value(serialOf(i)) == 1, qPrintable(serialOf(i)));
    const auto journal = ProductionJournal(journalPath()).read();
    QVERIFY(journal);
    QVERIFY(std::any_of(journal->records.cbegin(), journal->records.cend(),
                        [](const JournalRecord &record) { return record.claim.serial == serialOf(2); }));
    QCOMPARE(m_log->openClaims()->size(), 0);
}

void TestBatchRunner::logAwayTooLongEndsTheRun() {
    m_station->connect("A", fresh());
    m_station->queue("A", {fresh(), fresh()});
    m_station->onStep = [&](const QString &serial, BeaconStep step) {
        if (serial == serialOf(1) && step == BeaconStep::Verifying)
            QMetaObject::invokeMethod(
                this, [&] { breakLog(true); }, Qt::BlockingQueuedConnection);
    };
    RunnerSettings settings = quickSettings(journalPath());
    settings.logOutageLimit = std::chrono::milliseconds(300);
    BatchRunner runner(*m_log, {"A"}, factory(), settings);
    const BatchSummary summary = runner.run(planRows(1, 3));
    QVERIFY(summary.logAway);
    QVERIFY2(summary.logProblem.contains("database or disk is full"), qPrintable(summary.logProblem));
    QCOMPARE(summary.keptInJournal, 1);
    QCOMPARE(m_station->callsOn("A"), QStringList{"prepare " + serialOf(1)});
    QVERIFY(!summary.allDone());
    // The next start writes the journal into the log, once, however often it is replayed.
    breakLog(false);
    ProductionJournal journal(journalPath());
    for (int replay = 0; replay < 2; ++replay) {
        ProductionJournal::ReplayReport report;
        QVERIFY2(journal.replay(*m_log, &report), qPrintable(journal.errorString()));
        QCOMPARE(report.written, replay == 0 ? 1 : 0);
    }
    QCOMPARE(historyOf(serialOf(1)), (QStringList{"claim claimed", "end done"}));
}

void TestBatchRunner::twoStationsOnOneLog_data() {
    addBackendColumn();
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestBatchRunner::twoStationsOnOneLog() {
    // Two stations with overlapping plans (rows 1-10 and 5-14) on one log at once, two ports each, as many beacons as
    // they ask for: every serial and own MMSI is done exactly once, and no beacon holds two identities.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql") && !switchToEmptiedPostgres())
        return;
    const QString db = m_db;
    struct Run {
        QString name;
        QList<PlanRow> plan;
        std::unique_ptr<Station> station = std::make_unique<Station>();
        QList<Beacon> beacons;
        BatchSummary summary;
        QString error;
    };
    Run runs[2];
    runs[0].name = "station-a";
    runs[0].plan = planRows(1, 10);
    runs[1].name = "station-b";
    runs[1].plan = planRows(5, 14);
    for (Run &run : runs) {
        for (const QString port : {"P1", "P2"}) {
            for (int i = 0; i < 8; ++i)
                run.beacons.append(fresh());
            run.station->connect(port, run.beacons.at(run.beacons.size() - 8));
            run.station->queue(port, run.beacons.mid(run.beacons.size() - 7));
        }
    }
    const auto station = [&db, this](Run *run) {
        ProductionLog log(run->name, keyOf(run->name));
        if (!log.open(db)) {
            run->error = log.errorString();
            return;
        }
        RunnerSettings settings = quickSettings(m_dir->filePath(run->name + "-journal.txt"));
        Station *fakes = run->station.get();
        BatchRunner runner(
            log, {"P1", "P2"},
            [fakes](const QString &port) { return std::make_unique<ScriptedPreparer>(port, *fakes); }, settings);
        const auto done = log.doneIdentities();
        run->summary = runner.run(run->plan, done.value_or(QList<DoneIdentity>{}));
    };
    std::unique_ptr<QThread> first(QThread::create(station, &runs[0]));
    std::unique_ptr<QThread> second(QThread::create(station, &runs[1]));
    first->start();
    second->start();
    QVERIFY(QTest::qWaitFor([&] { return first->isFinished() && second->isFinished(); }, 120000));
    for (const Run &run : runs) {
        QVERIFY2(run.error.isEmpty(), qPrintable(run.error));
        QCOMPARE(run.summary.failed, 0);
        QCOMPARE(run.summary.remaining, 0);
    }
    QCOMPARE(runs[0].summary.done + runs[1].summary.done, 14);

    ProductionLog reader(QStringLiteral("reader"));
    QVERIFY(reader.open(db, ProductionLog::Access::ReadOnly));
    const auto doneRows = reader.doneIdentities();
    QVERIFY(doneRows);
    QCOMPARE(doneRows->size(), 14);
    QSet<QString> serials, mmsis;
    for (const DoneIdentity &identity : *doneRows) {
        serials.insert(identity.serial);
        mmsis.insert(identity.ownMmsi);
    }
    QCOMPARE(serials.size(), 14);
    QCOMPARE(mmsis.size(), 14);
    QHash<QString, int> holders;
    for (const Run &run : runs) {
        for (const Beacon &beacon : run.beacons) {
            QVERIFY2(beacon->written.size() <= 2, qPrintable(beacon->written.join(", ")));
            if (!beacon->written.isEmpty())
                ++holders[beacon->serial];
        }
    }
    QCOMPARE(holders.size(), 14);
    for (auto it = holders.cbegin(); it != holders.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    const auto report = reader.verify();
    QVERIFY(report && report->intact());
}

void TestBatchRunner::onceEndsAfterOneBeaconPerPort() {
    // Port C has no beacon; A and B prepare theirs, and the run ends without waiting for more.
    m_station->connect("A", fresh());
    m_station->connect("B", holding(serialOf(3), "211234560"));
    m_station->queue("A", {fresh()});
    RunnerSettings settings = quickSettings(journalPath());
    settings.once = true;
    BatchRunner runner(*m_log, {"A", "B", "C"}, factory(), settings);
    const BatchSummary summary = runner.run(planRows(1, 5));
    QCOMPARE(m_station->callsOn("A"), QStringList{"prepare " + serialOf(1)});
    QCOMPARE(m_station->callsOn("B"), QStringList{"prepare " + serialOf(3)});
    QCOMPARE(m_station->callsOn("C"), QStringList{});
    QCOMPARE(summary.done, 2);
    QCOMPARE(summary.remaining, 3);
    // A port without a beacon is worth saying to a script.
    QCOMPARE(summary.noBeacon, 1);
    QVERIFY(!summary.allDone());
    // Nothing is held for a next beacon.
    QCOMPARE(m_log->openClaims()->size(), 0);
    QCOMPARE(logged().size(), 4);
}

void TestBatchRunner::stopEndsTheWaitsAndGivesBackTheRowsHeld() {
    // A finishes row 1 and holds row 3 for its next beacon; B waits at its first row's record write. Ctrl-C: B's
    // beacon is finished and logged, nobody waits for a swap any more, and the rows held are given back.
    QSemaphore bHeld;
    m_station->gates[serialOf(2) + " record"] = &bHeld;
    m_station->connect("A", fresh());
    m_station->connect("B", fresh());
    BatchRunner runner(*m_log, {"A", "B"}, factory(), quickSettings(journalPath()));
    connect(&runner, &BatchRunner::portChanged, this, [&](const QString &port, const PortView &view) {
        if (port == "A" && view.state == PortView::State::Done && !view.next.isEmpty()) {
            QCOMPARE(view.next, serialOf(3));
            runner.requestStop();
            bHeld.release();
        }
    });
    const BatchSummary summary = runner.run(planRows(1, 4));
    QVERIFY(summary.stopped);
    QCOMPARE(summary.done, 2);
    QCOMPARE(summary.remaining, 2);
    QVERIFY(!summary.allDone());
    QCOMPARE(historyOf(serialOf(3)), (QStringList{"claim claimed", "end aborted"}));
    QCOMPARE(m_log->openClaims()->size(), 0);
}

QTEST_GUILESS_MAIN(TestBatchRunner)
#include "tst_batch_runner.moc"
