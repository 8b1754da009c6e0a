// The batch as a production line uses it: orvane-cli batch against several virtual beacons on pseudo-terminals at once,
// the operator's swaps of finished beacons played by the test, and the production log read afterwards. What a beacon
// holds is read from its own state file.

#include "platform/port_access.h"
#include "platform/service_password.h"
#include "session/production_record.h"
#include "station/production_log.h"
#include "support/local_postgres.h"
#include "support/virtual_station.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// A plan row as the test wrote it, and what a beacon prepared for it must hold.
struct Row {
    QString serial;
    QString model;
    int hwRev;
    QString ownMmsi;
    QString date;      // empty: today
    QStringList ships; // empty: the row names none; else 8 entries ("" = empty slot)
};

// What a fresh virtual beacon holds in its mothership slots.
const QStringList kFactoryShips = {"244123456", "211987654", "000000000", "000000000",
                                   "000000000", "000000000", "000000000", "000000000"};

QByteArray planCsv(const QList<Row> &rows) {
    QByteArray csv = "serial,model,hw_rev,own_mmsi,date,ship1,ship2,ship3,ship4,ship5,ship6,ship7,ship8\n";
    for (const Row &r : rows) {
        QStringList cells{r.serial, r.model, QString::number(r.hwRev), r.ownMmsi, r.date};
        for (int i = 0; i < 8; ++i)
            cells.append(r.ships.isEmpty() ? QString() : r.ships.at(i));
        csv += cells.join(',').toUtf8() + "\n";
    }
    return csv;
}

// One run of the batch in its own process.
struct BatchRun {
    int exitCode = -1;
    bool killed = false;
    QList<QJsonObject> results;
    QJsonObject checkpoint; // the station's closing checkpoint
    QJsonObject refusal;    // the tool's object for a batch refused before it began
    QString errors;
};

} // namespace

class TestIntegrationBatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void sixRowsOnThreePorts();
    void failedTransferIsDoneByTheNextRun();
    void quickSwapAfterAFailedBeacon();
    void recordNotKeptIsAMismatch();
    void aBeaconHoldingAnotherRowsOwnMmsiKeepsThatRow();
    void killedAtEveryStepResumes_data();
    void killedAtEveryStepResumes();
    void killedRunResumesWithoutRedoingFinishedRows();
    void twoBatchesOfOneStationOnOneLog_data();
    void twoBatchesOfOneStationOnOneLog();
    void refusedWithoutTheServicePassword();
    void interruptsLeaveNoCopies_data();
    void interruptsLeaveNoCopies();
    void withoutFirmwareNothingInTheTemporaryFolder();

private:
    QString writePlan(const QList<Row> &rows, const QString &name = "plan.csv");
    QString makeUpdateFile(const QString &version, int blocks = 3);
    // Runs orvane-cli batch with the service password; every result line makes the test swap the beacon on that port.
    // `environment`: more variables for the batch (the kill point of a test build). With `killAfterResults`, the batch
    // is killed with SIGKILL once that many results have come.
    BatchRun runBatch(const QStringList &extraArgs, bool withPassword = true, const QStringList &environment = {},
                      int killAfterResults = 0);
    QList<LogEntry> logRows();
    // What every beacon that was connected holds: own MMSI -> state files holding it.
    QHash<QString, QStringList> holdersByOwnMmsi();
    // Checks that the beacon whose state file is given holds exactly what the row says.
    void checkBeaconHolds(const QString &stateFile, const Row &row, const QString &firmware);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualStation> m_station;
    QString m_plan;
    QString m_db;
    QString m_passwordFile;
    LocalPostgres m_postgres;
};

void TestIntegrationBatch::initTestCase() {
    if (StationPort::simProgram().isEmpty() || qEnvironmentVariableIsEmpty("ORVANE_CLI"))
        QSKIP("ORVANE_BEACON_SIM or ORVANE_CLI is not set");
    m_postgres.start();
}

void TestIntegrationBatch::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_station = std::make_unique<VirtualStation>(m_dir->path());
    m_db = m_dir->filePath("production.sqlite");
    // The service password as an administrator sets it, and the file a script reads it from.
    const QString password = QStringLiteral("Station-7");
    QVERIFY(ServicePassword(PasswordStore{m_dir->filePath("system.conf"), m_dir->filePath("user.conf"), false})
                .set(password, nullptr));
    m_passwordFile = m_dir->filePath("password");
    QFile file(m_passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(password.toUtf8() + "\n");
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(m_passwordFile).constData(), 0600), 0);
}

void TestIntegrationBatch::cleanup() {
    m_station.reset();
    m_dir.reset();
}

QString TestIntegrationBatch::writePlan(const QList<Row> &rows, const QString &name) {
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(planCsv(rows));
    return path;
}

QString TestIntegrationBatch::makeUpdateFile(const QString &version, int blocks) {
    const QString path = m_dir->filePath("firmware.zeo");
    QProcess make;
    make.start(StationPort::simProgram(),
               {"--make-zeo", path, "--payload-size", QString::number(32 + blocks * 1552 + 100), "--version", version});
    make.waitForFinished(10000);
    return path;
}

BatchRun TestIntegrationBatch::runBatch(const QStringList &extraArgs, bool withPassword, const QStringList &environment,
                                        int killAfterResults) {
    BatchRun run;
    QProcess batch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &variable : environment)
        env.insert(variable.section('=', 0, 0), variable.section('=', 1));
    env.insert(ServicePassword::kSettingsFileVariable, m_dir->filePath("user.conf"));
    env.insert(ServicePassword::kSystemSettingsFileVariable, m_dir->filePath("system.conf"));
    // The station's key and what it remembers of its logs, in the test's folder.
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    batch.setProcessEnvironment(env);
    QStringList args{"batch", "--plan", m_plan, "--db", m_db, "--json"};
    if (withPassword)
        args += QStringList{"--password-file", m_passwordFile};
    for (const QString &port : m_station->paths())
        args += QStringList{"--port", port};
    // Every beacon reported is taken away, also those whose lines come in the same read as the one that kills.
    const auto takeResults = [&] {
        while (batch.canReadLine()) {
            const QJsonObject result = QJsonDocument::fromJson(batch.readLine()).object();
            // The tool's one object ends the output; a beacon's result line comes before it.
            if (result.contains("command")) {
                run.checkpoint = result.value("checkpoint").toObject();
                if (result.contains("error"))
                    run.refusal = result;
                continue;
            }
            run.results.append(result);
            m_station->swap(m_station->indexOf(result.value("port").toString()));
        }
        if (killAfterResults > 0 && run.results.size() >= killAfterResults && batch.state() == QProcess::Running)
            ::kill(pid_t(batch.processId()), SIGKILL);
    };
    QObject::connect(&batch, &QProcess::readyReadStandardOutput, takeResults);
    batch.start(qEnvironmentVariable("ORVANE_CLI"), args + extraArgs);
    if (!batch.waitForStarted(10000))
        return run;
    if (!QTest::qWaitFor([&] { return batch.state() == QProcess::NotRunning; }, 120000)) {
        batch.kill();
        batch.waitForFinished();
    }
    takeResults();
    run.errors = QString::fromUtf8(batch.readAllStandardError());
    run.exitCode = batch.exitStatus() == QProcess::NormalExit ? batch.exitCode() : -1;
    run.killed = batch.exitStatus() == QProcess::CrashExit;
    return run;
}

QHash<QString, QStringList> TestIntegrationBatch::holdersByOwnMmsi() {
    QHash<QString, QStringList> holders;
    for (int i = 0; i < m_station->portCount(); ++i)
        for (const QString &file : m_station->port(i).stateFiles())
            holders[StationPort::readState(file).value("own_mmsi").toString()].append(file);
    return holders;
}

QList<LogEntry> TestIntegrationBatch::logRows() {
    ProductionLog log;
    if (!log.open(m_db, ProductionLog::Access::ReadOnly))
        return {};
    return log.list().value_or(QList<LogEntry>{});
}

void TestIntegrationBatch::checkBeaconHolds(const QString &stateFile, const Row &row, const QString &firmware) {
    const QJsonObject state = StationPort::readState(stateFile);
    QCOMPARE(state.value("own_mmsi").toString(), row.ownMmsi);
    QStringList ships;
    for (const QJsonValue &ship : state.value("ships").toArray())
        ships.append(ship.toString());
    QStringList expectedShips = row.ships.isEmpty() ? kFactoryShips : row.ships;
    for (QString &ship : expectedShips)
        if (ship.isEmpty())
            ship = "000000000";
    QCOMPARE(ships, expectedShips);
    QCOMPARE(state.value("firmware").toString(), firmware);
    const QString date = row.date.isEmpty() ? QDate::currentDate().toString("ddMMyy") : row.date;
    const QByteArray record = QByteArray::fromHex(state.value("record").toObject().value("hex").toString().toLatin1());
    QVERIFY(state.value("record").toObject().value("crc_ok").toBool());
    QCOMPARE(int(quint8(record.at(0))), row.hwRev);
    QCOMPARE(record.mid(1, 9), row.serial.toLatin1());
    QCOMPARE(record.mid(11, 4), row.model.toLatin1());
    QCOMPARE(record.mid(16, 6), date.toLatin1());
}

void TestIntegrationBatch::sixRowsOnThreePorts() {
    const QList<Row> rows = {
        {"260000001", "4711", 3, "972000001", "150326", {}},
        {"260000002", "4711", 3, "972000002", "", {"244000001", "", "", "", "", "", "", ""}},
        {"260000003", "47B1", 12, "972000003", "010126", {}},
        {"260000004", "4711", 0, "972000004", "", {"", "", "", "", "", "", "", "366000008"}},
        {"260000005", "4711", 255, "972000005", "290224", {}},
        {"260000006", "4711", 3, "972000006", "311226", {}},
    };
    m_plan = writePlan(rows);
    for (int i = 0; i < 3; ++i) {
        QString error;
        QVERIFY2(m_station->addPort().connectBeacon({}, &error), qPrintable(error));
        m_station->queueBeacon(i, {});
    }
    const BatchRun run = runBatch({});
    QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
    QCOMPARE(run.results.size(), 6);
    // The station's chain as the batch left it, for the operator to keep.
    QCOMPARE(run.checkpoint.value("rows").toInt(), 12);

    // A claim and an end for each row; the n-th end on a port is the n-th beacon connected there.
    const QList<LogEntry> logged = logRows();
    QCOMPARE(logged.size(), 12);
    QHash<QString, int> endsOnPort;
    for (const LogEntry &entry : logged) {
        if (entry.kind != "end")
            continue;
        const auto row =
            std::find_if(rows.cbegin(), rows.cend(), [&](const Row &r) { return r.serial == entry.serial; });
        QVERIFY2(row != rows.cend(), qPrintable(entry.serial));
        const int k = int(row - rows.cbegin());
        QCOMPARE(entry.outcome, QString("done"));
        QCOMPARE(entry.ownMmsi, row->ownMmsi);
        QCOMPARE(entry.planLine, k + 2);
        QCOMPARE(entry.ships, row->ships.join(','));
        QCOMPARE(entry.firmwareBefore, QString("2.1.7"));
        QCOMPARE(entry.firmwareAfter, QString("2.1.7"));
        QCOMPARE(entry.ownMmsiBefore, QString("211234560"));
        QCOMPARE(entry.serialBefore, QString("260001234"));
        QCOMPARE(entry.planSha256,
                 QString::fromLatin1(QCryptographicHash::hash(planCsv(rows), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(entry.date, row->date.isEmpty() ? QDate::currentDate().toString("ddMMyy") : row->date);
        const int port = m_station->indexOf(entry.port);
        QVERIFY2(port >= 0, qPrintable(entry.port));
        const QString state = m_station->port(port).stateFiles().at(endsOnPort[entry.port]++);
        checkBeaconHolds(state, *row, "2.1.7");
        const QByteArray record =
            QByteArray::fromHex(StationPort::readState(state)["record"].toObject()["hex"].toString().toLatin1());
        // The record carries its CRC least significant byte first; the log writes it as a number.
        QByteArray crc = record.mid(24, 4);
        std::reverse(crc.begin(), crc.end());
        QCOMPARE(entry.recordCrc, QString::fromLatin1(crc.toHex().toUpper()));
    }
    for (const QJsonObject &result : run.results)
        QVERIFY(result.value("done").toBool());
}

void TestIntegrationBatch::failedTransferIsDoneByTheNextRun() {
    const QList<Row> rows = {
        {"260000011", "4711", 3, "972000011", "150326", {}},
        {"260000012", "4711", 3, "972000012", "150326", {}},
        {"260000013", "4711", 3, "972000013", "150326", {}},
    };
    m_plan = writePlan(rows);
    const QString firmware = makeUpdateFile("2.2.0");
    QFile file(firmware);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString image =
        QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    // The beacon on the second port answers Error to the second block of its transfer; the third runs the update
    // file's version already.
    for (int i = 0; i < 3; ++i) {
        QString error;
        const QStringList switches =
            i == 1   ? QStringList{"--error-at", "2"}
            : i == 2 ? QStringList{"--firmware", "2.2.0", "--device", "PN:4711,HW:02,BL:1.05,SW:2.2.0,DATE:150326,SNR:"}
                     : QStringList{};
        QVERIFY2(m_station->addPort().connectBeacon(switches, &error), qPrintable(error));
    }
    // One pass: the row that failed is not offered again in this run.
    const BatchRun first = runBatch({"--firmware", firmware, "--once"});
    QCOMPARE(first.exitCode, 1);
    QCOMPARE(first.results.size(), 3);
    QStringList outcomes;
    QHash<QString, LogEntry> ends;
    for (const LogEntry &e : logRows())
        if (e.kind == "end") {
            outcomes.append(e.serial + " " + e.outcome);
            ends.insert(e.serial, e);
        }
    QCOMPARE(outcomes.size(), 3);
    QVERIFY2(outcomes.contains("260000011 done"), qPrintable(outcomes.join(", ")));
    QVERIFY2(outcomes.contains("260000012 beacon error"), qPrintable(outcomes.join(", ")));
    QVERIFY2(outcomes.contains("260000013 done"), qPrintable(outcomes.join(", ")));
    // What each beacon was read to hold before and after, and the image it runs: the update file's once it took it
    // or ran its version already, none that the station can name after a transfer that failed.
    // (An empty slot reads back empty.)
    const QString factoryShips = QStringLiteral("244123456,211987654,,,,,,");
    const auto trace = [](const LogEntry &e) {
        return QStringList{e.firmwareBefore, e.bootloaderBefore, e.hwRevBefore, e.serialBefore,  e.ownMmsiBefore,
                           e.shipsBefore,    e.firmwareSha256,   e.imageSha256, e.firmwareAfter, e.bootloaderAfter,
                           e.hwRevAfter,     e.ownMmsiAfter,     e.shipsAfter};
    };
    QCOMPARE(trace(ends["260000011"]), (QStringList{"2.1.7", "1.04", "03", "260001234", "211234560", factoryShips,
                                                    image, image, "2.2.0", "1.04", "03", "972000011", factoryShips}));
    QCOMPARE(trace(ends["260000012"]), (QStringList{"2.1.7", "1.04", "03", "260001234", "211234560", factoryShips,
                                                    image, "", "2.1.7", "", "", "", ""}));
    QCOMPARE(trace(ends["260000013"]), (QStringList{"2.2.0", "1.05", "02", "", "211234560", factoryShips, "", image,
                                                    "2.2.0", "1.05", "03", "972000013", factoryShips}));
    for (const LogEntry &e : ends)
        QCOMPARE(e.firmwareFile, firmware);
    checkBeaconHolds(m_station->port(0).stateFiles().at(0), rows.at(0), "2.2.0");
    checkBeaconHolds(m_station->port(2).stateFiles().at(0), rows.at(2), "2.2.0");
    // The failed beacon was set aside: its identity is what it came with, and its firmware is gone with the transfer.
    const QJsonObject failed = StationPort::readState(m_station->port(1).stateFiles().at(0));
    QCOMPARE(failed.value("own_mmsi").toString(), QString("211234560"));
    QVERIFY(failed.value("firmware_missing").toBool());

    // The next run: a good beacon on the first port takes the one row not done.
    QString error;
    m_station->port(1).disconnectBeacon();
    QVERIFY2(m_station->port(0).connectBeacon({}, &error), qPrintable(error));
    const BatchRun second = runBatch({"--firmware", firmware});
    QVERIFY2(second.exitCode == 0, qPrintable(second.errors));
    QCOMPARE(second.results.size(), 1);
    QCOMPARE(second.results.first().value("serial").toString(), QString("260000012"));
    checkBeaconHolds(m_station->port(0).stateFiles().last(), rows.at(1), "2.2.0");
    QVERIFY2(second.errors.contains("2 of 3 rows are done already"), qPrintable(second.errors));
    QCOMPARE(logRows().size(), 8);

    // The unit's whole trace: both attempts, on their ports, each with what was read before and after.
    QProcess log;
    log.start(qEnvironmentVariable("ORVANE_CLI"), {"log", "--db", m_db, "--serial", "260000012"});
    QVERIFY(log.waitForFinished(30000));
    QCOMPARE(log.exitCode(), 0);
    const QString text = QString::fromUtf8(log.readAllStandardOutput());
    const QString port1 = m_station->port(0).path();
    const QString port2 = m_station->port(1).path();
    for (const QString &expected :
         {QStringLiteral("Serial 260000012: done by station "), QStringLiteral("; 2 attempts, 1 failed.\n"),
          QStringLiteral("\nAttempt 1: beacon error\n"), QStringLiteral(", port %1, operator ").arg(port2),
          QStringLiteral("\n  firmware  update file %1, sent (SHA-256 %2); the beacon runs 2.1.7, image SHA-256 not "
                         "known\n")
              .arg(firmware, image),
          QStringLiteral("\n  after     firmware 2.1.7, bootloader not read, hw rev not read, own MMSI not read, "
                         "motherships not read\n"),
          QStringLiteral("\nAttempt 2: done\n"), QStringLiteral(", port %1, operator ").arg(port1),
          QStringLiteral("\n  after     firmware 2.2.0, bootloader 1.04, hw rev 03, own MMSI 972000012, motherships 1 "
                         "244123456, 2 211987654\n")})
        QVERIFY2(text.contains(expected), qPrintable(expected + QStringLiteral(" not in:\n") + text));
}

void TestIntegrationBatch::quickSwapAfterAFailedBeacon() {
    // The first beacon fails its update at the first block and keeps its factory identities; 50 ms after its result
    // the operator has put another factory-fresh beacon in its place. The port notices, and as nothing of the failed
    // row was written, the fresh beacon gets it again in this run; the next beacon takes the next row.
    const QList<Row> rows = {
        {"260000041", "4711", 3, "972000041", "150326", {}},
        {"260000042", "4711", 3, "972000042", "150326", {}},
    };
    m_plan = writePlan(rows);
    const QString firmware = makeUpdateFile("2.2.0");
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({"--error-at", "1"}, &error), qPrintable(error));
    m_station->queueBeacon(0, {});
    m_station->queueBeacon(0, {});
    m_station->setSwapPause(50);
    const BatchRun run = runBatch({"--firmware", firmware});
    // A beacon failed: it is still to be set aside.
    QVERIFY2(run.exitCode == 1, qPrintable(run.errors));
    QCOMPARE(run.results.size(), 3);
    QCOMPARE(run.results.at(0).value("serial").toString(), QString("260000041"));
    QCOMPARE(run.results.at(0).value("outcome").toString(), QString("beacon error"));
    QCOMPARE(run.results.at(1).value("serial").toString(), QString("260000041"));
    QCOMPARE(run.results.at(1).value("outcome").toString(), QString("done"));
    QCOMPARE(run.results.at(2).value("serial").toString(), QString("260000042"));
    QCOMPARE(run.results.at(2).value("outcome").toString(), QString("done"));
    checkBeaconHolds(m_station->port(0).stateFiles().at(1), rows.at(0), "2.2.0");
    checkBeaconHolds(m_station->port(0).stateFiles().at(2), rows.at(1), "2.2.0");
    QCOMPARE(StationPort::readState(m_station->port(0).stateFiles().at(0)).value("own_mmsi").toString(),
             QString("211234560"));
    const QString offered = QStringLiteral("Serial 260000041 (plan line 2) is offered again: nothing of it was written "
                                           "into the beacon that failed on %1, and that beacon was set aside.")
                                .arg(m_station->paths().first());
    QCOMPARE(run.errors.count(offered), 1);
    QVERIFY2(run.errors.contains("2 of 3 beacons done, every row of the plan done."), qPrintable(run.errors));
    QVERIFY2(!run.errors.contains("rows not done"), qPrintable(run.errors));
}

void TestIntegrationBatch::recordNotKeptIsAMismatch() {
    // The beacon takes the production record, restarts and reports the one it had: the row is not done, and the
    // result names the fields that read back different.
    const Row row{"260000045", "4711", 3, "972000045", "150326", {}};
    m_plan = writePlan({row});
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({"--mismatch", "record"}, &error), qPrintable(error));
    const BatchRun run = runBatch({"--once"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.results.size(), 1);
    QCOMPARE(run.results.at(0).value("outcome").toString(), QString("mismatch"));
    const QString message = run.results.at(0).value("message").toString();
    QVERIFY2(message.startsWith("device information: ") && message.contains("serial reads ") &&
                 message.contains(", written 260000045"),
             qPrintable(message));
    const QList<LogEntry> log = logRows();
    QVERIFY(!log.isEmpty());
    for (const LogEntry &entry : log)
        QVERIFY(entry.outcome != QLatin1String("done"));
    // Nothing after the record was written: the beacon keeps its factory identities.
    const QJsonObject state = StationPort::readState(m_station->port(0).stateFiles().first());
    QVERIFY(state.value("own_mmsi").toString() != row.ownMmsi);
}

void TestIntegrationBatch::aBeaconHoldingAnotherRowsOwnMmsiKeepsThatRow() {
    // The beacon keeps the own MMSI after the one written, which is the next row's: it is set aside holding that
    // identity, and a fresh beacon must not get it too.
    const QList<Row> rows = {
        {"260000051", "4711", 3, "972000051", "150326", {}},
        {"260000052", "4711", 3, "972000052", "150326", {}},
    };
    m_plan = writePlan(rows);
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({"--mismatch", "own"}, &error), qPrintable(error));
    const BatchRun first = runBatch({"--once"});
    QCOMPARE(first.exitCode, 1);
    QCOMPARE(first.results.size(), 1);
    QCOMPARE(first.results.at(0).value("outcome").toString(), QString("mismatch"));
    QCOMPARE(StationPort::readState(m_station->port(0).stateFiles().first()).value("own_mmsi").toString(),
             rows.at(1).ownMmsi);

    m_station->port(0).disconnectBeacon();
    QVERIFY2(m_station->port(0).connectBeacon({}, &error), qPrintable(error));
    const BatchRun second = runBatch({"--once"});
    QVERIFY2(second.results.isEmpty(), qPrintable(second.errors));
    QVERIFY2(second.errors.contains("Serial 260000052 (plan line 3) is not given to a fresh beacon: it is held by the "
                                    "beacon that failed as serial 260000051") &&
                 second.errors.contains("orvane-cli log --scrap 260000051 --reason TEXT"),
             qPrintable(second.errors));
    QVERIFY(StationPort::readState(m_station->port(0).stateFiles().last()).value("own_mmsi").toString() !=
            rows.at(1).ownMmsi);
    for (const LogEntry &entry : logRows())
        QVERIFY(entry.outcome != QLatin1String("done"));
}

void TestIntegrationBatch::killedAtEveryStepResumes_data() {
    // The batch ends with SIGKILL while port 1 is at a step (ms into it, or for the transfer once 4 of its blocks were
    // taken); port 2's beacon came a second later and is at another step then.
    QTest::addColumn<QString>("killAt");
    QTest::addColumn<bool>("update");
    QTest::newRow("transfer") << "transfer@1#4" << true;
    QTest::newRow("record") << "record@1+1000" << false;
    QTest::newRow("identities") << "identities@1+1500" << false;
    QTest::newRow("read-back") << "read-back@1+300" << false;
    QTest::newRow("logging") << "logging@1" << false;
}

void TestIntegrationBatch::killedAtEveryStepResumes() {
#ifndef ORVANE_TEST_HOOKS
    QSKIP("The batch is ended at a step through a test hook: build with -DORVANE_TEST_HOOKS=ON (scripts/test does).");
#endif
    QFETCH(QString, killAt);
    QFETCH(bool, update);
    QList<Row> rows;
    for (int i = 1; i <= 4; ++i)
        rows.append(Row{QStringLiteral("26000005%1").arg(i),
                        "4711",
                        3,
                        QStringLiteral("97200005%1").arg(i),
                        "150326",
                        {"244000001", "", "", "", "", "", "", ""}});
    m_plan = writePlan(rows);
    QStringList args;
    if (update)
        args = QStringList{"--firmware", makeUpdateFile("2.2.0", 20)};
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({}, &error), qPrintable(error));
    m_station->addPort();
    QTimer::singleShot(1000, this, [this] {
        QString late;
        QVERIFY2(m_station->port(1).connectBeacon({}, &late), qPrintable(late));
    });
    const BatchRun killed = runBatch(args, true, {"ORVANE_BATCH_KILL_AT=" + killAt});
    QVERIFY2(killed.killed, qPrintable(killed.errors));
    QCOMPARE(killed.results.size(), 0);
    QVERIFY2(m_station->port(1).connected(), qPrintable(killed.errors));
    // What each beacon holds of the plan's rows now.
    QStringList heldAtKill;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject state = StationPort::readState(m_station->port(i).stateFiles().first());
        const QString serial = state.value("device").toArray().at(5).toString().mid(4);
        const QString own = state.value("own_mmsi").toString();
        QString held;
        for (const Row &row : rows)
            if (row.serial == serial || row.ownMmsi == own)
                held = row.serial;
        heldAtKill.append(held);
    }

    // The same command again, with the beacons where they were: each is prepared with the row it had.
    BatchRun resumed = runBatch(args + QStringList{"--once"});
    if (killAt.startsWith("record") && heldAtKill.first().isEmpty()) {
        // The record had begun to go out, and port 1's beacon holds nothing of the row: the record may be in another
        // beacon, taken away, so the row waits for that one. The operator declares it scrapped; then the beacon on
        // port 1 takes the row.
        QCOMPARE(resumed.exitCode, 1);
        QVERIFY2(resumed.errors.contains("NOT PREPARED: connect the beacon that was on " + m_station->paths().first() +
                                         " (serial 260000051), or declare it scrapped"),
                 qPrintable(resumed.errors));
        QProcess scrap;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
        scrap.setProcessEnvironment(env);
        scrap.start(qEnvironmentVariable("ORVANE_CLI"),
                    {"log", "--db", m_db, "--scrap", "260000051", "--reason", "record interrupted"});
        QVERIFY(scrap.waitForFinished(30000));
        QVERIFY2(scrap.exitCode() == 0, scrap.readAllStandardError().constData());
        // (Port 2's beacon was taken away after its result: only port 1 has one now.)
        const BatchRun after = runBatch(args + QStringList{"--once"});
        QCOMPARE(after.results.size(), 1);
        QCOMPARE(after.results.first().value("serial").toString(), QStringLiteral("260000051"));
        QCOMPARE(after.results.first().value("outcome").toString(), QStringLiteral("done"));
        QVERIFY2(after.exitCode == 1 && after.errors.contains("no beacon answered on 1 port(s)"),
                 qPrintable(after.errors));
        resumed.results += after.results;
    } else {
        // The whole of what the batch said (a failure's message is cut short).
        if (resumed.exitCode != 0)
            qWarning().noquote() << resumed.errors;
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
    }
    QCOMPARE(resumed.results.size(), 2);
    const QList<LogEntry> logged = logRows();
    QHash<QString, int> done;
    for (const LogEntry &e : logged)
        if (e.outcome == "done")
            ++done[e.serial];
    QCOMPARE(done.size(), 2);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    // Every beacon holds exactly the row it was prepared for; no serial and no own MMSI is in two beacons.
    const QHash<QString, QStringList> holders = holdersByOwnMmsi();
    for (const Row &row : rows) {
        const QStringList files = holders.value(row.ownMmsi);
        QVERIFY2(files.size() == (done.contains(row.serial) ? 1 : 0), qPrintable(row.serial));
        if (!files.isEmpty())
            checkBeaconHolds(files.first(), row, update ? "2.2.0" : "2.1.7");
    }
    QSet<QString> serials;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject state = StationPort::readState(m_station->port(i).stateFiles().first());
        const QString serial = state.value("device").toArray().at(5).toString();
        QVERIFY2(!serials.contains(serial), qPrintable(serial));
        serials.insert(serial);
    }
    // A beacon that held a row's serial or own MMSI when the batch was killed got that row back.
    for (const QJsonObject &result : resumed.results) {
        const QString held = heldAtKill.at(m_station->indexOf(result.value("port").toString()));
        if (!held.isEmpty())
            QCOMPARE(result.value("serial").toString(), held);
    }
    if (killAt.startsWith("identities") || killAt.startsWith("read-back") || killAt.startsWith("logging"))
        QVERIFY2(!heldAtKill.first().isEmpty(), "the killed step had written the row into port 1's beacon");
    ProductionLog log;
    QVERIFY(log.open(m_db, ProductionLog::Access::ReadOnly));
    QCOMPARE(log.openClaims()->size(), 0);
    QVERIFY(log.verify()->intact());
}

void TestIntegrationBatch::killedRunResumesWithoutRedoingFinishedRows() {
    // Killed once the first beacon is reported: beacons are in every state then (done, being prepared, a row claimed
    // for the next beacon of a port), and the resumed run finishes the plan from there.
    QList<Row> rows;
    for (int i = 1; i <= 6; ++i)
        rows.append(
            Row{QStringLiteral("26000002%1").arg(i), "4711", 3, QStringLiteral("97200002%1").arg(i), "150326", {}});
    m_plan = writePlan(rows);
    for (int i = 0; i < 3; ++i) {
        QString error;
        QVERIFY2(m_station->addPort().connectBeacon({}, &error), qPrintable(error));
        m_station->queueBeacon(i, {});
        m_station->queueBeacon(i, {});
    }
    const BatchRun killed = runBatch({}, true, {}, 1);
    QVERIFY(killed.killed);
    QCOMPARE(killed.exitCode, -1);

    // Every beacon the batch reported done before it died is in the log, and every done row's beacon holds its row.
    QList<LogEntry> logged = logRows();
    QSet<QString> doneBeforeKill;
    for (const LogEntry &e : logged)
        if (e.outcome == "done")
            doneBeforeKill.insert(e.serial);
    for (const QJsonObject &result : killed.results)
        QVERIFY2(doneBeforeKill.contains(result.value("serial").toString()),
                 qPrintable(result.value("serial").toString()));
    QVERIFY(doneBeforeKill.size() < 6);

    // A person takes away a finished beacon that is still connected, puts a beacon on every empty port (after the
    // swaps under way) and runs the same command again. Beacons the kill left half prepared stay where they are.
    QTest::qWait(1000);
    QSet<QString> doneMmsis;
    for (const Row &row : rows)
        if (doneBeforeKill.contains(row.serial))
            doneMmsis.insert(row.ownMmsi);
    for (int i = 0; i < 3; ++i) {
        StationPort &port = m_station->port(i);
        if (port.connected() &&
            doneMmsis.contains(StationPort::readState(port.stateFiles().last()).value("own_mmsi").toString()))
            port.disconnectBeacon();
        if (!port.connected()) {
            QString error;
            QVERIFY2(port.connectBeacon({}, &error), qPrintable(error));
        }
    }
    const BatchRun resumed = runBatch({});
    // The whole of what the batch said (a failure's message is cut short).
    if (resumed.exitCode != 0)
        qWarning().noquote() << resumed.errors;
    QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
    QCOMPARE(resumed.results.size(), 6 - doneBeforeKill.size());
    for (const QJsonObject &result : resumed.results)
        QVERIFY2(!doneBeforeKill.contains(result.value("serial").toString()),
                 qPrintable(result.value("serial").toString()));

    logged = logRows();
    QHash<QString, int> doneCount;
    for (const LogEntry &e : logged)
        if (e.outcome == "done")
            ++doneCount[e.serial];
    QCOMPARE(doneCount.size(), 6);
    for (auto it = doneCount.cbegin(); it != doneCount.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    // Each row is held by exactly one beacon of all those that were connected: a beacon the kill left holding a row
    // it was being given got that row back, and no other beacon was given it.
    for (const Row &row : rows) {
        int holders = 0;
        for (int i = 0; i < 3; ++i)
            for (const QString &file : m_station->port(i).stateFiles())
                if (StationPort::readState(file).value("own_mmsi").toString() == row.ownMmsi) {
                    ++holders;
                    checkBeaconHolds(file, row, "2.1.7");
                }
        QVERIFY2(holders == 1, qPrintable(row.serial));
    }
}

void TestIntegrationBatch::twoBatchesOfOneStationOnOneLog_data() {
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void TestIntegrationBatch::twoBatchesOfOneStationOnOneLog() {
    // Two batches of the same station at once on one log, with overlapping plans (rows 1-4 and 3-6), two ports each,
    // and beacons enough: every row is done once, and no beacon holds two rows. Neither finds a log there: both make
    // it at the same moment.
    QFETCH(QString, backend);
    if (backend == QLatin1String("postgresql")) {
        const LocalPostgres::Emptied empty = m_postgres.emptied();
        if (empty.skip)
            QSKIP(qPrintable(empty.problem));
        QVERIFY2(empty.problem.isEmpty(), qPrintable(empty.problem));
        m_db = empty.address;
    }
    QList<Row> rows;
    for (int i = 1; i <= 6; ++i)
        rows.append(
            Row{QStringLiteral("26000006%1").arg(i), "4711", 3, QStringLiteral("97200006%1").arg(i), "150326", {}});
    const QString firstPlan = writePlan(rows.mid(0, 4), "first.csv");
    const QString secondPlan = writePlan(rows.mid(2, 4), "second.csv");
    for (int i = 0; i < 4; ++i) {
        QString error;
        QVERIFY2(m_station->addPort().connectBeacon({}, &error), qPrintable(error));
        m_station->queueBeacon(i, {});
        m_station->queueBeacon(i, {});
    }
    const QStringList all = m_station->paths();
    struct Batch {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QList<QJsonObject> results;
    };
    Batch batches[2];
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ServicePassword::kSettingsFileVariable, m_dir->filePath("user.conf"));
    env.insert(ServicePassword::kSystemSettingsFileVariable, m_dir->filePath("system.conf"));
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    for (int b = 0; b < 2; ++b) {
        Batch &batch = batches[b];
        batch.process->setProcessEnvironment(env);
        QObject::connect(batch.process.get(), &QProcess::readyReadStandardOutput, this, [&batch, this] {
            while (batch.process->canReadLine()) {
                const QJsonObject result = QJsonDocument::fromJson(batch.process->readLine()).object();
                if (result.contains("checkpoint"))
                    continue;
                batch.results.append(result);
                m_station->swap(m_station->indexOf(result.value("port").toString()));
            }
        });
        batch.process->start(qEnvironmentVariable("ORVANE_CLI"),
                             {"batch", "--plan", b == 0 ? firstPlan : secondPlan, "--db", m_db, "--json",
                              "--password-file", m_passwordFile, "--port", all.at(2 * b), "--port", all.at(2 * b + 1)});
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            return batches[0].process->state() == QProcess::NotRunning &&
                   batches[1].process->state() == QProcess::NotRunning;
        },
        120000));
    for (const Batch &batch : batches)
        QVERIFY2(batch.process->exitCode() == 0, batch.process->readAllStandardError().constData());
    QCOMPARE(batches[0].results.size() + batches[1].results.size(), 6);
    QHash<QString, int> done;
    for (const LogEntry &e : logRows())
        if (e.outcome == "done")
            ++done[e.serial];
    QCOMPARE(done.size(), 6);
    for (auto it = done.cbegin(); it != done.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    const QHash<QString, QStringList> holders = holdersByOwnMmsi();
    for (const Row &row : rows) {
        QVERIFY2(holders.value(row.ownMmsi).size() == 1, qPrintable(row.ownMmsi));
        checkBeaconHolds(holders.value(row.ownMmsi).first(), row, "2.1.7");
    }
}

void TestIntegrationBatch::refusedWithoutTheServicePassword() {
    m_plan = writePlan({{"260000031", "4711", 3, "972000031", "150326", {}}});
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({}, &error), qPrintable(error));
    const BatchRun run = runBatch({}, false);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errors.contains("--password-file FILE"), qPrintable(run.errors));
    QCOMPARE(run.results.size(), 0);
    QCOMPARE(run.refusal.value("error").toObject().value("kind").toString(), QString("usage"));
    // Nothing was sent and nothing logged.
    QVERIFY(!QFile::exists(m_db));
    QTest::qWait(300);
    const QJsonObject state = StationPort::readState(m_station->port(0).stateFiles().first());
    QCOMPARE(state.value("counts").toObject().value("requests").toInt(), 0);
}

// Ctrl-C lets the beacon being prepared finish; a second one ends the batch at once, as the operator asked, but
// without leaving the copies of the update file in the temporary folder.
void TestIntegrationBatch::interruptsLeaveNoCopies_data() {
    QTest::addColumn<int>("presses");
    // The second Ctrl-C stops the beacon where it is and the batch ends; a third ends the program at once.
    QTest::newRow("second Ctrl-C") << 2;
    QTest::newRow("third Ctrl-C") << 3;
}

void TestIntegrationBatch::interruptsLeaveNoCopies() {
    QFETCH(int, presses);
    m_plan = writePlan({{"260000041", "4711", 3, "972000041", "150326", {}}});
    const QString firmware = makeUpdateFile("2.2.0");
    QString error;
    // Every frame's reply comes late: the transfer is still running when the test interrupts it.
    QVERIFY2(m_station->addPort().connectBeacon({"--late", "DataNext:100", "--late-by", "3000"}, &error),
             qPrintable(error));
    const QString temporary = m_dir->filePath("tmp");
    QVERIFY(QDir().mkdir(temporary));

    QProcess batch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ServicePassword::kSettingsFileVariable, m_dir->filePath("user.conf"));
    env.insert(ServicePassword::kSystemSettingsFileVariable, m_dir->filePath("system.conf"));
    env.insert("TMPDIR", temporary);
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    batch.setProcessEnvironment(env);
    batch.start(qEnvironmentVariable("ORVANE_CLI"),
                {"batch", "--plan", m_plan, "--db", m_db, "--firmware", firmware, "--password-file", m_passwordFile,
                 "--port", m_station->paths().first()});
    QVERIFY(batch.waitForStarted(10000));
    const auto copies = [&] {
        return QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    // The copy is made before the first beacon is asked; wait until the beacon has taken a frame of the transfer.
    QString shown;
    QVERIFY(QTest::qWaitFor(
        [&] {
            shown += QString::fromUtf8(batch.readAllStandardError());
            const QStringList states = m_station->port(0).stateFiles();
            return batch.state() == QProcess::NotRunning ||
                   (!states.isEmpty() &&
                    StationPort::readState(states.last()).value("counts").toObject().value("frames").toInt() > 0);
        },
        30000));
    QVERIFY2(batch.state() == QProcess::Running, qPrintable(shown));
    QCOMPARE(copies().size(), 1);
    QVERIFY2(QDir(temporary + "/" + copies().first()).entryList(QDir::Files).contains("port-1.zeo"),
             qPrintable(copies().join(' ')));

    ::kill(pid_t(batch.processId()), SIGINT);
    QVERIFY(QTest::qWaitFor(
        [&] {
            shown += QString::fromUtf8(batch.readAllStandardError());
            return shown.contains("Ctrl-C again ends at once");
        },
        10000));
    // The beacon is still being prepared: the batch goes on after the first Ctrl-C.
    QVERIFY2(batch.state() == QProcess::Running, qPrintable(shown));
    for (int press = 1; press < presses; ++press)
        ::kill(pid_t(batch.processId()), SIGINT);
    QVERIFY(batch.waitForFinished(10000));
    if (presses == 2) {
        QCOMPARE(batch.exitStatus(), QProcess::NormalExit);
        QCOMPARE(batch.exitCode(), 1);
    }
    QCOMPARE(copies(), QStringList{});
}

// Without an update file the batch makes nothing in the temporary folder, so a batch that is killed leaves nothing
// there either.
void TestIntegrationBatch::withoutFirmwareNothingInTheTemporaryFolder() {
    m_plan = writePlan({{"260000051", "4711", 3, "972000051", "150326", {}}});
    QString error;
    QVERIFY2(m_station->addPort().connectBeacon({"--silent"}, &error), qPrintable(error));
    const QString temporary = m_dir->filePath("tmp");
    QVERIFY(QDir().mkdir(temporary));
    QProcess batch;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(ServicePassword::kSettingsFileVariable, m_dir->filePath("user.conf"));
    env.insert(ServicePassword::kSystemSettingsFileVariable, m_dir->filePath("system.conf"));
    env.insert("TMPDIR", temporary);
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    batch.setProcessEnvironment(env);
    batch.start(qEnvironmentVariable("ORVANE_CLI"), {"batch", "--plan", m_plan, "--db", m_db, "--password-file",
                                                     m_passwordFile, "--port", m_station->paths().first()});
    QVERIFY(batch.waitForStarted(10000));
    // The batch holds the port (its lock file names it) and asks the silent beacon for its own MMSI: whatever it
    // copies before talking to a beacon has been copied.
    const QString port = m_station->paths().first();
    QVERIFY(QTest::qWaitFor(
        [&] {
            return PortAccess::examine(port).holderProcess == batch.processId() || batch.state() != QProcess::Running;
        },
        30000));
    QCOMPARE(batch.state(), QProcess::Running);
    QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    batch.kill();
    QVERIFY(batch.waitForFinished(10000));
    QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

QTEST_GUILESS_MAIN(TestIntegrationBatch)
#include "tst_integration_batch.moc"
