// The batch command's checks before any port is touched, with a preparer that counts its beacons in place of the
// beacon logic: a bad plan or option, a log that cannot be opened, a plan that contradicts the log.

#include "station/batch_command.h"
#include "station/production_log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>

namespace {

std::atomic_int g_prepared{0};

class CountingPreparer : public BeaconPreparer {
public:
    BeaconResult prepare(const PlanRow &row) override {
        ++g_prepared;
        BeaconResult result;
        result.date = row.date.isEmpty() ? QStringLiteral("150326") : row.date;
        result.outcome = AttemptOutcome::Done;
        return result;
    }
    bool awaitNextBeacon(const QString &, const QString &, const std::atomic_bool &) override { return true; }
    std::optional<QString> connectedOwnMmsi() override { return std::nullopt; }
};

// What a FILE received.
struct Capture {
    std::FILE *file = std::tmpfile();
    ~Capture() { std::fclose(file); }
    QString text() const {
        std::fflush(file);
        std::rewind(file);
        QByteArray bytes;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, qsizetype(n));
        return QString::fromUtf8(bytes);
    }
};

const QByteArray kPlan = "serial,model,hw_rev,own_mmsi,date\n"
                         "260000001,4711,3,972000001,150326\n"
                         "260000002,4711,3,972000002,150326\n";

// Options for a batch on `ports` with `plan` written to a file in `dir` and the log beside it.
BatchOptions optionsFor(const QTemporaryDir &dir, const QByteArray &plan, const QStringList &ports) {
    QFile planFile(dir.filePath("plan.csv"));
    if (planFile.open(QIODevice::WriteOnly))
        planFile.write(plan);
    BatchOptions options;
    options.plan = planFile.fileName();
    options.ports = ports;
    options.db = dir.filePath("log.sqlite");
    return options;
}

} // namespace

class TestBatchCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusedBeforeAnyBeacon_data();
    void refusedBeforeAnyBeacon();
    void resultsAndClosingLine();
    void secondRunFindsEverythingDone();
};

void TestBatchCommand::refusedBeforeAnyBeacon_data() {
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("db");         // "%1" is the temporary folder
    QTest::addColumn<QStringList>("logged"); // serial=mmsi rows already done in the log
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no port") << kPlan << QStringList{} << "%1/log.sqlite" << QStringList{} << 2
                             << "batch: at least one --port is needed\n";
    QTest::newRow("a port twice") << kPlan << QStringList{"A", "B", "A"} << "%1/log.sqlite" << QStringList{} << 2
                                  << "batch: port A is given twice\n";
    QTest::newRow("bad row") << QByteArray("serial,model,hw_rev,own_mmsi\n260000001,4711,256,972000001\n")
                             << QStringList{"A"} << "%1/log.sqlite" << QStringList{} << 2
                             << "%1/plan.csv: line 2: Hardware-Revision must be from 0 to 255.\n"
                                "Nothing was sent.\n";
    QTest::newRow("log in a folder that does not exist")
        << kPlan << QStringList{"A"} << "%1/missing/log.sqlite" << QStringList{} << 3
        << "The production log cannot be opened: cannot open the production log %1/missing/log.sqlite: the folder "
           "%1/missing does not exist\nNothing was sent.\n";
    QTest::newRow("serial done with another MMSI")
        << kPlan << QStringList{"A"} << "%1/log.sqlite" << QStringList{"260000002=972000099"} << 2
        << "%1/plan.csv: line 3: serial \"260000002\" is already done with own MMSI \"972000099\", the plan says "
           "972000002\nNothing was sent.\n";
}

void TestBatchCommand::refusedBeforeAnyBeacon() {
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, ports);
    QFETCH(QString, db);
    QFETCH(QStringList, logged);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    BatchOptions options = optionsFor(dir, plan, ports);
    options.db = db.arg(dir.path());
    if (!logged.isEmpty()) {
        ProductionLog log;
        QVERIFY(log.open(options.db));
        for (const QString &entry : logged) {
            Attempt attempt;
            attempt.serial = entry.section('=', 0, 0);
            attempt.ownMmsi = entry.section('=', 1);
            attempt.outcome = AttemptOutcome::Done;
            QVERIFY(log.append(attempt));
        }
    }
    g_prepared = 0;
    Capture out, err;
    const int code = runBatch(
        options, [](const QString &) { return std::make_unique<CountingPreparer>(); }, out.file, err.file);
    QCOMPARE(code, exitCode);
    QCOMPARE(err.text(), message.arg(dir.path()));
    QCOMPARE(out.text(), QString());
    QCOMPARE(g_prepared.load(), 0);
}

void TestBatchCommand::resultsAndClosingLine() {
    QTemporaryDir dir;
    const BatchOptions options = optionsFor(dir, kPlan, {"A", "B"});
    g_prepared = 0;
    Capture out, err;
    const int code = runBatch(
        options, [](const QString &) { return std::make_unique<CountingPreparer>(); }, out.file, err.file);
    QCOMPARE(code, 0);
    QCOMPARE(g_prepared.load(), 2);
    QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines, (QStringList{"260000001 on A: done", "260000002 on B: done"}));
    // Not a terminal: one plain line per step of each port, and the closing line.
    QVERIFY2(err.text().endsWith("2 of 2 beacons done.\n"), qPrintable(err.text()));
    QVERIFY2(err.text().contains(QRegularExpression("^A  260000001  waiting$", QRegularExpression::MultilineOption)),
             qPrintable(err.text()));
}

void TestBatchCommand::secondRunFindsEverythingDone() {
    QTemporaryDir dir;
    BatchOptions options = optionsFor(dir, kPlan, {"A"});
    options.json = true;
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, out.file, err.file), 0);
        const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
        QCOMPARE(first.value("serial").toString(), QString("260000001"));
        QCOMPARE(first.value("outcome").toString(), QString("done"));
        QCOMPARE(first.value("logged").toBool(), true);
        QCOMPARE(first.value("line").toInt(), 2);
    }
    g_prepared = 0;
    Capture out, err;
    QCOMPARE(runBatch(options, factory, out.file, err.file), 0);
    QCOMPARE(g_prepared.load(), 0);
    QCOMPARE(err.text(), QString("All 2 rows of the plan are done.\n"));
}

QTEST_GUILESS_MAIN(TestBatchCommand)
#include "tst_batch_command.moc"
