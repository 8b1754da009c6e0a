// The batch runner with a scripted preparer in place of the beacon logic: how rows are dealt to ports, that ports
// run side by side, that every attempt is in the log before its port goes on, and what a log that cannot be written
// or a stop request does. The logic on real ports is tested in tst_integration_batch.

#include "station/batch_runner.h"
#include "station/production_log.h"

#include <QMutex>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <map>

namespace {

using PortMmsis = QHash<QString, QString>;

// What the scripted beacons do, shared by the preparers of all ports (each in its own thread).
struct Script {
    QMutex mutex;
    // Serial -> outcome; Done when not listed.
    QHash<QString, AttemptOutcome> outcomes;
    // A row waits for this semaphore before it ends, when listed (at most 10 s, then it counts as Aborted).
    std::map<QString, QSemaphore *> gates;
    // Released when the row with this serial starts.
    std::map<QString, QSemaphore *> started;
    // Every call, in order: "prepare SERIAL on PORT", "await SERIAL on PORT after MMSI".
    QStringList calls;
    QSet<QThread *> threads;
    // Rows whose earlier rows on the same port were not in the log when they started.
    QStringList startedBeforeLogged;
    QString dbPath;
    bool stopSeen = false;
    // Port -> own MMSI of the beacon connected there when the batch starts; none answers when not listed.
    QHash<QString, QString> connected;
};

class ScriptedPreparer : public BeaconPreparer {
public:
    ScriptedPreparer(QString port, Script &script) : m_port(std::move(port)), m_script(script) {}

    BeaconResult prepare(const PlanRow &row) override {
        {
            QMutexLocker lock(&m_script.mutex);
            m_script.calls.append(QStringLiteral("prepare %1 on %2").arg(row.serial, m_port));
            m_script.threads.insert(QThread::currentThread());
            if (!m_previous.isEmpty() && !inLog(m_previous))
                m_script.startedBeforeLogged.append(row.serial);
            if (auto s = m_script.started.find(row.serial); s != m_script.started.end())
                s->second->release();
        }
        report(BeaconProgress{BeaconStep::WritingRecord, row.serial, 0, 0});
        BeaconResult result;
        result.date = QStringLiteral("150326");
        result.recordCrc = QStringLiteral("0123ABCD");
        result.outcome = m_script.outcomes.value(row.serial, AttemptOutcome::Done);
        result.lastOwnMmsi = row.ownMmsi;
        QSemaphore *gate = nullptr;
        {
            QMutexLocker lock(&m_script.mutex);
            if (auto g = m_script.gates.find(row.serial); g != m_script.gates.end())
                gate = g->second;
        }
        if (gate && !gate->tryAcquire(1, 10000)) {
            result.outcome = AttemptOutcome::Aborted;
            result.message = QStringLiteral("the gate was never opened");
        }
        m_previous = row.serial;
        return result;
    }

    bool awaitNextBeacon(const QString &lastOwnMmsi, const QString &nextSerial, const std::atomic_bool &stop) override {
        {
            QMutexLocker lock(&m_script.mutex);
            m_script.calls.append(QStringLiteral("await %1 on %2 after %3").arg(nextSerial, m_port, lastOwnMmsi));
        }
        QSemaphore *gate = nullptr;
        {
            QMutexLocker lock(&m_script.mutex);
            if (auto g = m_script.gates.find(QStringLiteral("swap ") + nextSerial); g != m_script.gates.end())
                gate = g->second;
        }
        // A swap that never comes: the wait ends only by a stop request.
        while (gate && !gate->tryAcquire(1, 10)) {
            if (stop) {
                QMutexLocker lock(&m_script.mutex);
                m_script.stopSeen = true;
                return false;
            }
        }
        return !stop;
    }

    std::optional<QString> connectedOwnMmsi() override {
        QMutexLocker lock(&m_script.mutex);
        if (!m_script.connected.contains(m_port))
            return std::nullopt;
        return m_script.connected.value(m_port);
    }

private:
    bool inLog(const QString &serial) {
        const QString name = QStringLiteral("check-%1").arg(quintptr(QThread::currentThread()));
        bool found = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_script.dbPath);
            if (db.open()) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("SELECT COUNT(*) FROM production_log WHERE serial = ?"));
                q.addBindValue(serial);
                found = q.exec() && q.next() && q.value(0).toInt() > 0;
            }
        }
        QSqlDatabase::removeDatabase(name);
        return found;
    }

    QString m_port;
    Script &m_script;
    QString m_previous;
};

QList<PlanRow> rows(int count) {
    QList<PlanRow> list;
    for (int i = 1; i <= count; ++i)
        list.append(PlanRow{i + 1,
                            QStringLiteral("26000000%1").arg(i),
                            QStringLiteral("4711"),
                            3,
                            QStringLiteral("97200000%1").arg(i),
                            {},
                            std::nullopt});
    return list;
}

} // namespace

class TestBatchRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void dealsRowsToPortsInTurnAndLogsEveryAttempt_data();
    void dealsRowsToPortsInTurnAndLogsEveryAttempt();
    void portsRunSideBySide();
    void failedBeaconLeavesTheOthersGoing();
    void logThatCannotBeWrittenStopsNewRows();
    void stopEndsTheWaitForTheNextBeacon();
    void beaconsFoundOnThePortsAtTheStart_data();
    void beaconsFoundOnThePortsAtTheStart();

private:
    QList<LogEntry> logged();
    PortWorker::Factory factory() {
        return [this](const QString &port) { return std::make_unique<ScriptedPreparer>(port, *m_script); };
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Script> m_script;
    std::unique_ptr<ProductionLog> m_log;
};

void TestBatchRunner::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_script = std::make_unique<Script>();
    m_script->dbPath = m_dir->filePath("log.sqlite");
    m_log = std::make_unique<ProductionLog>(QStringLiteral("station-1"), StationKey::generate());
    QVERIFY2(m_log->open(m_script->dbPath), qPrintable(m_log->errorString()));
}

void TestBatchRunner::cleanup() {
    m_log.reset();
    m_script.reset();
    m_dir.reset();
}

QList<LogEntry> TestBatchRunner::logged() {
    ProductionLog reader(QStringLiteral("station-1"));
    if (!reader.open(m_script->dbPath, ProductionLog::Access::ReadOnly))
        return {};
    return reader.list().value_or(QList<LogEntry>{});
}

void TestBatchRunner::dealsRowsToPortsInTurnAndLogsEveryAttempt_data() {
    QTest::addColumn<int>("rowCount");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("callsOfFirstPort");

    QTest::newRow("six rows on three ports")
        << 6 << QStringList{"A", "B", "C"}
        << QStringList{"prepare 260000001 on A", "await 260000004 on A after 972000001", "prepare 260000004 on A"};
    QTest::newRow("one port takes every row in turn")
        << 3 << QStringList{"A"}
        << QStringList{"prepare 260000001 on A", "await 260000002 on A after 972000001", "prepare 260000002 on A",
                       "await 260000003 on A after 972000002", "prepare 260000003 on A"};
    QTest::newRow("more ports than rows") << 2 << QStringList{"A", "B", "C"} << QStringList{"prepare 260000001 on A"};
}

void TestBatchRunner::dealsRowsToPortsInTurnAndLogsEveryAttempt() {
    QFETCH(int, rowCount);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, callsOfFirstPort);

    BatchRunner runner(*m_log, ports, factory());
    QList<QString> finishedOn;
    connect(&runner, &BatchRunner::beaconFinished, this, [&](const BeaconResult &result, bool wasLogged) {
        QVERIFY(wasLogged);
        finishedOn.append(result.row.serial + "@" + result.port);
    });
    const BatchSummary summary = runner.run(rows(rowCount));

    QCOMPARE(summary.attempted, rowCount);
    QCOMPARE(summary.done, rowCount);
    QCOMPARE(summary.unlogged, 0);
    QCOMPARE(summary.notStarted, 0);
    QVERIFY(summary.allDone());
    QStringList firstPort;
    for (const QString &call : m_script->calls)
        if (call.contains(" on A"))
            firstPort.append(call);
    QCOMPARE(firstPort, callsOfFirstPort);
    QVERIFY(!m_script->threads.contains(QThread::currentThread()));
    QCOMPARE(m_script->threads.size(), qMin(rowCount, int(ports.size())));
    QCOMPARE(m_script->startedBeforeLogged, QStringList{});

    const QList<LogEntry> entries = logged();
    QCOMPARE(entries.size(), rowCount);
    QSet<QString> serials;
    for (const LogEntry &entry : entries) {
        serials.insert(entry.serial);
        QCOMPARE(entry.outcome, QString("done"));
        QCOMPARE(entry.model, QString("4711"));
        QCOMPARE(entry.date, QString("150326"));
        QCOMPARE(entry.recordCrc, QString("0123ABCD"));
        const int index = entry.serial.right(1).toInt();
        QCOMPARE(entry.planLine, index + 1);
        QCOMPARE(entry.ownMmsi, QStringLiteral("97200000%1").arg(index));
        QCOMPARE(entry.port, ports.at((index - 1) % ports.size()));
        QVERIFY(finishedOn.contains(entry.serial + "@" + entry.port));
    }
    QCOMPARE(serials.size(), rowCount);
}

void TestBatchRunner::portsRunSideBySide() {
    // The row on A can only end once the row on B has started, and the other way round: a runner that prepared one
    // port after the other would leave the first gate shut until it gave up.
    QSemaphore aStarted, bStarted;
    m_script->started["260000001"] = &aStarted;
    m_script->started["260000002"] = &bStarted;
    m_script->gates["260000001"] = &bStarted;
    m_script->gates["260000002"] = &aStarted;
    BatchRunner runner(*m_log, {"A", "B"}, factory());
    const BatchSummary summary = runner.run(rows(2));
    QCOMPARE(summary.done, 2);
}

void TestBatchRunner::failedBeaconLeavesTheOthersGoing() {
    m_script->outcomes.insert("260000002", AttemptOutcome::BeaconError);
    BatchRunner runner(*m_log, {"A", "B"}, factory());
    const BatchSummary summary = runner.run(rows(4));
    QCOMPARE(summary.attempted, 4);
    QCOMPARE(summary.done, 3);
    QVERIFY(!summary.allDone());
    QStringList outcomes;
    for (const LogEntry &entry : logged())
        outcomes.append(entry.serial + " " + entry.outcome);
    outcomes.sort();
    QCOMPARE(outcomes, (QStringList{"260000001 done", "260000002 beacon error", "260000003 done", "260000004 done"}));
    // After the failed beacon its port waited for the next one like after any other.
    QVERIFY(m_script->calls.contains("await 260000004 on B after 972000002"));
}

void TestBatchRunner::logThatCannotBeWrittenStopsNewRows() {
    // A: rows 1, 3, 5; B: rows 2, 4, 6. Once row 1 is in the log every insert fails; row 2 ends only after row 3
    // has started, so both are under way when the first insert fails.
    QSemaphore row3Started;
    m_script->gates["260000002"] = &row3Started;
    m_script->started["260000003"] = &row3Started;
    BatchRunner runner(*m_log, {"A", "B"}, factory());
    QStringList failures;
    QList<bool> loggedFlags;
    connect(&runner, &BatchRunner::logWriteFailed, this, [&](const QString &reason) { failures.append(reason); });
    connect(&runner, &BatchRunner::beaconFinished, this, [&](const BeaconResult &, bool wasLogged) {
        if (loggedFlags.isEmpty()) {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "saboteur");
            db.setDatabaseName(m_script->dbPath);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TRIGGER full_disk BEFORE INSERT ON production_log "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
        }
        loggedFlags.append(wasLogged);
    });
    const BatchSummary summary = runner.run(rows(6));
    QSqlDatabase::removeDatabase("saboteur");

    QVERIFY(summary.logFailed);
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().contains("disk full"), qPrintable(failures.first()));
    // Row 1 logged; rows 2 and 3 were already under way and were finished; rows 4, 5 and 6 never started.
    QCOMPARE(summary.attempted, 3);
    QCOMPARE(summary.unlogged, 2);
    QCOMPARE(summary.notStarted, 3);
    QCOMPARE(loggedFlags.size(), 3);
    QCOMPARE(loggedFlags.count(true), 1);
    for (const QString serial : {"260000004", "260000005", "260000006"})
        QVERIFY2(!m_script->calls.contains(QStringLiteral("prepare %1 on A").arg(serial)) &&
                     !m_script->calls.contains(QStringLiteral("prepare %1 on B").arg(serial)),
                 qPrintable(serial));
    QCOMPARE(logged().size(), 1);
}

void TestBatchRunner::stopEndsTheWaitForTheNextBeacon() {
    QSemaphore neverSwapped;
    m_script->gates["swap 260000002"] = &neverSwapped;
    BatchRunner runner(*m_log, {"A"}, factory());
    connect(&runner, &BatchRunner::progressed, this, [&](const QString &, const BeaconProgress &progress) {
        if (progress.serial == "260000002")
            runner.requestStop();
    });
    const BatchSummary summary = runner.run(rows(3));
    QVERIFY(m_script->stopSeen);
    QVERIFY(summary.stopped);
    QCOMPARE(summary.attempted, 1);
    QCOMPARE(summary.notStarted, 2);
    QCOMPARE(logged().size(), 1);
}

void TestBatchRunner::beaconsFoundOnThePortsAtTheStart_data() {
    QTest::addColumn<PortMmsis>("connected");
    QTest::addColumn<QStringList>("doneOwnMmsis");
    QTest::addColumn<QStringList>("calls");

    // Rows 260000001..4 with own MMSIs 972000001..4 on ports A and B; "calls" are all calls in order per port.
    QTest::newRow("fresh beacons: rows in turn")
        << PortMmsis{{"A", "000000000"}, {"B", "000000000"}} << QStringList{}
        << QStringList{"prepare 260000001 on A", "await 260000003 on A after 972000001", "prepare 260000003 on A",
                       "prepare 260000002 on B", "await 260000004 on B after 972000002", "prepare 260000004 on B"};
    QTest::newRow("a beacon left prepared but unlogged gets its own row first")
        << PortMmsis{{"A", "000000000"}, {"B", "972000003"}} << QStringList{}
        << QStringList{"prepare 260000001 on A", "await 260000002 on A after 972000001", "prepare 260000002 on A",
                       "prepare 260000003 on B", "await 260000004 on B after 972000003", "prepare 260000004 on B"};
    QTest::newRow("two ports holding rows, dealt in plan order after them")
        << PortMmsis{{"A", "972000004"}, {"B", "972000002"}} << QStringList{}
        << QStringList{"prepare 260000004 on A", "await 260000001 on A after 972000004", "prepare 260000001 on A",
                       "prepare 260000002 on B", "await 260000003 on B after 972000002", "prepare 260000003 on B"};
    QTest::newRow("a finished beacon not yet taken away is waited on, not prepared again")
        << PortMmsis{{"B", "972000009"}} << QStringList{"972000009"}
        << QStringList{"prepare 260000001 on A", "await 260000003 on A after 972000001",
                       "prepare 260000003 on A", "await 260000002 on B after 972000009",
                       "prepare 260000002 on B", "await 260000004 on B after 972000002",
                       "prepare 260000004 on B"};
    QTest::newRow("two ports with the same unlogged beacon's MMSI: the first port gets the row")
        << PortMmsis{{"A", "972000002"}, {"B", "972000002"}} << QStringList{}
        << QStringList{"prepare 260000002 on A", "await 260000003 on A after 972000002", "prepare 260000003 on A",
                       "prepare 260000001 on B", "await 260000004 on B after 972000001", "prepare 260000004 on B"};
}

void TestBatchRunner::beaconsFoundOnThePortsAtTheStart() {
    QFETCH(PortMmsis, connected);
    QFETCH(QStringList, doneOwnMmsis);
    QFETCH(QStringList, calls);

    m_script->connected = connected;
    BatchRunner runner(*m_log, {"A", "B"}, factory());
    const BatchSummary summary = runner.run(rows(4), QSet<QString>(doneOwnMmsis.cbegin(), doneOwnMmsis.cend()));
    QCOMPARE(summary.done, 4);
    QVERIFY(summary.allDone());
    QStringList byPort;
    for (const QString port : {"A", "B"})
        for (const QString &call : m_script->calls)
            if (call.contains(QStringLiteral(" on ") + port))
                byPort.append(call);
    QCOMPARE(byPort, calls);
    // Each row was prepared once, and every attempt is in the log.
    QCOMPARE(logged().size(), 4);
}

QTEST_GUILESS_MAIN(TestBatchRunner)
#include "tst_batch_runner.moc"
