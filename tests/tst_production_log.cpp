// The production log against both databases it runs on: every test runs once with an SQLite file and once with a
// throw-away PostgreSQL server that the test starts (skipped when the server is not installed).

#include "station/log_command.h"
#include "station/production_log.h"
#include "support/local_postgres.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace {

const QString kGenesis = QStringLiteral("0000000000000000000000000000000000000000000000000000000000000000");

// Root writes read-only files anyway; without CAP_DAC_OVERRIDE this thread meets file modes as any user does.
class FileModesApply {
public:
    FileModesApply() {
        syscall(SYS_capget, &m_header, m_saved);
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &m_header, lowered);
    }
    ~FileModesApply() { syscall(SYS_capset, &m_header, m_saved); }
    FileModesApply(const FileModesApply &) = delete;
    FileModesApply &operator=(const FileModesApply &) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
};

Attempt attemptAt(const QString &isoTime, const QString &serial, AttemptOutcome outcome = AttemptOutcome::Done,
                  const QString &ownMmsi = QStringLiteral("211000001")) {
    Attempt a;
    a.time = QDateTime::fromString(isoTime, Qt::ISODateWithMs);
    a.port = QStringLiteral("/dev/ttyUSB0");
    a.planLine = 2;
    a.serial = serial;
    a.model = QStringLiteral("M100");
    a.hwRevision = 3;
    a.date = QStringLiteral("010524");
    a.recordCrc = QStringLiteral("1A2B3C4D");
    a.ownMmsi = ownMmsi;
    a.firmwareBefore = QStringLiteral("1.0.0");
    a.firmwareAfter = QStringLiteral("2.1.7");
    a.outcome = outcome;
    a.message = QStringLiteral("Programming successful.");
    return a;
}

QString kindName(ChainBreakKind kind) {
    switch (kind) {
    case ChainBreakKind::Changed:
        return QStringLiteral("Changed");
    case ChainBreakKind::Missing:
        return QStringLiteral("Missing");
    case ChainBreakKind::Unlinked:
        return QStringLiteral("Unlinked");
    case ChainBreakKind::Inserted:
        return QStringLiteral("Inserted");
    }
    return {};
}

QStringList describe(const QList<ChainBreak> &breaks) {
    QStringList lines;
    for (const ChainBreak &b : breaks) {
        lines.append(QStringLiteral("%1/%2/%3: %4").arg(b.station, kindName(b.kind)).arg(b.seq).arg(b.reason));
    }
    return lines;
}

QList<qint64> seqs(const QList<LogEntry> &rows) {
    QList<qint64> out;
    for (const LogEntry &row : rows) {
        out.append(row.seq);
    }
    return out;
}

} // namespace

class TestProductionLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    void appendAndListRoundTrip();
    void listFilters_data();
    void listFilters();
    void storedRowCarriesTheChainHash();
    void textsComeBackAsStored();
    void verifyNamesTheFirstAlteredRow_data();
    void verifyNamesTheFirstAlteredRow();
    void schemaCreatedAndMigratedFromVersionOne();
    void newerSchemaRefused();
    void unusableFile_data();
    void unusableFile();
    void unusableServer_data();
    void unusableServer();
    void lockedLogFailsTheAppendAndKeepsTheChain();
    void twoConnectionsAlternatingKeepOneChain();
    void concurrentAppendersKeepOneChain();
    void doneSerialsAcrossStations();
    void logCommand_data();
    void logCommand();
    void logCommandVerifyNamesTheAlteredRow();
    void logCommandWithoutLog();
    void defaultLocationCanBeOpened();

private:
    bool postgres() const;
    // A raw connection to the test's database, for edits behind the log's back.
    QSqlDatabase raw();
    void exec(const QString &sql);
    void rehash(const QString &station, const QList<int> &seqList);
    void fillSampleLog();

    LocalPostgres m_postgres;
    QTemporaryDir m_dir;
    QString m_spec;
    int m_tests = 0;
};

void TestProductionLog::initTestCase_data() {
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestProductionLog::initTestCase() {
    QVERIFY(m_dir.isValid());
    m_postgres.start();
}

bool TestProductionLog::postgres() const {
    QFETCH_GLOBAL(QString, backend);
    return backend == QStringLiteral("postgresql");
}

void TestProductionLog::init() {
    ++m_tests;
    if (!postgres()) {
        m_spec = m_dir.filePath(QStringLiteral("log-%1.sqlite").arg(m_tests));
        return;
    }
    if (m_postgres.state() == LocalPostgres::State::NotInstalled) {
        QSKIP(qPrintable(m_postgres.problem()));
    }
    QVERIFY2(m_postgres.state() == LocalPostgres::State::Running, qPrintable(m_postgres.problem()));
    QString error;
    QVERIFY2(m_postgres.resetDatabase(&error), qPrintable(error));
    m_spec = m_postgres.address(LocalPostgres::database());
}

void TestProductionLog::cleanup() {
    if (QSqlDatabase::contains(QStringLiteral("raw"))) {
        QSqlDatabase::database(QStringLiteral("raw"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }
}

QSqlDatabase TestProductionLog::raw() {
    if (QSqlDatabase::contains(QStringLiteral("raw"))) {
        return QSqlDatabase::database(QStringLiteral("raw"));
    }
    QSqlDatabase db;
    if (postgres()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("raw"));
        db.setHostName(m_postgres.socketFolder());
        db.setUserName(LocalPostgres::user());
        db.setDatabaseName(LocalPostgres::database());
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(m_spec);
    }
    db.open();
    return db;
}

void TestProductionLog::exec(const QString &sql) {
    QSqlQuery q(raw());
    QVERIFY2(q.exec(sql), qPrintable(sql + QStringLiteral(": ") + q.lastError().text()));
}

// What a forger with this program's source would do: give rows the hash their present fields ask for.
void TestProductionLog::rehash(const QString &station, const QList<int> &seqList) {
    ProductionLog reader;
    QVERIFY2(reader.open(m_spec), qPrintable(reader.errorString()));
    const auto rows = reader.list();
    QVERIFY(rows);
    for (const LogEntry &row : *rows) {
        if (row.station != station || !seqList.contains(row.seq)) {
            continue;
        }
        QSqlQuery q(raw());
        q.prepare(QStringLiteral("UPDATE production_log SET hash = ? WHERE id = ?"));
        q.addBindValue(ProductionLog::entryHash(row));
        q.addBindValue(row.id);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
}

void TestProductionLog::appendAndListRoundTrip() {
    ProductionLog lineA(QStringLiteral("station-a"));
    ProductionLog lineB(QStringLiteral("station-b"));
    QVERIFY2(lineA.open(m_spec), qPrintable(lineA.errorString()));
    QVERIFY2(lineB.open(m_spec), qPrintable(lineB.errorString()));

    Attempt first = attemptAt(QStringLiteral("2024-05-01T12:00:00.250Z"), QStringLiteral("SN0000001"));
    first.port = QStringLiteral("/dev/ttyUSB3");
    first.planLine = 7;
    first.model = QStringLiteral("M200");
    first.hwRevision = 255;
    first.date = QStringLiteral("311224");
    first.recordCrc = QStringLiteral("DEADBEEF");
    first.ownMmsi = QStringLiteral("211234567");
    first.firmwareBefore = QStringLiteral("2.0.1");
    first.firmwareAfter = QStringLiteral("2.1.7");
    const auto a1 = lineA.append(first);
    QVERIFY2(a1, qPrintable(lineA.errorString()));
    const auto b1 = lineB.append(
        attemptAt(QStringLiteral("2024-05-01T12:00:01.000Z"), QStringLiteral("SN0000002"), AttemptOutcome::NoAnswer));
    QVERIFY(b1);
    // A time in another zone is stored as UTC.
    Attempt third = attemptAt({}, QStringLiteral("SN0000003"), AttemptOutcome::BeaconError);
    third.time = QDateTime::fromString(QStringLiteral("2024-05-01T14:00:02+02:00"), Qt::ISODate);
    const auto a2 = lineA.append(third);
    QVERIFY(a2);
    // Without a time: the moment of the append.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const auto a3 = lineA.append(attemptAt({}, QStringLiteral("SN0000004")));
    QVERIFY(a3);

    ProductionLog reader(QStringLiteral("auditor"));
    QVERIFY2(reader.open(m_spec, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
    const auto rows = reader.list();
    QVERIFY2(rows, qPrintable(reader.errorString()));
    QCOMPARE(rows->size(), 4);

    const LogEntry &r = rows->at(0);
    QCOMPARE(r.station, QStringLiteral("station-a"));
    QCOMPARE(r.seq, 1);
    QCOMPARE(r.time, QStringLiteral("2024-05-01T12:00:00.250Z"));
    QCOMPARE(r.port, QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(r.planLine, 7);
    QCOMPARE(r.serial, QStringLiteral("SN0000001"));
    QCOMPARE(r.model, QStringLiteral("M200"));
    QCOMPARE(r.hwRevision, 255);
    QCOMPARE(r.date, QStringLiteral("311224"));
    QCOMPARE(r.recordCrc, QStringLiteral("DEADBEEF"));
    QCOMPARE(r.ownMmsi, QStringLiteral("211234567"));
    QCOMPARE(r.firmwareBefore, QStringLiteral("2.0.1"));
    QCOMPARE(r.firmwareAfter, QStringLiteral("2.1.7"));
    QCOMPARE(r.outcome, QStringLiteral("done"));
    QCOMPARE(r.message, QStringLiteral("Programming successful."));
    QCOMPARE(r.prevHash, kGenesis);
    QCOMPARE(r.hash, a1->hash);
    QCOMPARE(r.id, a1->id);

    // Ordered by station, then seq; each station counts and chains on its own.
    QCOMPARE(rows->at(1).station, QStringLiteral("station-a"));
    QCOMPARE(rows->at(1).seq, 2);
    QCOMPARE(rows->at(1).time, QStringLiteral("2024-05-01T12:00:02.000Z"));
    QCOMPARE(rows->at(1).outcome, QStringLiteral("beacon error"));
    QCOMPARE(rows->at(1).prevHash, a1->hash);
    QCOMPARE(rows->at(2).seq, 3);
    QCOMPARE(rows->at(2).prevHash, a2->hash);
    const QDateTime stamped = QDateTime::fromString(rows->at(2).time, Qt::ISODateWithMs);
    QVERIFY(rows->at(2).time.endsWith(u'Z'));
    QVERIFY(stamped >= before && stamped <= QDateTime::currentDateTimeUtc());
    QCOMPARE(rows->at(3).station, QStringLiteral("station-b"));
    QCOMPARE(rows->at(3).seq, 1);
    QCOMPARE(rows->at(3).outcome, QStringLiteral("no answer"));
    QCOMPARE(rows->at(3).prevHash, kGenesis);
    QVERIFY(rows->at(3).hash != a1->hash);
}

void TestProductionLog::fillSampleLog() {
    ProductionLog lineA(QStringLiteral("station-a"));
    ProductionLog lineB(QStringLiteral("station-b"));
    QVERIFY2(lineA.open(m_spec), qPrintable(lineA.errorString()));
    QVERIFY2(lineB.open(m_spec), qPrintable(lineB.errorString()));
    // Interleaved: A1 B1 A2 B2 A3 B3 A4 A5.
    const QStringList order{"a", "b", "a", "b", "a", "b", "a", "a"};
    for (int i = 0; i < order.size(); ++i) {
        ProductionLog &line = order[i] == QStringLiteral("a") ? lineA : lineB;
        const QString time = QStringLiteral("2024-05-0%1T10:00:00.000Z").arg(1 + i / 2);
        const QString serial = QStringLiteral("SN%1%2").arg(order[i].toUpper()).arg(i, 6, 10, QChar(u'0'));
        QVERIFY2(line.append(attemptAt(time, serial)), qPrintable(line.errorString()));
    }
}

void TestProductionLog::listFilters_data() {
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QStringList>("expected"); // station/seq

    QTest::newRow("everything") << QString() << QString()
                                << QStringList{"station-a/1", "station-a/2", "station-a/3", "station-a/4",
                                               "station-a/5", "station-b/1", "station-b/2", "station-b/3"};
    QTest::newRow("since a day: from its midnight")
        << "2024-05-03" << QString() << QStringList{"station-a/3", "station-a/4", "station-a/5", "station-b/3"};
    QTest::newRow("since after the last row") << "2024-05-05" << QString() << QStringList{};
    QTest::newRow("one serial") << QString() << "SNB000003" << QStringList{"station-b/2"};
    QTest::newRow("serial and since") << "2024-05-02"
                                      << "SNA000000" << QStringList{};
    QTest::newRow("unknown serial") << QString() << "SNX000000" << QStringList{};
}

void TestProductionLog::listFilters() {
    QFETCH(QString, since);
    QFETCH(QString, serial);
    QFETCH(QStringList, expected);
    fillSampleLog();
    ProductionLog log;
    QVERIFY(log.open(m_spec));
    const auto rows = log.list({QDate::fromString(since, Qt::ISODate), serial});
    QVERIFY2(rows, qPrintable(log.errorString()));
    QStringList got;
    for (const LogEntry &row : *rows) {
        got.append(QStringLiteral("%1/%2").arg(row.station).arg(row.seq));
    }
    QCOMPARE(got, expected);
}

void TestProductionLog::storedRowCarriesTheChainHash() {
    // The hash format is what makes old logs verifiable: it must never change. This value was computed outside the
    // program from the documented encoding (length-prefixed UTF-8 fields).
    ProductionLog log(QStringLiteral("station-1"));
    QVERIFY(log.open(m_spec));
    const auto stored = log.append(attemptAt(QStringLiteral("2024-05-01T12:00:00.000Z"), QStringLiteral("SN0000001")));
    QVERIFY(stored);
    QCOMPARE(stored->hash, QStringLiteral("eea7ca0c23458bb16be2be31af0e520dd9ffc640f342592458ad5e289a0eae50"));
    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(rows->first().hash, stored->hash);
}

void TestProductionLog::textsComeBackAsStored() {
    ProductionLog log(QStringLiteral("Station \u00e9\x1b"));
    QVERIFY(log.open(m_spec));
    Attempt a = attemptAt(QStringLiteral("2024-05-01T12:00:00.000Z"), QStringLiteral("SN0000001"));
    a.message = QStringLiteral("tab\there, line\r\nbreak, 'quote\" ; DROP TABLE production_log; --");
    a.message += QChar(u'\0');
    a.message += QStringLiteral("after zero \u00fc\u20ac ");
    a.message += QChar(0xD800); // a lone surrogate, as broken input may hold
    a.message += QStringLiteral("\U0001F6A2");
    a.firmwareAfter = QStringLiteral("\x01\x7f");
    const auto stored = log.append(a);
    QVERIFY2(stored, qPrintable(log.errorString()));

    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(rows->size(), 1);
    QCOMPARE(rows->first().station, QStringLiteral("Station \u00e9\x1b"));
    QCOMPARE(rows->first().firmwareAfter, QStringLiteral("\x01\x7f"));
    const QString message = rows->first().message;
    QCOMPARE(message, stored->message);
    QVERIFY(message.startsWith(QStringLiteral("tab\there, line\r\nbreak, 'quote\" ; DROP TABLE production_log; --")));
    QVERIFY(message.endsWith(QStringLiteral("\U0001F6A2")));
    QVERIFY(!message.contains(QChar(u'\0')));
    QVERIFY(message.contains(QStringLiteral("after zero \u00fc\u20ac ")));
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
}

void TestProductionLog::verifyNamesTheFirstAlteredRow_data() {
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QList<int>>("rehashA"); // station-a rows given a fitting hash after the edits
    QTest::addColumn<QStringList>("expected");

    const QString a = QStringLiteral(" WHERE station = 'station-a' AND seq ");
    const QString allColumns = QStringLiteral("station, seq, logged_at, port, plan_line, serial, model, hw_rev, "
                                              "prod_date, record_crc, own_mmsi, firmware_before, firmware_after, "
                                              "outcome, message, prev_hash, hash");
    // Moves station-a's rows from seq 3 on one up, through seqs that are free, as the unique key wants.
    const QStringList makeRoomAt3{"UPDATE production_log SET seq = seq + 100" + a + ">= 3",
                                  "UPDATE production_log SET seq = seq - 99" + a + "> 100"};

    QTest::newRow("untouched") << QStringList{} << QList<int>{} << QStringList{};
    QTest::newRow("changed field") << QStringList{"UPDATE production_log SET own_mmsi = '211999999'" + a + "= 3"}
                                   << QList<int>{}
                                   << QStringList{
                                          "station-a/Changed/3: row 3 was changed: its fields do not match its hash"};
    QTest::newRow("changed time")
        << QStringList{"UPDATE production_log SET logged_at = '2024-04-01T10:00:00.000Z'" + a + "= 5"} << QList<int>{}
        << QStringList{"station-a/Changed/5: row 5 was changed: its fields do not match its hash"};
    QTest::newRow("changed hash")
        << QStringList{"UPDATE production_log SET hash = '" + QString(64, u'f') + "'" + a + "= 3"} << QList<int>{}
        << QStringList{"station-a/Changed/3: row 3 was changed: its fields do not match its hash"};
    QTest::newRow("changed and rehashed")
        << QStringList{"UPDATE production_log SET own_mmsi = '211999999'" + a + "= 3"} << QList<int>{3}
        << QStringList{"station-a/Unlinked/4: row 4 does not follow row 3: row 3 "
                       "was changed and rehashed, or rows around it were removed or "
                       "inserted"};
    QTest::newRow("deleted row") << QStringList{"DELETE FROM production_log" + a + "= 3"} << QList<int>{}
                                 << QStringList{
                                        "station-a/Missing/3: row 3 is missing: it was removed from before row 4"};
    QTest::newRow("deleted first row") << QStringList{"DELETE FROM production_log" + a + "= 1"} << QList<int>{}
                                       << QStringList{"station-a/Missing/1: row 1 is missing: it was removed from "
                                                      "before row 2"};
    QTest::newRow("deleted row, later rows renumbered and rehashed")
        << QStringList{"DELETE FROM production_log" + a + "= 3",
                       "UPDATE production_log SET seq = seq + 100" + a + "> 3",
                       "UPDATE production_log SET seq = seq - 101" + a + "> 100"}
        << QList<int>{3, 4}
        << QStringList{"station-a/Unlinked/3: row 3 does not follow row 2: row 2 was changed and rehashed, or rows "
                       "around it were removed or inserted"};
    QTest::newRow("inserted row, chained and rehashed like the rest")
        << (makeRoomAt3 + QStringList{"INSERT INTO production_log (" + allColumns +
                                      ") SELECT station, 3, logged_at, "
                                      "port, plan_line, 'SNX999999', model, hw_rev, prod_date, record_crc, own_mmsi, "
                                      "firmware_before, firmware_after, outcome, message, hash, 'x' "
                                      "FROM production_log" +
                                      a + "= 2"})
        << QList<int>{3, 4, 5, 6}
        << QStringList{"station-a/Inserted/3: row 3 was inserted afterwards: it was stored after row 4"};
    QTest::newRow("inserted row with a made-up hash")
        << (makeRoomAt3 + QStringList{"INSERT INTO production_log (" + allColumns +
                                      ") SELECT station, 3, logged_at, "
                                      "port, plan_line, 'SNX999999', model, hw_rev, prod_date, record_crc, own_mmsi, "
                                      "firmware_before, firmware_after, outcome, message, hash, hash "
                                      "FROM production_log" +
                                      a + "= 2"})
        << QList<int>{}
        << QStringList{"station-a/Inserted/3: row 3 was inserted afterwards: it was stored after row 4"};
    QTest::newRow("row added at the end by hand")
        << QStringList{"INSERT INTO production_log (" + allColumns +
                       ") SELECT station, 6, logged_at, port, plan_line, "
                       "'SNX999999', model, hw_rev, prod_date, record_crc, own_mmsi, firmware_before, firmware_after, "
                       "outcome, message, hash, hash FROM production_log" +
                       a + "= 5"}
        << QList<int>{} << QStringList{"station-a/Changed/6: row 6 was changed: its fields do not match its hash"};
    QTest::newRow("row moved to the other station")
        << QStringList{"UPDATE production_log SET station = 'station-b', seq = 4" + a + "= 3"} << QList<int>{}
        << QStringList{"station-a/Missing/3: row 3 is missing: it was removed from before row 4",
                       "station-b/Changed/4: row 4 was changed: its fields do not match its hash"};
    QTest::newRow("first row's link changed and rehashed")
        << QStringList{"UPDATE production_log SET prev_hash = '" + QString(64, u'1') + "'" + a + "= 1"} << QList<int>{1}
        << QStringList{"station-a/Unlinked/1: row 1 does not start the chain: its previous hash is not the starting "
                       "value"};
}

void TestProductionLog::verifyNamesTheFirstAlteredRow() {
    QFETCH(QStringList, edits);
    QFETCH(QList<int>, rehashA);
    QFETCH(QStringList, expected);
    fillSampleLog();
    for (const QString &sql : edits) {
        exec(sql);
    }
    rehash(QStringLiteral("station-a"), rehashA);

    ProductionLog log;
    QVERIFY(log.open(m_spec, ProductionLog::Access::ReadOnly));
    const auto report = log.verify();
    QVERIFY2(report, qPrintable(log.errorString()));
    QCOMPARE(describe(report->breaks), expected);
    QCOMPARE(report->stations.size(), 2);
    QCOMPARE(report->stations[0].station, QStringLiteral("station-a"));
    QCOMPARE(report->stations[1].station, QStringLiteral("station-b"));
}

void TestProductionLog::schemaCreatedAndMigratedFromVersionOne() {
    {
        ProductionLog log(QStringLiteral("station-a"));
        QVERIFY2(log.open(m_spec), qPrintable(log.errorString()));
        QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("SN0000001"))));
        QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-01T11:00:00.000Z"), QStringLiteral("SN0000002"))));
    }
    {
        QSqlQuery q(raw());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM production_log_version")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        QVERIFY(!q.next());
    }
    // The log as the first schema left it: no indexes yet.
    exec(QStringLiteral("DROP INDEX production_log_serial"));
    exec(QStringLiteral("DROP INDEX production_log_logged_at"));
    exec(QStringLiteral("UPDATE production_log_version SET version = 1"));
    cleanup();

    {
        ProductionLog reader;
        QVERIFY2(reader.open(m_spec, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
        const auto rows = reader.list();
        QVERIFY(rows);
        QCOMPARE(rows->size(), 2);
    }
    {
        QSqlQuery q(raw());
        QVERIFY(q.exec(QStringLiteral("SELECT version FROM production_log_version")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
    cleanup();

    ProductionLog log(QStringLiteral("station-a"));
    QVERIFY2(log.open(m_spec), qPrintable(log.errorString()));
    QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-01T12:00:00.000Z"), QStringLiteral("SN0000003"))));
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY(report->intact());
    QCOMPARE(report->stations.first().rows, 3);

    QSqlQuery q(raw());
    QVERIFY(q.exec(QStringLiteral("SELECT version FROM production_log_version")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    // The indexes are back: dropping them works once more.
    QVERIFY2(q.exec(QStringLiteral("DROP INDEX production_log_serial")), qPrintable(q.lastError().text()));
    QVERIFY2(q.exec(QStringLiteral("DROP INDEX production_log_logged_at")), qPrintable(q.lastError().text()));
}

void TestProductionLog::newerSchemaRefused() {
    {
        ProductionLog log;
        QVERIFY(log.open(m_spec));
    }
    exec(QStringLiteral("UPDATE production_log_version SET version = 99"));
    cleanup();

    for (const auto access : {ProductionLog::Access::ReadWrite, ProductionLog::Access::ReadOnly}) {
        ProductionLog log;
        QVERIFY(!log.open(m_spec, access));
        QVERIFY(!log.isOpen());
        QCOMPARE(log.errorString(), QStringLiteral("the log has schema version 99, newer than this program knows (2): "
                                                   "use a newer program"));
        QVERIFY(!log.append(attemptAt({}, QStringLiteral("SN0000001"))));
        QCOMPARE(log.errorString(), QStringLiteral("the production log is not open"));
    }
    QSqlQuery q(raw());
    QVERIFY(q.exec(QStringLiteral("SELECT version FROM production_log_version")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 99);
}

void TestProductionLog::unusableFile_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("missing folder") << "missing folder" << false << "cannot open the production log ";
    QTest::newRow("read-only file") << "read-only file" << false << "cannot ";
    QTest::newRow("read-only folder, new file") << "read-only folder" << false << "cannot open the production log ";
    QTest::newRow("a folder, not a file") << "folder" << false << "cannot ";
    QTest::newRow("not a database") << "not a database" << false << "cannot ";
    QTest::newRow("reading a missing log") << "missing file" << true << "there is no production log at ";
    QTest::newRow("reading an empty database") << "empty database" << true << "the database holds no production log";
}

void TestProductionLog::unusableFile() {
    if (postgres()) {
        QSKIP("files are SQLite's");
    }
    QFETCH(QString, setup);
    QFETCH(bool, readOnly);
    QFETCH(QString, errorStart);

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("log.sqlite"));
    if (setup == QStringLiteral("missing folder")) {
        path = dir.filePath(QStringLiteral("no-such-folder/log.sqlite"));
    } else if (setup == QStringLiteral("read-only file")) {
        {
            ProductionLog log;
            QVERIFY(log.open(path));
            QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000001"))));
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    } else if (setup == QStringLiteral("read-only folder")) {
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    } else if (setup == QStringLiteral("folder")) {
        path = dir.path();
    } else if (setup == QStringLiteral("not a database")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    } else if (setup == QStringLiteral("empty database")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    bool opened = false;
    QString error;
    {
        const FileModesApply modes;
        ProductionLog log;
        opened = log.open(path, readOnly ? ProductionLog::Access::ReadOnly : ProductionLog::Access::ReadWrite);
        error = log.errorString();
    }
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!opened);
    QVERIFY2(error.startsWith(errorStart), qPrintable(error));

    if (setup == QStringLiteral("read-only file")) {
        // Someone who may only read the log can still list and verify it.
        const FileModesApply modes;
        ProductionLog reader;
        QVERIFY2(reader.open(path, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
        const auto report = reader.verify();
        QVERIFY2(report, qPrintable(reader.errorString()));
        QVERIFY(report->intact());
        QCOMPARE(report->stations.first().rows, 1);
    }
}

void TestProductionLog::unusableServer_data() {
    QTest::addColumn<QString>("address"); // {socket} and {db} are filled in
    QTest::addColumn<QString>("error");

    QTest::newRow("no such database") << "postgresql://orvane@localhost/no_such_db?host={socket}"
                                      << "cannot open the production log postgresql://orvane@localhost/no_such_db?"
                                         "host={socket}: ";
    QTest::newRow("no server at that socket") << "postgresql://orvane@localhost/{db}?host={socket}/nothing"
                                              << "cannot open the production log postgresql://orvane@localhost/{db}?"
                                                 "host={socket}/nothing: ";
    QTest::newRow("password in the address") << "postgresql://orvane:secret@localhost/{db}?host={socket}"
                                             << "the database address must not hold a password: put it in ~/.pgpass "
                                                "or PGPASSWORD";
    QTest::newRow("no database named") << "postgresql://orvane@localhost/?host={socket}"
                                       << "the database address names no database: postgresql://orvane@localhost/?"
                                          "host={socket}";
    QTest::newRow("unknown parameter") << "postgresql://orvane@localhost/{db}?sslmode=disable"
                                       << "unknown parameter in the database address: sslmode";
    QTest::newRow("other kind of database") << "mysql://orvane@localhost/{db}"
                                            << "not a database address: mysql://orvane@localhost/{db}: expected a file "
                                               "path or postgresql://user@host/dbname";
}

void TestProductionLog::unusableServer() {
    if (!postgres()) {
        QSKIP("addresses are PostgreSQL's");
    }
    QFETCH(QString, address);
    QFETCH(QString, error);
    for (QString *text : {&address, &error}) {
        text->replace(QStringLiteral("{socket}"), m_postgres.socketFolder())
            .replace(QStringLiteral("{db}"), LocalPostgres::database());
    }
    ProductionLog log;
    QVERIFY(!log.open(address));
    QVERIFY(!log.isOpen());
    QVERIFY2(log.errorString().startsWith(error), qPrintable(log.errorString()));
    QVERIFY(error.endsWith(QStringLiteral(": ")) ? log.errorString().size() > error.size()
                                                 : log.errorString() == error);
}

void TestProductionLog::lockedLogFailsTheAppendAndKeepsTheChain() {
    ProductionLog log(QStringLiteral("station-a"));
    log.setLockTimeout(std::chrono::milliseconds(300));
    QVERIFY(log.open(m_spec));
    QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000001"))));

    // Another writer holds the log for longer than this appender waits.
    if (postgres()) {
        exec(QStringLiteral("BEGIN"));
        exec(QStringLiteral("LOCK TABLE production_log IN EXCLUSIVE MODE"));
    } else {
        exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    QVERIFY(!log.append(attemptAt({}, QStringLiteral("SN0000002"))));
    QVERIFY2(log.errorString().startsWith(QStringLiteral("cannot write to the production log: ")),
             qPrintable(log.errorString()));
    exec(QStringLiteral("ROLLBACK"));

    const auto next = log.append(attemptAt({}, QStringLiteral("SN0000003")));
    QVERIFY2(next, qPrintable(log.errorString()));
    QCOMPARE(next->seq, 2);
    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(seqs(*rows), (QList<qint64>{1, 2}));
    QCOMPARE(rows->at(1).serial, QStringLiteral("SN0000003"));
    QVERIFY(log.verify()->intact());
}

void TestProductionLog::twoConnectionsAlternatingKeepOneChain() {
    ProductionLog first(QStringLiteral("station-a"));
    ProductionLog second(QStringLiteral("station-a"));
    QVERIFY(first.open(m_spec));
    QVERIFY(second.open(m_spec));
    for (int i = 0; i < 6; ++i) {
        ProductionLog &log = i % 2 == 0 ? first : second;
        const auto stored = log.append(attemptAt({}, QStringLiteral("SN%1").arg(i, 7, 10, QChar(u'0'))));
        QVERIFY2(stored, qPrintable(log.errorString()));
        QCOMPARE(stored->seq, i + 1);
    }
    const auto report = first.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    QCOMPARE(report->stations.size(), 1);
    QCOMPARE(report->stations.first().rows, 6);
}

void TestProductionLog::concurrentAppendersKeepOneChain() {
    constexpr int kThreads = 3;
    constexpr int kAppends = 20;
    {
        ProductionLog creator;
        QVERIFY(creator.open(m_spec));
    }
    QStringList errors[kThreads];
    std::unique_ptr<QThread> threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads[t].reset(QThread::create([this, t, &errors] {
            ProductionLog log(QStringLiteral("station-a"));
            if (!log.open(m_spec)) {
                errors[t].append(log.errorString());
                return;
            }
            for (int i = 0; i < kAppends; ++i) {
                if (!log.append(attemptAt({}, QStringLiteral("SN%1%2").arg(t).arg(i, 6, 10, QChar(u'0'))))) {
                    errors[t].append(log.errorString());
                }
            }
        }));
        threads[t]->start();
    }
    for (auto &thread : threads) {
        QVERIFY(thread->wait(120000));
    }
    for (const QStringList &e : errors) {
        QVERIFY2(e.isEmpty(), qPrintable(e.join(u'\n')));
    }
    ProductionLog log;
    QVERIFY(log.open(m_spec));
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    QCOMPARE(report->stations.first().rows, kThreads * kAppends);
    const auto rows = log.list();
    QCOMPARE(rows->last().seq, kThreads * kAppends);
}

void TestProductionLog::doneSerialsAcrossStations() {
    ProductionLog lineA(QStringLiteral("station-a"));
    ProductionLog lineB(QStringLiteral("station-b"));
    QVERIFY(lineA.open(m_spec));
    QVERIFY(lineB.open(m_spec));
    const QString t = QStringLiteral("2024-05-01T10:00:00.000Z");
    QVERIFY(lineA.append(attemptAt(t, "SN0000001", AttemptOutcome::NoAnswer, "211000001")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000001", AttemptOutcome::Done, "211000011")));
    QVERIFY(lineA.append(attemptAt(t, "SN0000002", AttemptOutcome::Done, "211000002")));
    QVERIFY(lineA.append(attemptAt(t, "SN0000002", AttemptOutcome::Done, "211000022")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000002", AttemptOutcome::Mismatch, "211000222")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000003", AttemptOutcome::BeaconError, "211000003")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000004", AttemptOutcome::Aborted, "211000004")));

    const auto done = lineA.doneSerials();
    QVERIFY2(done, qPrintable(lineA.errorString()));
    const QHash<QString, QString> expected{{"SN0000001", "211000011"}, {"SN0000002", "211000022"}};
    QCOMPARE(*done, expected);
}

void TestProductionLog::logCommand_data() {
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("csv");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString csvHeader = QStringLiteral(
        "\"station\",\"seq\",\"time\",\"port\",\"plan_line\",\"serial\",\"model\",\"hw_rev\",\"date\",\"record_crc\","
        "\"own_mmsi\",\"firmware_before\",\"firmware_after\",\"outcome\",\"message\",\"prev_hash\",\"hash\"\r\n");
    const QString csvRow1 = QStringLiteral(
        "\"line-1\",\"1\",\"2024-05-01T08:00:00.000Z\",\"/dev/ttyUSB0\",\"2\",\"SN0000001\",\"M100\",\"3\","
        "\"010524\",\"1A2B3C4D\",\"211000001\",\"1.0.0\",\"2.1.7\",\"done\",\"Programming successful.\","
        "\"0000000000000000000000000000000000000000000000000000000000000000\","
        "\"{H1}\"\r\n");
    const QString csvRow2 = QStringLiteral(
        "\"line-1\",\"2\",\"2024-05-02T09:30:00.000Z\",\"/dev/ttyUSB1\",\"3\",\"'=HYPERLINK(\"\"x\"\")\",\"'@SUM\","
        "\"0\",\"020524\",\"\",\"211000002\",\"1.0.0\",\"1.0.0\",\"beacon error\","
        "\"Error, \"\"Next\"\" missing\\r\\n\",\"{H1}\",\"{H2}\"\r\n");
    const QString csvRow3 = QStringLiteral(
        "\"line-2\",\"1\",\"2024-05-03T10:00:00.000Z\",\"COM3\",\"4\",\"SN0000003\",\"M100\",\"3\",\"030524\","
        "\"\",\"211000003\",\"\",\"\",\"no answer\",\"'-\\x1B[31m no answer\","
        "\"0000000000000000000000000000000000000000000000000000000000000000\",\"{H3}\"\r\n");

    QTest::newRow("table")
        << QString() << QString() << false << false << 0
        << QStringLiteral("station  seq  time (UTC)                port          line  serial           model  "
                          "hw  date    crc       own mmsi   fw before  fw after  outcome       message\n"
                          "line-1   1    2024-05-01T08:00:00.000Z  /dev/ttyUSB0  2     SN0000001        M100   "
                          "3   010524  1A2B3C4D  211000001  1.0.0      2.1.7     done          Programming "
                          "successful.\n"
                          "line-1   2    2024-05-02T09:30:00.000Z  /dev/ttyUSB1  3     =HYPERLINK(\"x\")  @SUM   "
                          "0   020524            211000002  1.0.0      1.0.0     beacon error  Error, \"Next\" "
                          "missing\\r\\n\n"
                          "line-2   1    2024-05-03T10:00:00.000Z  COM3          4     SN0000003        M100   "
                          "3   030524            211000003                       no answer     -\\x1B[31m no "
                          "answer\n")
        << QString();
    QTest::newRow("csv") << QString() << QString() << true << false << 0 << csvHeader + csvRow1 + csvRow2 + csvRow3
                         << QString();
    QTest::newRow("csv since a day") << "2024-05-02" << QString() << true << false << 0 << csvHeader + csvRow2 + csvRow3
                                     << QString();
    QTest::newRow("csv of one serial") << QString() << "SN0000003" << true << false << 0 << csvHeader + csvRow3
                                       << QString();
    QTest::newRow("csv with nothing to show")
        << "2030-01-01" << QString() << true << false << 0 << csvHeader << QString();
    QTest::newRow("table with nothing to show")
        << QString() << "SN9999999" << false << false << 0 << QStringLiteral("No rows.\n") << QString();
    QTest::newRow("bad date") << "2024-13-01" << QString() << false << false << 2 << QString()
                              << QStringLiteral("Not a date (YYYY-MM-DD): 2024-13-01\n");
    QTest::newRow("date in another form") << "01.05.2024" << QString() << false << false << 2 << QString()
                                          << QStringLiteral("Not a date (YYYY-MM-DD): 01.05.2024\n");
    QTest::newRow("date with a control character")
        << "2024-05-01\x1b[2J" << QString() << false << false << 2 << QString()
        << QStringLiteral("Not a date (YYYY-MM-DD): 2024-05-01\\x1B[2J\n");
    QTest::newRow("verify with a filter") << QString() << "SN0000001" << false << true << 2 << QString()
                                          << QStringLiteral("--verify checks the whole log and takes no --since, "
                                                            "--serial or --csv.\n");
    QTest::newRow("verify as csv") << QString() << QString() << true << true << 2 << QString()
                                   << QStringLiteral("--verify checks the whole log and takes no --since, --serial or "
                                                     "--csv.\n");
    QTest::newRow("verify") << QString() << QString() << false << true << 0
                            << QStringLiteral("line-1: 2 rows, last hash {H2}\n"
                                              "line-2: 1 row, last hash {H3}\n"
                                              "The log is intact: 3 rows from 2 stations.\n")
                            << QString();
}

namespace {

// Three attempts whose texts test the printing: formula-like cells, quotes, commas, line breaks, an escape sequence.
QStringList fillPrintingLog(const QString &address) {
    ProductionLog line1(QStringLiteral("line-1"));
    ProductionLog line2(QStringLiteral("line-2"));
    if (!line1.open(address) || !line2.open(address)) {
        return {};
    }
    Attempt a = attemptAt(QStringLiteral("2024-05-01T08:00:00.000Z"), QStringLiteral("SN0000001"));
    Attempt b;
    b.time = QDateTime::fromString(QStringLiteral("2024-05-02T09:30:00.000Z"), Qt::ISODateWithMs);
    b.port = QStringLiteral("/dev/ttyUSB1");
    b.planLine = 3;
    b.serial = QStringLiteral("=HYPERLINK(\"x\")");
    b.model = QStringLiteral("@SUM");
    b.hwRevision = 0;
    b.date = QStringLiteral("020524");
    b.ownMmsi = QStringLiteral("211000002");
    b.firmwareBefore = QStringLiteral("1.0.0");
    b.firmwareAfter = QStringLiteral("1.0.0");
    b.outcome = AttemptOutcome::BeaconError;
    b.message = QStringLiteral("Error, \"Next\" missing\r\n");
    Attempt c;
    c.time = QDateTime::fromString(QStringLiteral("2024-05-03T10:00:00.000Z"), Qt::ISODateWithMs);
    c.port = QStringLiteral("COM3");
    c.planLine = 4;
    c.serial = QStringLiteral("SN0000003");
    c.model = QStringLiteral("M100");
    c.hwRevision = 3;
    c.date = QStringLiteral("030524");
    c.ownMmsi = QStringLiteral("211000003");
    c.outcome = AttemptOutcome::NoAnswer;
    c.message = QStringLiteral("-\x1b[31m no answer");
    const auto ra = line1.append(a);
    const auto rb = line1.append(b);
    const auto rc = line2.append(c);
    if (!ra || !rb || !rc) {
        qWarning() << line1.errorString() << line2.errorString();
        return {};
    }
    return {ra->hash, rb->hash, rc->hash};
}

} // namespace

void TestProductionLog::logCommand() {
    QFETCH(QString, since);
    QFETCH(QString, serial);
    QFETCH(bool, csv);
    QFETCH(bool, verify);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const QStringList hashes = fillPrintingLog(m_spec);
    QCOMPARE(hashes.size(), 3);
    // Computed outside the program from the fields above.
    QCOMPARE(hashes, (QStringList{"69545075b64f7ab63dcdb91ac1fbdf3fa4575981722ccfc18923278fbd306170",
                                  "d63ac2b93672a4342a6109c9498aa857b09f6e4530770c4e508d8f3d6a6ada4d",
                                  "283664ffbd3ce394ce91092c1cb9aa945cf23275d6390085e7f5fec50d7285c6"}));
    for (QString *text : {&out, &err}) {
        text->replace(QStringLiteral("{H1}"), hashes[0])
            .replace(QStringLiteral("{H2}"), hashes[1])
            .replace(QStringLiteral("{H3}"), hashes[2]);
    }

    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    const int result = runLogCommand({m_spec, since, serial, csv, verify}, outStream, errStream);
    outStream.flush();
    errStream.flush();
    QCOMPARE(outText, out);
    QCOMPARE(errText, err);
    QCOMPARE(result, code);
}

void TestProductionLog::logCommandVerifyNamesTheAlteredRow() {
    const QStringList hashes = fillPrintingLog(m_spec);
    QCOMPARE(hashes.size(), 3);
    exec(QStringLiteral("UPDATE production_log SET own_mmsi = '211999999' WHERE station = 'line-1' AND seq = 1"));
    QString id;
    {
        QSqlQuery q(raw());
        QVERIFY(q.exec(QStringLiteral("SELECT id FROM production_log WHERE station = 'line-1' AND seq = 1")));
        QVERIFY(q.next());
        id = q.value(0).toString();
    }
    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    const int result = runLogCommand({m_spec, {}, {}, false, true}, outStream, errStream);
    outStream.flush();
    QCOMPARE(outText, QStringLiteral("line-1: 2 rows, last hash %1\n"
                                     "line-2: 1 row, last hash %2\n"
                                     "line-1: row 1 was changed: its fields do not match its hash (id %3)\n"
                                     "The log was altered (broken chains: 1 of 2).\n")
                          .arg(hashes[1], hashes[2], id));
    QCOMPARE(errText, QString());
    QCOMPARE(result, 1);
}

void TestProductionLog::logCommandWithoutLog() {
    const QString missing = postgres() ? m_postgres.address(QStringLiteral("no_such_db"))
                                       : m_dir.filePath(QStringLiteral("no-such-log.sqlite"));
    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    const int result = runLogCommand({missing, {}, {}, false, false}, outStream, errStream);
    errStream.flush();
    QCOMPARE(result, 3);
    QCOMPARE(outText, QString());
    const QString expected = postgres() ? QStringLiteral("cannot open the production log %1: ").arg(missing)
                                        : QStringLiteral("there is no production log at %1\n").arg(missing);
    QVERIFY2(errText.startsWith(expected), qPrintable(errText));
    // Reading never creates a log.
    QVERIFY(!QFile::exists(missing));
}

void TestProductionLog::defaultLocationCanBeOpened() {
    if (postgres()) {
        QSKIP("the default log is an SQLite file");
    }
    QStandardPaths::setTestModeEnabled(true);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir(folder).removeRecursively();

    const QString path = ProductionLog::defaultLocation();
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    QVERIFY(QFileInfo(path).fileName().endsWith(QStringLiteral(".sqlite")));
    {
        ProductionLog log;
        QVERIFY2(log.open(path), qPrintable(log.errorString()));
        QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000001"))));
        // The station is this machine unless the caller names it.
        QCOMPARE(log.list()->first().station, QSysInfo::machineHostName());
    }
    QVERIFY(QDir(folder).removeRecursively());
    QStandardPaths::setTestModeEnabled(false);
}

QTEST_GUILESS_MAIN(TestProductionLog)
#include "tst_production_log.moc"
