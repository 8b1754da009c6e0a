// The production log against both databases it runs on: every test runs once with an SQLite file and once with a
// throw-away PostgreSQL server that the test starts (skipped when the server is not installed).

#include "cli/log_command.h"
#include "station/production_journal.h"
#include "station/production_log.h"
#include "support/local_postgres.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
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

// Each station of the tests signs with a key of its own, made once per name for the whole run.
std::shared_ptr<const StationKey> keyOf(const QString &station) {
    static QMutex lock;
    static QHash<QString, std::shared_ptr<const StationKey>> keys;
    const QMutexLocker locked(&lock);
    auto &key = keys[station];
    if (!key)
        key = StationKey::generate();
    return key;
}

std::shared_ptr<const StationKey> hostKey() {
    return keyOf(QSysInfo::machineHostName());
}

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

// An own MMSI of nine digits made from the serial, so that the rows of different serials never share one.
QString mmsiOf(const QString &serial) {
    quint32 hash = 2166136261u;
    for (const QChar c : serial)
        hash = (hash ^ c.unicode()) * 16777619u;
    return QString::number(100000000 + hash % 900000000);
}

// An attempt with every field filled; the own MMSI is made from the serial unless given.
Attempt attemptAt(const QString &isoTime, const QString &serial, AttemptOutcome outcome = AttemptOutcome::Done,
                  const QString &ownMmsi = {}) {
    Attempt a;
    a.time = QDateTime::fromString(isoTime, Qt::ISODateWithMs);
    a.port = QStringLiteral("/dev/ttyUSB0");
    a.planLine = 2;
    a.serial = serial;
    a.model = QStringLiteral("M100");
    a.hwRevision = 3;
    a.date = QStringLiteral("010524");
    a.recordCrc = QStringLiteral("1A2B3C4D");
    a.ownMmsi = ownMmsi.isEmpty() ? mmsiOf(serial) : ownMmsi;
    a.firmwareBefore = QStringLiteral("1.0.0");
    a.firmwareAfter = QStringLiteral("2.1.7");
    a.outcome = outcome;
    a.message = QStringLiteral("Programming successful.");
    a.toolVersion = QStringLiteral("2.1.0");
    a.operatorName = QStringLiteral("tester");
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
    case ChainBreakKind::Forged:
        return QStringLiteral("Forged");
    case ChainBreakKind::Truncated:
        return QStringLiteral("Truncated");
    case ChainBreakKind::Rewritten:
        return QStringLiteral("Rewritten");
    case ChainBreakKind::KeyChanged:
        return QStringLiteral("KeyChanged");
    case ChainBreakKind::Unpinned:
        return QStringLiteral("Unpinned");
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

// How an attempt on a claimed row ended: the serial and own MMSI come from the claim.
Attempt ending(AttemptOutcome outcome, const QString &isoTime = {}) {
    Attempt a = attemptAt(isoTime, {}, outcome);
    a.serial.clear();
    a.ownMmsi.clear();
    return a;
}

// "station/Kind/seq" of each break, for tables of cases.
QStringList kinds(const QList<ChainBreak> &breaks) {
    QStringList lines;
    for (const ChainBreak &b : breaks) {
        lines.append(QStringLiteral("%1/%2/%3").arg(b.station, kindName(b.kind)).arg(b.seq));
    }
    return lines;
}

QString statusName(ClaimResult::Status status) {
    switch (status) {
    case ClaimResult::Status::Claimed:
        return QStringLiteral("Claimed");
    case ClaimResult::Status::Taken:
        return QStringLiteral("Taken");
    case ClaimResult::Status::Done:
        return QStringLiteral("Done");
    case ClaimResult::Status::Held:
        return QStringLiteral("Held");
    case ClaimResult::Status::Failed:
        return QStringLiteral("Failed");
    }
    return {};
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
    void migratedFromTheLogBeforeSignatures();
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
    void logCommandReport_data();
    void logCommandReport();
    void logCommandVerifyNamesTheAlteredRow();
    void logCommandWithoutLog();
    void defaultLocationCanBeOpened();
    void readOnlyWalLogInAReadOnlyFolder();

    void claimThenEnd();
    void claimRefused_data();
    void claimRefused();
    void aBeaconWrittenIntoKeepsItsRow_data();
    void aBeaconWrittenIntoKeepsItsRow();
    void stationsClaimingOverlappingRowsGetEachOnce();
    void endAndClaimInOneTransaction();
    void endAndClaimWritesNothingWhenAPartFails();
    void rowsNamingAnIdentity();
    void reopenAfterTheServerRestarted();
    void databaseRefuses_data();
    void databaseRefuses();
    void stationWithAnotherKeyRefused();
    void verifyAgainstCheckpoints_data();
    void verifyAgainstCheckpoints();
    void logCommandCheckpoints();
    void logCommandJson();
    void logCommandTracesOneUnit();
    void rowsOfTheSecondFormAfterTheUpgrade();
    void appendOnlyRolesSuffice();
    void stationLoginsWriteOnlyTheirOwn();

    void journalKeepsAndReplaysOutcomes();
    void journalTornLastRecord();
    void journalDamagedRecordStopsReplay();

private:
    bool postgres() const;
    // A raw connection to the test's database, for edits behind the log's back.
    QSqlDatabase raw();
    void exec(const QString &sql);
    void rehash(const QStringList &rows);
    // What a forger with write access to the database would do: rewrite a station's rows from `fromSeq` on with
    // fitting hashes and links, signed with `key` (unsigned rows stay as they were when there is none).
    void forge(const QString &station, qint64 fromSeq, const std::shared_ptr<const StationKey> &key);
    void fillSampleLog();
    Claim claimed(ProductionLog &log, const QString &serial, const QString &ownMmsi);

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

// What a forger with this program's source would do: give rows ("station/seq") the hash their present fields ask for.
// Without the station's key the signatures stay as they were.
void TestProductionLog::rehash(const QStringList &rows) {
    if (rows.isEmpty()) {
        return;
    }
    ProductionLog reader;
    QVERIFY2(reader.open(m_spec, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
    const auto stored = reader.list();
    QVERIFY(stored);
    for (const LogEntry &row : *stored) {
        if (!rows.contains(QStringLiteral("%1/%2").arg(row.station).arg(row.seq))) {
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
    ProductionLog lineA(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog lineB(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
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

    ProductionLog reader(QStringLiteral("auditor"), keyOf(QStringLiteral("auditor")));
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
    ProductionLog lineA(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog lineB(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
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
    QTest::newRow("since a time of a day: its rows from then on")
        << "2024-05-03T10:01" << QString() << QStringList{"station-a/4", "station-a/5"};
    QTest::newRow("since a time before a day's rows")
        << "2024-05-03T09:59" << QString() << QStringList{"station-a/3", "station-a/4", "station-a/5", "station-b/3"};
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
    const auto rows = log.list({QDate::fromString(since.left(10), Qt::ISODate), serial,
                                QTime::fromString(since.mid(11), QStringLiteral("HH:mm"))});
    QVERIFY2(rows, qPrintable(log.errorString()));
    QStringList got;
    for (const LogEntry &row : *rows) {
        got.append(QStringLiteral("%1/%2").arg(row.station).arg(row.seq));
    }
    QCOMPARE(got, expected);
}

void TestProductionLog::storedRowCarriesTheChainHash() {
    // The hash formats are what make old logs verifiable: they must never change. These values were computed outside
    // the program from the documented encodings (length-prefixed UTF-8 fields).
    LogEntry legacy;
    legacy.rowFormat = 1;
    legacy.station = QStringLiteral("station-1");
    legacy.seq = 1;
    legacy.time = QStringLiteral("2024-05-01T12:00:00.000Z");
    legacy.port = QStringLiteral("/dev/ttyUSB0");
    legacy.planLine = 2;
    legacy.serial = QStringLiteral("SN0000001");
    legacy.model = QStringLiteral("M100");
    legacy.hwRevision = 3;
    legacy.date = QStringLiteral("010524");
    legacy.recordCrc = QStringLiteral("1A2B3C4D");
    legacy.ownMmsi = QStringLiteral("211000001");
    legacy.firmwareBefore = QStringLiteral("1.0.0");
    legacy.firmwareAfter = QStringLiteral("2.1.7");
    legacy.outcome = QStringLiteral("done");
    legacy.message = QStringLiteral("Programming successful.");
    legacy.prevHash = kGenesis;
    // Fields that rows of the first form do not have leave their hash alone.
    legacy.ships = QStringLiteral("x");
    legacy.operatorName = QStringLiteral("y");
    QCOMPARE(ProductionLog::entryHash(legacy),
             QStringLiteral("eea7ca0c23458bb16be2be31af0e520dd9ffc640f342592458ad5e289a0eae50"));

    ProductionLog log(QStringLiteral("station-1"), keyOf(QStringLiteral("station-1")));
    QVERIFY(log.open(m_spec));
    Attempt attempt = attemptAt(QStringLiteral("2024-05-01T12:00:00.000Z"), QStringLiteral("SN0000001"),
                                AttemptOutcome::Done, QStringLiteral("211000001"));
    attempt.ships = QStringLiteral("244123456,,,,,,,");
    attempt.firmwareSha256 = QStringLiteral("ab").repeated(32);
    attempt.planSha256 = QStringLiteral("cd").repeated(32);
    attempt.ownMmsiBefore = QStringLiteral("211999999");
    attempt.serialBefore = QStringLiteral("SN9999999");
    attempt.firmwareFile = QStringLiteral("C:\\firmware\\orvane 2.1.7.bin");
    attempt.imageSha256 = QStringLiteral("ab").repeated(32);
    attempt.bootloaderBefore = QStringLiteral("BL 1.2");
    attempt.bootloaderAfter = QStringLiteral("BL 1.3");
    attempt.hwRevBefore = QStringLiteral("2");
    attempt.hwRevAfter = QStringLiteral("3");
    attempt.shipsBefore = QStringLiteral(",,,,,,,");
    attempt.ownMmsiAfter = QStringLiteral("211000001");
    attempt.shipsAfter = QStringLiteral("244123456,,,,,,,");
    const auto stored = log.append(attempt);
    QVERIFY2(stored, qPrintable(log.errorString()));
    QCOMPARE(stored->rowFormat, 3);
    QCOMPARE(stored->hash, QStringLiteral("ba622cb0122829a3f4ffeb8cd7b1df52f9d59d3c4368e8f58dbc847e18a820d2"));
    // The same row in the second form, without what only the third holds, keeps the hash that form always gave.
    LogEntry second = *stored;
    second.rowFormat = 2;
    for (QString *field :
         {&second.firmwareFile, &second.imageSha256, &second.bootloaderBefore, &second.bootloaderAfter,
          &second.hwRevBefore, &second.hwRevAfter, &second.shipsBefore, &second.ownMmsiAfter, &second.shipsAfter})
        field->clear();
    QCOMPARE(ProductionLog::entryHash(second),
             QStringLiteral("d227ca861da777d1001e5527eacc9a56166bb7a3da7ca0db66455eb294a16fba"));
    // The signature is the station's over the hash.
    QVERIFY(StationKey::verify(rowSignatureMessage(stored->hash), QByteArray::fromHex(stored->signature.toLatin1()),
                               keyOf(QStringLiteral("station-1"))->publicKey()));
    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(rows->first().hash, stored->hash);
    QCOMPARE(rows->first().signature, stored->signature);
    QCOMPARE(rows->first().ships, attempt.ships);
    QCOMPARE(rows->first().firmwareSha256, attempt.firmwareSha256);
    QCOMPARE(rows->first().planSha256, attempt.planSha256);
    QCOMPARE(rows->first().ownMmsiBefore, attempt.ownMmsiBefore);
    QCOMPARE(rows->first().serialBefore, attempt.serialBefore);
    QCOMPARE(rows->first().toolVersion, QStringLiteral("2.1.0"));
    QCOMPARE(rows->first().operatorName, QStringLiteral("tester"));

    // Left empty, the tool's version and the operator are this program's and the user's.
    const auto own = log.append(Attempt{});
    QVERIFY(own);
    QCOMPARE(own->toolVersion, QStringLiteral(ORVANE_VERSION));
    QVERIFY(!own->operatorName.isEmpty());
}

void TestProductionLog::textsComeBackAsStored() {
    ProductionLog log(QStringLiteral("Station \u00e9\x1b"), keyOf(QStringLiteral("Station \u00e9\x1b")));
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
    QTest::addColumn<QStringList>("rehashed"); // "station/seq": rows given a fitting hash after the edits
    QTest::addColumn<QStringList>("expected");

    const QString a = QStringLiteral(" WHERE station = 'station-a' AND seq ");
    const QString later = QStringLiteral("row_format, kind, claim_seq, ships, firmware_sha256, tool_version, "
                                         "operator_name, plan_sha256, own_mmsi_before, serial_before, signature");
    const QString allColumns = QStringLiteral("station, seq, logged_at, port, plan_line, serial, model, hw_rev, "
                                              "prod_date, record_crc, own_mmsi, firmware_before, firmware_after, "
                                              "outcome, message, prev_hash, hash, ") +
                               later;
    // A copy of row 2 for another serial and own MMSI; {seq}, {prev} and {hash} are filled in.
    const QString copyOfRow2 = "INSERT INTO production_log (" + allColumns +
                               ") SELECT station, {seq}, logged_at, port, plan_line, 'SNX999999', model, hw_rev, "
                               "prod_date, record_crc, '211999999', firmware_before, firmware_after, outcome, message, "
                               "{prev}, {hash}, " +
                               later + " FROM production_log" + a + "= ";
    // Moves station-a's rows from seq 3 on one up, through seqs that are free, as the unique key wants.
    const QStringList makeRoomAt3{"UPDATE production_log SET seq = seq + 100" + a + ">= 3",
                                  "UPDATE production_log SET seq = seq - 99" + a + "> 100"};
    const auto forged = [](const QString &station, int seq) {
        return QStringLiteral("%1/Forged/%2: row %2 does not carry the station's signature: it was forged, or changed "
                              "and rehashed")
            .arg(station)
            .arg(seq);
    };

    QTest::newRow("untouched") << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("changed field") << QStringList{"UPDATE production_log SET own_mmsi = '211999999'" + a + "= 3"}
                                   << QStringList{}
                                   << QStringList{
                                          "station-a/Changed/3: row 3 was changed: its fields do not match its hash"};
    QTest::newRow("changed time")
        << QStringList{"UPDATE production_log SET logged_at = '2024-04-01T10:00:00.000Z'" + a + "= 5"} << QStringList{}
        << QStringList{"station-a/Changed/5: row 5 was changed: its fields do not match its hash"};
    QTest::newRow("changed operator, a field of signed rows only")
        << QStringList{"UPDATE production_log SET operator_name = 'someone'" + a + "= 2"} << QStringList{}
        << QStringList{"station-a/Changed/2: row 2 was changed: its fields do not match its hash"};
    QTest::newRow("changed hash")
        << QStringList{"UPDATE production_log SET hash = '" + QString(64, u'f') + "'" + a + "= 3"} << QStringList{}
        << QStringList{"station-a/Changed/3: row 3 was changed: its fields do not match its hash"};
    QTest::newRow("changed and rehashed") << QStringList{"UPDATE production_log SET own_mmsi = '211999999'" + a + "= 3"}
                                          << QStringList{"station-a/3"} << QStringList{forged("station-a", 3)};
    QTest::newRow("signature of another row")
        << QStringList{"UPDATE production_log SET signature = (SELECT signature FROM production_log" + a + "= 2)" + a +
                       "= 3"}
        << QStringList{} << QStringList{forged("station-a", 3)};
    QTest::newRow("station's key replaced")
        << QStringList{"UPDATE production_stations SET public_key = (SELECT public_key FROM production_stations "
                       "WHERE station = 'station-b') WHERE station = 'station-a'"}
        << QStringList{} << QStringList{forged("station-a", 1)};
    QTest::newRow("station's key removed")
        << QStringList{"DELETE FROM production_stations WHERE station = 'station-b'"} << QStringList{}
        << QStringList{"station-b/Forged/1: row 1 is signed, but the log holds no public key of its station"};
    QTest::newRow("deleted row") << QStringList{"DELETE FROM production_log" + a + "= 3"} << QStringList{}
                                 << QStringList{
                                        "station-a/Missing/3: row 3 is missing: it was removed from before row 4"};
    QTest::newRow("deleted first row") << QStringList{"DELETE FROM production_log" + a + "= 1"} << QStringList{}
                                       << QStringList{"station-a/Missing/1: row 1 is missing: it was removed from "
                                                      "before row 2"};
    QTest::newRow("deleted row, later rows renumbered and rehashed")
        << QStringList{"DELETE FROM production_log" + a + "= 3",
                       "UPDATE production_log SET seq = seq + 100" + a + "> 3",
                       "UPDATE production_log SET seq = seq - 101" + a + "> 100"}
        << QStringList{"station-a/3", "station-a/4"} << QStringList{forged("station-a", 3)};
    QTest::newRow("inserted row, chained and rehashed like the rest")
        << (makeRoomAt3 +
            QStringList{QString(copyOfRow2).replace("{seq}", "3").replace("{prev}", "hash").replace("{hash}", "'x'") +
                        "2"})
        << QStringList{"station-a/3", "station-a/4", "station-a/5", "station-a/6"}
        << QStringList{"station-a/Inserted/3: row 3 was inserted afterwards: it was stored after row 4"};
    QTest::newRow("inserted row with a made-up hash")
        << (makeRoomAt3 +
            QStringList{QString(copyOfRow2).replace("{seq}", "3").replace("{prev}", "hash").replace("{hash}", "hash") +
                        "2"})
        << QStringList{}
        << QStringList{"station-a/Inserted/3: row 3 was inserted afterwards: it was stored after row 4"};
    QTest::newRow("row added at the end by hand")
        << QStringList{QString(copyOfRow2).replace("{seq}", "6").replace("{prev}", "hash").replace("{hash}", "hash") +
                       "5"}
        << QStringList{} << QStringList{"station-a/Changed/6: row 6 was changed: its fields do not match its hash"};
    QTest::newRow("forged row added at the end, with a fitting hash")
        << QStringList{QString(copyOfRow2).replace("{seq}", "6").replace("{prev}", "hash").replace("{hash}", "hash") +
                       "5"}
        << QStringList{"station-a/6"} << QStringList{forged("station-a", 6)};
    QTest::newRow("row moved to the other station")
        << QStringList{"UPDATE production_log SET station = 'station-b', seq = 4" + a + "= 3"} << QStringList{}
        << QStringList{"station-a/Missing/3: row 3 is missing: it was removed from before row 4",
                       "station-b/Changed/4: row 4 was changed: its fields do not match its hash"};
    // The last row, so that station-a's chain is whole without it: only a checkpoint shows it gone.
    QTest::newRow("last row moved to the other station and rehashed")
        << QStringList{"UPDATE production_log SET station = 'station-b', seq = 4, prev_hash = (SELECT hash FROM "
                       "production_log WHERE station = 'station-b' AND seq = 3)" +
                       a + "= 5"}
        << QStringList{"station-b/4"} << QStringList{forged("station-b", 4)};
    // A station's signed history rewritten as rows of the old form, hashes recomputed and an own MMSI changed. (On
    // PostgreSQL the log's owner could do it, dropping the check that keeps rows signed.)
    const QStringList asOldRows{
        "postgresql: ALTER TABLE production_log DROP CONSTRAINT production_log_signed_rows",
        "UPDATE production_log SET row_format = 1, signature = '' WHERE station = 'station-b'",
        "UPDATE production_log SET own_mmsi = '211999999' WHERE station = 'station-b' AND seq = 2"};
    QTest::newRow("rewritten as old rows, from after the station's key")
        << (QStringList{"UPDATE production_stations SET registered_at = '2024-01-01T00:00:00.000Z' WHERE station = "
                        "'station-b'"} +
            asOldRows)
        << QStringList{"station-b/1", "station-b/2", "station-b/3"}
        << QStringList{"station-b/Forged/1: row 1 is of the old unsigned form, but from after the station's key went "
                       "into the log (2024-01-01T00:00:00.000Z): it was forged"};
    QTest::newRow("rewritten as old rows of a kind the old form never had")
        << (asOldRows + QStringList{"UPDATE production_log SET kind = 'end', claim_seq = 1 WHERE station = "
                                    "'station-b' AND seq = 2"})
        << QStringList{"station-b/1", "station-b/2", "station-b/3"}
        << QStringList{"station-b/Forged/2: row 2 is of the old unsigned form, but of a kind (end) that form never "
                       "had: it was forged"};
    QTest::newRow("first row's link changed and rehashed")
        << QStringList{"UPDATE production_log SET prev_hash = '" + QString(64, u'1') + "'" + a + "= 1"}
        << QStringList{"station-a/1"} << QStringList{forged("station-a", 1)};
}

void TestProductionLog::verifyNamesTheFirstAlteredRow() {
    QFETCH(QStringList, edits);
    QFETCH(QStringList, rehashed);
    QFETCH(QStringList, expected);
    fillSampleLog();
    for (const QString &sql : edits) {
        if (sql.startsWith(QLatin1String("postgresql: "))) {
            if (postgres()) {
                exec(sql.mid(12));
            }
            continue;
        }
        exec(sql);
    }
    rehash(rehashed);

    ProductionLog log;
    QVERIFY(log.open(m_spec, ProductionLog::Access::ReadOnly));
    const auto report = log.verify();
    QVERIFY2(report, qPrintable(log.errorString()));
    QCOMPARE(describe(report->breaks), expected);
    QCOMPARE(report->stations.size(), 2);
    QCOMPARE(report->stations[0].station, QStringLiteral("station-a"));
    QCOMPARE(report->stations[1].station, QStringLiteral("station-b"));
}

void TestProductionLog::migratedFromTheLogBeforeSignatures() {
    // The log as the program before signed rows and claims left it (schema version 2), with the fault that program
    // allowed: one serial done twice.
    const QString idColumn = postgres() ? QStringLiteral("id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                                                         "station TEXT COLLATE \"C\" NOT NULL")
                                        : QStringLiteral("id INTEGER PRIMARY KEY, station TEXT NOT NULL");
    exec(QStringLiteral("CREATE TABLE production_log_version (version INTEGER NOT NULL)"));
    exec(QStringLiteral("INSERT INTO production_log_version (version) VALUES (2)"));
    exec(QStringLiteral("CREATE TABLE production_log (%1, seq BIGINT NOT NULL, logged_at TEXT NOT NULL, port TEXT "
                        "NOT NULL, plan_line INTEGER NOT NULL, serial TEXT NOT NULL, model TEXT NOT NULL, hw_rev "
                        "INTEGER NOT NULL, prod_date TEXT NOT NULL, record_crc TEXT NOT NULL, own_mmsi TEXT NOT NULL, "
                        "firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL, outcome TEXT NOT NULL, message "
                        "TEXT NOT NULL, prev_hash TEXT NOT NULL, hash TEXT NOT NULL, UNIQUE (station, seq))")
             .arg(idColumn));
    exec(QStringLiteral("CREATE INDEX production_log_serial ON production_log (serial)"));
    exec(QStringLiteral("CREATE INDEX production_log_logged_at ON production_log (logged_at)"));
    QString prev = kGenesis;
    const QList<std::pair<QString, QString>> legacyRows{
        {"SN0000001", "211000001"}, {"SN0000001", "211000002"}, {"SN0000003", "211000003"}};
    for (qsizetype i = 0; i < legacyRows.size(); ++i) {
        LogEntry e;
        e.rowFormat = 1;
        e.station = QStringLiteral("station-a");
        e.seq = i + 1;
        e.time = QStringLiteral("2024-05-01T1%1:00:00.000Z").arg(i);
        e.serial = legacyRows[i].first;
        e.ownMmsi = legacyRows[i].second;
        e.outcome = QStringLiteral("done");
        e.prevHash = prev;
        e.hash = ProductionLog::entryHash(e);
        prev = e.hash;
        QSqlQuery q(raw());
        q.prepare(QStringLiteral("INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, model, "
                                 "hw_rev, prod_date, record_crc, own_mmsi, firmware_before, firmware_after, outcome, "
                                 "message, prev_hash, hash) VALUES (?, ?, ?, '', 0, ?, '', 0, '', '', ?, '', '', ?, "
                                 "'', ?, ?)"));
        for (const QVariant &value :
             {QVariant(e.station), QVariant(e.seq), QVariant(e.time), QVariant(e.serial), QVariant(e.ownMmsi),
              QVariant(e.outcome), QVariant(e.prevHash), QVariant(e.hash)}) {
            q.addBindValue(value);
        }
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }
    const auto version = [this] {
        QSqlQuery q(raw());
        return q.exec(QStringLiteral("SELECT version FROM production_log_version")) && q.next() ? q.value(0).toInt()
                                                                                                : -1;
    };

    // Read as it is: the rows, unsigned, and intact.
    {
        ProductionLog reader;
        QVERIFY2(reader.open(m_spec, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
        const auto rows = reader.list();
        QVERIFY2(rows, qPrintable(reader.errorString()));
        QCOMPARE(rows->size(), 3);
        QCOMPARE(rows->first().rowFormat, 1);
        QCOMPARE(rows->first().kind, QStringLiteral("attempt"));
        const auto report = reader.verify();
        QVERIFY2(report, qPrintable(reader.errorString()));
        QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
        QCOMPARE(reader.openClaims()->size(), 0);
    }
    QCOMPARE(version(), 2);

    // Opened to write: brought up to date with the old rows as they were, the fault of before no obstacle.
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(log.open(m_spec), qPrintable(log.errorString()));
    QCOMPARE(version(), ProductionLog::kSchemaVersion);
    const auto next = log.append(attemptAt(QStringLiteral("2024-06-01T10:00:00.000Z"), QStringLiteral("SN0000004")));
    QVERIFY2(next, qPrintable(log.errorString()));
    QCOMPARE(next->seq, 4);
    QCOMPARE(next->prevHash, prev);
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    QCOMPARE(report->stations.first().rows, 4);
    QCOMPARE(report->stations.first().publicKey, keyOf(QStringLiteral("station-a"))->publicKeyHex());

    // What the old rows say is done stays done: by serial and by own MMSI.
    for (const auto &[serial, mmsi] : {std::pair{"SN0000003", "211999998"}, std::pair{"SN0000009", "211000002"}}) {
        Attempt attempt = attemptAt({}, QString::fromLatin1(serial), AttemptOutcome::Done, QString::fromLatin1(mmsi));
        const ClaimResult claimed = log.claim(attempt);
        QCOMPARE(int(claimed.status), int(ClaimResult::Status::Done));
        QCOMPARE(claimed.station, QStringLiteral("station-a"));
    }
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
        QCOMPARE(log.errorString(), QStringLiteral("the log has schema version 99, newer than this program knows (5): "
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
            ProductionLog log({}, hostKey());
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
                                            << "mysql:// is no kind of database this program knows: name an SQLite "
                                               "file or a postgresql:// address";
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
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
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
    ProductionLog first(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog second(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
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
            ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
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
    ProductionLog lineA(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog lineB(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
    QVERIFY(lineA.open(m_spec));
    QVERIFY(lineB.open(m_spec));
    const QString t = QStringLiteral("2024-05-01T10:00:00.000Z");
    QVERIFY(lineA.append(attemptAt(t, "SN0000001", AttemptOutcome::NoAnswer, "211000001")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000001", AttemptOutcome::Done, "211000011")));
    QVERIFY(lineA.append(attemptAt(t, "SN0000002", AttemptOutcome::Done, "211000002")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000002", AttemptOutcome::Mismatch, "211000222")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000003", AttemptOutcome::BeaconError, "211000003")));
    QVERIFY(lineB.append(attemptAt(t, "SN0000004", AttemptOutcome::Aborted, "211000004")));

    const auto done = lineA.doneSerials();
    QVERIFY2(done, qPrintable(lineA.errorString()));
    const QHash<QString, QString> expected{{"SN0000001", "211000011"}, {"SN0000002", "211000002"}};
    QCOMPARE(*done, expected);
    const auto identities = lineB.doneIdentities();
    QVERIFY(identities);
    QCOMPARE(identities->size(), 2);
    QCOMPARE(identities->at(0).station, QStringLiteral("station-b"));
    QCOMPARE(identities->at(1).ownMmsi, QStringLiteral("211000002"));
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
        "\"own_mmsi\",\"firmware_before\",\"firmware_after\",\"outcome\",\"message\",\"prev_hash\",\"hash\","
        "\"row_format\",\"kind\",\"claim_seq\",\"ships\",\"firmware_sha256\",\"tool_version\",\"operator\","
        "\"plan_sha256\",\"own_mmsi_before\",\"serial_before\",\"signature\",\"firmware_file\",\"image_sha256\","
        "\"bootloader_before\",\"bootloader_after\",\"hw_rev_before\",\"hw_rev_after\",\"ships_before\","
        "\"own_mmsi_after\",\"ships_after\"\r\n");
    // What the rows of fillPrintingLog() hold after the hash; {S} is the row's signature.
    const QString later =
        QStringLiteral(",\"3\",\"attempt\",\"0\",\"\",\"\",\"2.1.0\",\"tester\",\"\",\"\",\"\",\"{S}\"") +
        QStringLiteral(",\"\"").repeated(9) + QStringLiteral("\r\n");
    const QString csvRow1 =
        QStringLiteral(
            "\"line-1\",\"1\",\"2024-05-01T08:00:00.000Z\",\"/dev/ttyUSB0\",\"2\",\"SN0000001\",\"M100\",\"3\","
            "\"010524\",\"1A2B3C4D\",\"211000001\",\"1.0.0\",\"2.1.7\",\"done\",\"Programming successful.\","
            "\"0000000000000000000000000000000000000000000000000000000000000000\","
            "\"{H1}\"") +
        QString(later).replace("{S}", "{S1}");
    const QString csvRow2 =
        QStringLiteral(
            "\"line-1\",\"2\",\"2024-05-02T09:30:00.000Z\",\"/dev/ttyUSB1\",\"3\",\"'=HYPERLINK(\"\"x\"\")\",\"'@SUM\","
            "\"0\",\"020524\",\"\",\"211000002\",\"1.0.0\",\"1.0.0\",\"beacon error\","
            "\"Error, \"\"Next\"\" missing\\r\\n\",\"{H1}\",\"{H2}\"") +
        QString(later).replace("{S}", "{S2}");
    const QString csvRow3 =
        QStringLiteral(
            "\"line-2\",\"1\",\"2024-05-03T10:00:00.000Z\",\"COM3\",\"4\",\"SN0000003\",\"M100\",\"3\",\"030524\","
            "\"\",\"211000003\",\"\",\"\",\"no answer\",\"'-\\x1B[31m no answer\","
            "\"0000000000000000000000000000000000000000000000000000000000000000\",\"{H3}\"") +
        QString(later).replace("{S}", "{S3}");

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
    QTest::newRow("bad date")
        << "2024-13-01" << QString() << false << false << 2 << QString()
        << QStringLiteral("Not a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM, UTC): 2024-13-01\n");
    QTest::newRow("date in another form")
        << "01.05.2024" << QString() << false << false << 2 << QString()
        << QStringLiteral("Not a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM, UTC): 01.05.2024\n");
    QTest::newRow("date with a control character")
        << "2024-05-01\x1b[2J" << QString() << false << false << 2 << QString()
        << QStringLiteral("Not a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM, UTC): 2024-05-01\\x1B[2J\n");
    QTest::newRow("verify with a filter") << QString() << "SN0000001" << false << true << 2 << QString()
                                          << QStringLiteral("--verify checks the whole log and takes no --since, "
                                                            "--serial or --csv.\n");
    QTest::newRow("verify as csv") << QString() << QString() << true << true << 2 << QString()
                                   << QStringLiteral("--verify checks the whole log and takes no --since, --serial or "
                                                     "--csv.\n");
    QTest::newRow("verify") << QString() << QString() << false << true << 0
                            << QStringLiteral("line-1: 2 rows, last hash {H2}\n"
                                              "line-1: public key {K1}\n"
                                              "line-2: 1 row, last hash {H3}\n"
                                              "line-2: public key {K2}\n"
                                              "The log is intact: 3 rows from 2 stations.\n")
                            << QString();
}

namespace {

// Three attempts whose texts test the printing: formula-like cells, quotes, commas, line breaks, an escape sequence.
// Their hashes, then their signatures.
QStringList fillPrintingLog(const QString &address) {
    ProductionLog line1(QStringLiteral("line-1"), keyOf(QStringLiteral("line-1")));
    ProductionLog line2(QStringLiteral("line-2"), keyOf(QStringLiteral("line-2")));
    if (!line1.open(address) || !line2.open(address)) {
        return {};
    }
    Attempt a = attemptAt(QStringLiteral("2024-05-01T08:00:00.000Z"), QStringLiteral("SN0000001"), AttemptOutcome::Done,
                          QStringLiteral("211000001"));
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
    b.toolVersion = QStringLiteral("2.1.0");
    b.operatorName = QStringLiteral("tester");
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
    c.toolVersion = QStringLiteral("2.1.0");
    c.operatorName = QStringLiteral("tester");
    const auto ra = line1.append(a);
    const auto rb = line1.append(b);
    const auto rc = line2.append(c);
    if (!ra || !rb || !rc) {
        qWarning() << line1.errorString() << line2.errorString();
        return {};
    }
    return {ra->hash, rb->hash, rc->hash, ra->signature, rb->signature, rc->signature};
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
    QCOMPARE(hashes.size(), 6);
    // Computed outside the program from the fields above.
    QCOMPARE(hashes.mid(0, 3), (QStringList{"9f052c6c29ed00c3512c8d75e29038efe125dcfca0ba8c0fd70bee56d2e87238",
                                            "8e2fdf6235f851df78bdac722f1f39c4aa66638ac3b0b365682dd47827bda076",
                                            "79b154d90b4081a8db06f80ce4273aad6c24b40b52f39b5ad1ea485b81a7f1e6"}));
    for (QString *text : {&out, &err}) {
        text->replace(QStringLiteral("{H1}"), hashes[0])
            .replace(QStringLiteral("{H2}"), hashes[1])
            .replace(QStringLiteral("{H3}"), hashes[2])
            .replace(QStringLiteral("{S1}"), hashes[3])
            .replace(QStringLiteral("{S2}"), hashes[4])
            .replace(QStringLiteral("{S3}"), hashes[5])
            .replace(QStringLiteral("{K1}"), keyOf(QStringLiteral("line-1"))->publicKeyHex())
            .replace(QStringLiteral("{K2}"), keyOf(QStringLiteral("line-2"))->publicKeyHex());
    }

    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    LogCommandOptions options;
    options.db = m_spec;
    options.since = since;
    options.serial = serial;
    options.csv = csv;
    options.verify = verify;
    const int result = runLogCommand(options, outStream, errStream);
    outStream.flush();
    errStream.flush();
    QCOMPARE(outText, out);
    QCOMPARE(errText, err);
    QCOMPARE(result, code);
}

void TestProductionLog::logCommandReport_data() {
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("until");
    QTest::addColumn<QString>("station");
    QTest::addColumn<bool>("csv");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    // SN0000001 done on 1 May at 08:00; SN0000002 failed at 09:30, done on 2 May.
    QTest::newRow("the whole log") << ""
                                   << ""
                                   << "" << false << 0 << "2 units, 2 done, 0 not done";
    QTest::newRow("up to the end of a day") << ""
                                            << "2024-05-01"
                                            << "" << false << 0 << "2 units, 1 done, 1 not done";
    QTest::newRow("up to a time") << ""
                                  << "2024-05-01T09:00"
                                  << "" << false << 0 << "1 units, 1 done, 0 not done";
    QTest::newRow("from a time") << "2024-05-01T09:00"
                                 << ""
                                 << "" << false << 0 << "1 units, 1 done, 0 not done";
    QTest::newRow("another station") << ""
                                     << ""
                                     << "line-2" << false << 0 << "0 units, 0 done, 0 not done";
    QTest::newRow("not a time") << ""
                                << "2024-05-01T25:00"
                                << "" << false << 2 << "Not a date";
    QTest::newRow("with another option") << ""
                                         << ""
                                         << "" << true << 2 << "go with --report";
}

void TestProductionLog::logCommandReport() {
    QFETCH(QString, since);
    QFETCH(QString, until);
    QFETCH(QString, station);
    QFETCH(bool, csv);
    QFETCH(int, code);
    QFETCH(QString, said);
    {
        ProductionLog log(QStringLiteral("line-1"), keyOf(QStringLiteral("line-1")));
        QVERIFY2(log.open(m_spec), qPrintable(log.errorString()));
        QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-01T08:00:00.000Z"), QStringLiteral("SN0000001"))));
        QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-01T09:30:00.000Z"), QStringLiteral("SN0000002"),
                                     AttemptOutcome::BeaconError)));
        QVERIFY(log.append(attemptAt(QStringLiteral("2024-05-02T08:00:00.000Z"), QStringLiteral("SN0000002"))));
    }
    const QString report = m_dir.filePath(QStringLiteral("report-%1.html").arg(m_tests));
    QString outText;
    QString errText;
    QTextStream outStream(&outText);
    QTextStream errStream(&errText);
    LogCommandOptions options;
    options.db = m_spec;
    options.report = report;
    options.since = since;
    options.until = until;
    options.station = station;
    options.csv = csv;
    QCOMPARE(runLogCommand(options, outStream, errStream), code);
    outStream.flush();
    errStream.flush();
    QVERIFY2((code == 0 ? outText : errText).contains(said), qPrintable(outText + errText));
    QCOMPARE(QFile::exists(report), code == 0);
    if (code != 0)
        return;
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    // The checkpoint of the station as the log stands, whatever the period.
    QCOMPARE(html.contains(QStringLiteral("orvane-checkpoint v1 line-1 3 ")), station.isEmpty());
}

void TestProductionLog::logCommandVerifyNamesTheAlteredRow() {
    const QStringList hashes = fillPrintingLog(m_spec);
    QCOMPARE(hashes.size(), 6);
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
    LogCommandOptions options;
    options.db = m_spec;
    options.verify = true;
    const int result = runLogCommand(options, outStream, errStream);
    outStream.flush();
    QCOMPARE(outText, QStringLiteral("line-1: 2 rows, last hash %1\n"
                                     "line-1: public key %4\n"
                                     "line-2: 1 row, last hash %2\n"
                                     "line-2: public key %5\n"
                                     "line-1: row 1 was changed: its fields do not match its hash (id %3)\n"
                                     "The log was altered (broken chains: 1 of 2).\n")
                          .arg(hashes[1], hashes[2], id, keyOf(QStringLiteral("line-1"))->publicKeyHex(),
                               keyOf(QStringLiteral("line-2"))->publicKeyHex()));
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
    LogCommandOptions options;
    options.db = missing;
    const int result = runLogCommand(options, outStream, errStream);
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
        ProductionLog log({}, hostKey());
        QVERIFY2(log.open(path), qPrintable(log.errorString()));
        QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000001"))));
        // The station is this machine unless the caller names it.
        QCOMPARE(log.list()->first().station, QSysInfo::machineHostName());
    }
    QVERIFY(QDir(folder).removeRecursively());
    QStandardPaths::setTestModeEnabled(false);
}

void TestProductionLog::forge(const QString &station, qint64 fromSeq, const std::shared_ptr<const StationKey> &key) {
    ProductionLog reader;
    QVERIFY2(reader.open(m_spec, ProductionLog::Access::ReadOnly), qPrintable(reader.errorString()));
    const auto rows = reader.list();
    QVERIFY(rows);
    QString prev = kGenesis;
    for (LogEntry row : *rows) {
        if (row.station != station) {
            continue;
        }
        if (row.seq >= fromSeq) {
            row.prevHash = prev;
            row.hash = ProductionLog::entryHash(row);
            if (key) {
                row.signature = QString::fromLatin1(key->sign(rowSignatureMessage(row.hash)).toHex());
            }
            QSqlQuery q(raw());
            q.prepare(QStringLiteral("UPDATE production_log SET prev_hash = ?, hash = ?, signature = ? WHERE id = ?"));
            q.addBindValue(row.prevHash);
            q.addBindValue(row.hash);
            q.addBindValue(row.signature);
            q.addBindValue(row.id);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        prev = row.hash;
    }
}

Claim TestProductionLog::claimed(ProductionLog &log, const QString &serial, const QString &ownMmsi) {
    const ClaimResult result = log.claim(attemptAt({}, serial, AttemptOutcome::Aborted, ownMmsi));
    if (result.status != ClaimResult::Status::Claimed) {
        qWarning("claim of %s: %s %s %s", qPrintable(serial), qPrintable(statusName(result.status)),
                 qPrintable(result.message), qPrintable(log.errorString()));
    }
    return result.claim;
}

void TestProductionLog::readOnlyWalLogInAReadOnlyFolder() {
    if (postgres()) {
        QSKIP("files are SQLite's");
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.sqlite"));
    {
        ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
        QVERIFY(log.open(path));
        QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000001"))));
        QVERIFY(log.append(attemptAt({}, QStringLiteral("SN0000002"))));
    }
    // Closed cleanly: the log is in WAL mode, without its -wal and -shm files, which nobody may now make there.
    QVERIFY(!QFile::exists(path + QStringLiteral("-shm")));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
    QString outText;
    QString errText;
    int result = -1;
    {
        const FileModesApply modes;
        QTextStream outStream(&outText);
        QTextStream errStream(&errText);
        LogCommandOptions options;
        options.db = path;
        options.verify = true;
        result = runLogCommand(options, outStream, errStream);
    }
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(errText, QString());
    QCOMPARE(result, 0);
    QVERIFY2(outText.endsWith(QStringLiteral("The log is intact: 2 rows from 1 station.\n")), qPrintable(outText));
}

void TestProductionLog::claimThenEnd() {
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(log.open(m_spec), qPrintable(log.errorString()));
    Attempt attempt = attemptAt(QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("SN0000001"),
                                AttemptOutcome::Aborted, QStringLiteral("211000001"));
    attempt.port = QStringLiteral("/dev/ttyUSB1");
    attempt.planLine = 7;
    const ClaimResult result = log.claim(attempt);
    QCOMPARE(statusName(result.status), QStringLiteral("Claimed"));
    QCOMPARE(result.claim.seq, 1);
    QCOMPARE(result.claim.serial, QStringLiteral("SN0000001"));
    QCOMPARE(result.claim.ownMmsi, QStringLiteral("211000001"));
    QCOMPARE(result.claim.port, QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(result.claim.planLine, 7);

    // Open until it ends: what a killed run leaves for the next start.
    auto open = log.openClaims();
    QVERIFY2(open, qPrintable(log.errorString()));
    QCOMPARE(open->size(), 1);
    QCOMPARE(open->first().seq, 1);
    QCOMPARE(open->first().serial, QStringLiteral("SN0000001"));

    // The end must be of the claimed row.
    Attempt other = attemptAt({}, QStringLiteral("SN0000002"), AttemptOutcome::Done, QStringLiteral("211000001"));
    QVERIFY(!log.endAttempt(result.claim, other));
    QVERIFY2(log.errorString().contains(QStringLiteral("the attempt names the serial SN0000002")),
             qPrintable(log.errorString()));
    QVERIFY(!log.endAttempt(Claim{99, {}, {}, {}, 0, {}, {}}, attempt));
    QVERIFY2(log.errorString().contains(QStringLiteral("row 99 of station station-a is not a claim")),
             qPrintable(log.errorString()));

    Attempt ending = attempt;
    ending.serial.clear(); // taken from the claim
    ending.ownMmsi.clear();
    ending.outcome = AttemptOutcome::Done;
    ending.time = QDateTime::fromString(QStringLiteral("2024-05-01T10:01:00.000Z"), Qt::ISODateWithMs);
    const auto ended = log.endAttempt(result.claim, ending);
    QVERIFY2(ended, qPrintable(log.errorString()));
    QVERIFY(!ended->alreadyLogged);
    QCOMPARE(ended->row.seq, 2);
    QCOMPARE(ended->row.kind, QStringLiteral("end"));
    QCOMPARE(ended->row.claimSeq, 1);
    QCOMPARE(ended->row.serial, QStringLiteral("SN0000001"));
    QCOMPARE(ended->row.ownMmsi, QStringLiteral("211000001"));
    QCOMPARE(ended->row.outcome, QStringLiteral("done"));
    QCOMPARE(log.openClaims()->size(), 0);

    // Ending it again the same way writes nothing; another way is refused.
    const auto again = log.endAttempt(result.claim, ending);
    QVERIFY2(again, qPrintable(log.errorString()));
    QVERIFY(again->alreadyLogged);
    QCOMPARE(again->row.id, ended->row.id);
    ending.outcome = AttemptOutcome::NoAnswer;
    QVERIFY(!log.endAttempt(result.claim, ending));
    QVERIFY2(log.errorString().contains(QStringLiteral("has ended already, as done")), qPrintable(log.errorString()));

    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(rows->size(), 2);
    QCOMPARE(rows->at(0).kind, QStringLiteral("claim"));
    QCOMPARE(rows->at(0).outcome, QStringLiteral("claimed"));
    QCOMPARE(rows->at(0).port, QStringLiteral("/dev/ttyUSB1"));
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    QCOMPARE(*log.doneSerials(), (QHash<QString, QString>{{"SN0000001", "211000001"}}));
}

void TestProductionLog::claimRefused_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("ownMmsi");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("message");

    // station-b holds SN1/211000001 and has finished SN2/211000002; station-a holds SN3/211000003.
    QTest::newRow("serial claimed by another station")
        << "SN0000001"
        << "211000009"
        << "Taken"
        << "taken by station station-b (serial SN0000001, own MMSI 211000001)";
    QTest::newRow("own MMSI claimed by another station")
        << "SN0000009"
        << "211000001"
        << "Taken"
        << "taken by station station-b (serial SN0000001, own MMSI 211000001)";
    QTest::newRow("serial done") << "SN0000002"
                                 << "211000008"
                                 << "Done"
                                 << "done by station station-b (serial SN0000002, own MMSI 211000002)";
    QTest::newRow("own MMSI done under another serial")
        << "SN0000007"
        << "211000002"
        << "Done"
        << "done by station station-b (serial SN0000002, own MMSI 211000002)";
    QTest::newRow("claimed by this station before (a killed run)")
        << "SN0000003"
        << "211000003"
        << "Taken"
        << "taken by station station-a (serial SN0000003, own MMSI 211000003)";
    QTest::newRow("free") << "SN0000004"
                          << "211000004"
                          << "Claimed"
                          << "";
}

void TestProductionLog::aBeaconWrittenIntoKeepsItsRow_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("ownMmsi");
    QTest::addColumn<bool>("beaconHoldsIt"); // the claim's beacon reports the serial as it was read
    QTest::addColumn<QString>("status");

    // station-b's attempts ended without Done: SN5 after its record was sent, SN6 before; SN7 after its record, and
    // its beacon was declared scrapped since.
    QTest::newRow("after the record, a fresh beacon") << "SN0000005"
                                                      << "211000005" << false << "Held";
    QTest::newRow("after the record, its own MMSI under another serial") << "SN0000009"
                                                                         << "211000005" << false << "Held";
    QTest::newRow("after the record, the beacon that holds it") << "SN0000005"
                                                                << "211000005" << true << "Claimed";
    QTest::newRow("before the record") << "SN0000006"
                                       << "211000006" << false << "Claimed";
    QTest::newRow("after the record, scrapped since") << "SN0000007"
                                                      << "211000007" << false << "Claimed";
    // SN5's beacon was read back to hold 211000015, SN7's 211000017.
    QTest::newRow("after the record, the own MMSI its beacon was read back to hold") << "SN0000015"
                                                                                     << "211000015" << false << "Held";
    QTest::newRow("after the record, the own MMSI read back, scrapped since") << "SN0000017"
                                                                              << "211000017" << false << "Claimed";
}

void TestProductionLog::aBeaconWrittenIntoKeepsItsRow() {
    QFETCH(QString, serial);
    QFETCH(QString, ownMmsi);
    QFETCH(bool, beaconHoldsIt);
    QFETCH(QString, status);
    ProductionLog lineA(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog lineB(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
    QVERIFY(lineA.open(m_spec));
    QVERIFY(lineB.open(m_spec));
    for (const QString &row : {QStringLiteral("5"), QStringLiteral("6"), QStringLiteral("7")}) {
        const Claim claim = claimed(lineB, "SN000000" + row, "21100000" + row);
        Attempt end = ending(AttemptOutcome::Mismatch);
        if (row == QLatin1String("6"))
            end.recordCrc.clear();
        else
            end.ownMmsiAfter = "21100001" + row;
        QVERIFY(lineB.endAttempt(claim, end));
    }
    const ScrapResult scrapped = lineA.scrap(QStringLiteral("SN0000007"), QStringLiteral("cracked housing"), "ops");
    QCOMPARE(int(scrapped.status), int(ScrapResult::Status::Scrapped));
    QCOMPARE(scrapped.row.ownMmsi, QStringLiteral("211000007"));
    QCOMPARE(scrapped.row.message, QStringLiteral("cracked housing"));
    // Nothing to scrap: a serial no beacon holds, one done, one another station has claimed.
    const Claim open = claimed(lineB, QStringLiteral("SN0000008"), QStringLiteral("211000008"));
    const Claim done = claimed(lineB, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QVERIFY(lineB.endAttempt(done, ending(AttemptOutcome::Done)));
    for (const QString &nothing : {QStringLiteral("SN0000006"), QStringLiteral("SN0000002"), open.serial})
        QCOMPARE(int(lineA.scrap(nothing, QStringLiteral("why")).status), int(ScrapResult::Status::Refused));

    Attempt attempt = attemptAt({}, serial, AttemptOutcome::Aborted, ownMmsi);
    if (beaconHoldsIt)
        attempt.serialBefore = serial;
    const ClaimResult result = lineA.claim(attempt);
    QCOMPARE(statusName(result.status), status);
    if (status == QLatin1String("Held")) {
        QCOMPARE(result.message, QStringLiteral("held by the beacon that failed as serial SN0000005 on /dev/ttyUSB0 "
                                                "of station station-b"));
    }
    QVERIFY(lineA.verify()->intact());
}

void TestProductionLog::claimRefused() {
    QFETCH(QString, serial);
    QFETCH(QString, ownMmsi);
    QFETCH(QString, status);
    QFETCH(QString, message);
    ProductionLog lineA(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    ProductionLog lineB(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
    QVERIFY(lineA.open(m_spec));
    QVERIFY(lineB.open(m_spec));
    claimed(lineB, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    const Claim finished = claimed(lineB, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QVERIFY(lineB.endAttempt(finished, ending(AttemptOutcome::Done)));
    claimed(lineA, QStringLiteral("SN0000003"), QStringLiteral("211000003"));

    const ClaimResult result = lineA.claim(attemptAt({}, serial, AttemptOutcome::Aborted, ownMmsi));
    QCOMPARE(statusName(result.status), status);
    QCOMPARE(result.message, message);
    // A refused claim leaves no row behind.
    const auto rows = lineA.list();
    QVERIFY(rows);
    QCOMPARE(rows->size(), status == QStringLiteral("Claimed") ? 5 : 4);
    QCOMPARE(lineA.openClaims()->size(), status == QStringLiteral("Claimed") ? 2 : 1);
    QVERIFY(lineA.verify()->intact());
}

void TestProductionLog::stationsClaimingOverlappingRowsGetEachOnce() {
    // Two stations on one database go through overlapping plans at the same time, as fast as they can: each row
    // claimed, its beacon "prepared", the attempt ended; some attempts fail the first time and are tried again.
    constexpr int kRows = 12;
    {
        ProductionLog creator;
        QVERIFY(creator.open(m_spec));
    }
    QMutex lock;
    QSet<QString> held; // serials and own MMSIs claimed and not yet being ended, across both stations
    QStringList violations;
    QStringList errors;
    const auto serialOf = [](int row) { return QStringLiteral("SN%1").arg(row, 7, 10, QChar(u'0')); };
    const auto mmsiOf = [](int row) { return QStringLiteral("2110%1").arg(row, 5, 10, QChar(u'0')); };
    const auto station = [&](const QString &name, int firstRow) {
        ProductionLog log(name, keyOf(name));
        if (!log.open(m_spec)) {
            const QMutexLocker locked(&lock);
            errors.append(log.errorString());
            return;
        }
        QSet<int> failedOnce;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 120000) {
            bool allDone = true;
            bool claimedAny = false;
            for (int i = 0; i < kRows; ++i) {
                const int row = (firstRow + i) % kRows;
                const ClaimResult result =
                    log.claim(attemptAt({}, serialOf(row), AttemptOutcome::Aborted, mmsiOf(row)));
                if (result.status == ClaimResult::Status::Done) {
                    continue;
                }
                allDone = false;
                if (result.status == ClaimResult::Status::Failed) {
                    const QMutexLocker locked(&lock);
                    errors.append(log.errorString());
                    return;
                }
                if (result.status == ClaimResult::Status::Taken) {
                    continue;
                }
                claimedAny = true;
                {
                    const QMutexLocker locked(&lock);
                    if (held.contains(serialOf(row)) || held.contains(mmsiOf(row))) {
                        violations.append(QStringLiteral("%1 claimed by %2 while held").arg(serialOf(row), name));
                    }
                    held.insert(serialOf(row));
                    held.insert(mmsiOf(row));
                }
                QThread::msleep(3); // the beacon being prepared
                const bool fails = row % 4 == firstRow % 4 && !failedOnce.contains(row);
                if (fails) {
                    failedOnce.insert(row);
                }
                {
                    // Let go before the end is written: a claim granted to the other station before this end is
                    // committed still finds the row held.
                    const QMutexLocker locked(&lock);
                    held.remove(serialOf(row));
                    held.remove(mmsiOf(row));
                }
                // A failure before the record was sent: nothing of the row reached the beacon, and the row may go to
                // another one.
                Attempt end = ending(fails ? AttemptOutcome::NoAnswer : AttemptOutcome::Done);
                if (fails) {
                    end.recordCrc.clear();
                }
                if (!log.endAttempt(result.claim, end)) {
                    const QMutexLocker locked(&lock);
                    errors.append(log.errorString());
                    return;
                }
            }
            if (allDone) {
                return;
            }
            // Every row left is the other station's now: give it time, as a port waits for its next row.
            if (!claimedAny) {
                QThread::msleep(20);
            }
        }
        const QMutexLocker locked(&lock);
        errors.append(QStringLiteral("%1 did not finish").arg(name));
    };
    std::unique_ptr<QThread> first(QThread::create(station, QStringLiteral("station-a"), 0));
    std::unique_ptr<QThread> second(QThread::create(station, QStringLiteral("station-b"), kRows / 2));
    first->start();
    second->start();
    QVERIFY(first->wait(300000));
    QVERIFY(second->wait(300000));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(u'\n')));

    ProductionLog log;
    QVERIFY(log.open(m_spec, ProductionLog::Access::ReadOnly));
    const auto done = log.doneIdentities();
    QVERIFY(done);
    QSet<QString> serials;
    QSet<QString> mmsis;
    QSet<QString> stations;
    for (const DoneIdentity &identity : *done) {
        serials.insert(identity.serial);
        mmsis.insert(identity.ownMmsi);
        stations.insert(identity.station);
    }
    QCOMPARE(done->size(), kRows);
    QCOMPARE(serials.size(), kRows);
    QCOMPARE(mmsis.size(), kRows);
    const auto report = log.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    // Every claim has its end, and none is left in the claims table.
    QSqlQuery q(raw());
    QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM production_claims")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
    QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM production_log WHERE kind = 'claim'")));
    QVERIFY(q.next());
    const int claims = q.value(0).toInt();
    QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM production_log WHERE kind = 'end'")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), claims);
    QVERIFY2(claims >= kRows, qPrintable(QString::number(claims)));
}

void TestProductionLog::endAndClaimInOneTransaction() {
    // station-b holds SN0000002 and has finished SN0000003; station-a ends its attempt on SN0000001 and takes the
    // first free row of SN0000002, SN0000003, SN0000004 with it.
    ProductionLog b(QStringLiteral("station-b"), keyOf(QStringLiteral("station-b")));
    QVERIFY2(b.open(m_spec), qPrintable(b.errorString()));
    claimed(b, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QVERIFY(b.endAttempt(claimed(b, QStringLiteral("SN0000003"), QStringLiteral("211000003")),
                         ending(AttemptOutcome::Done)));
    ProductionLog a(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(a.open(m_spec), qPrintable(a.errorString()));
    const Claim first = claimed(a, QStringLiteral("SN0000001"), QStringLiteral("211000001"));

    QList<Attempt> next;
    for (const int row : {2, 3, 4})
        next.append(attemptAt({}, QStringLiteral("SN000000%1").arg(row), AttemptOutcome::Aborted,
                              QStringLiteral("21100000%1").arg(row)));
    const ClaimPass pass = a.endAndClaim(&first, ending(AttemptOutcome::Done), next);
    QVERIFY2(pass.committed, qPrintable(a.errorString()));
    QVERIFY(pass.ended && !pass.ended->alreadyLogged);
    QCOMPARE(pass.ended->row.serial, QStringLiteral("SN0000001"));
    QCOMPARE(pass.results.size(), 3);
    QCOMPARE(statusName(pass.results.at(0).status), QStringLiteral("Taken"));
    QCOMPARE(pass.results.at(0).station, QStringLiteral("station-b"));
    QCOMPARE(statusName(pass.results.at(1).status), QStringLiteral("Done"));
    QVERIFY(pass.claimed());
    QCOMPARE(pass.claimed()->claim.serial, QStringLiteral("SN0000004"));
    // The rows passed over left nothing behind: station-a's chain is its first claim, its end and the new claim.
    const auto rows = a.list();
    QVERIFY(rows);
    QStringList mine;
    for (const LogEntry &row : *rows)
        if (row.station == QStringLiteral("station-a"))
            mine.append(QStringLiteral("%1 %2 %3").arg(row.seq).arg(row.kind, row.serial));
    QCOMPARE(mine, (QStringList{"1 claim SN0000001", "2 end SN0000001", "3 claim SN0000004"}));
    QCOMPARE(pass.claimed()->claim.seq, 3);
    const auto report = a.verify();
    QVERIFY(report);
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
    // Without a row to take, the end alone is written.
    // (It failed before its record: the row may go to another beacon.)
    Attempt failedEarly = ending(AttemptOutcome::NoAnswer);
    failedEarly.recordCrc.clear();
    const ClaimPass last = a.endAndClaim(&pass.claimed()->claim, failedEarly, {});
    QVERIFY2(last.committed, qPrintable(a.errorString()));
    QVERIFY(last.ended);
    QVERIFY(!last.claimed());
    QCOMPARE(a.openClaims()->size(), 0);
    // claimFirst: the same without an end.
    const ClaimPass taken = a.claimFirst(next);
    QVERIFY(taken.committed);
    QCOMPARE(taken.claimed()->claim.serial, QStringLiteral("SN0000004"));
}

void TestProductionLog::endAndClaimWritesNothingWhenAPartFails() {
    // The claim's row is refused by the database (a full disk): the end must not stand alone either, so that the
    // caller keeps the outcome in its journal and writes it later, once.
    ProductionLog a(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(a.open(m_spec), qPrintable(a.errorString()));
    const Claim first = claimed(a, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    if (postgres()) {
        exec(QStringLiteral("CREATE FUNCTION refuse_claims() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$ BEGIN RAISE EXCEPTION 'disk full'; END $$"));
        exec(QStringLiteral("CREATE TRIGGER full_disk BEFORE INSERT ON production_claims "
                            "FOR EACH ROW EXECUTE FUNCTION refuse_claims()"));
    } else {
        exec(QStringLiteral("CREATE TRIGGER full_disk BEFORE INSERT ON production_claims "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    }
    const Attempt second = attemptAt({}, QStringLiteral("SN0000002"), AttemptOutcome::Aborted);
    ClaimPass pass = a.endAndClaim(&first, ending(AttemptOutcome::Done), {second});
    QVERIFY(!pass.committed);
    QVERIFY(!pass.ended);
    QVERIFY(!pass.claimed());
    QVERIFY2(a.errorString().contains(QStringLiteral("disk full")), qPrintable(a.errorString()));
    QCOMPARE(a.openClaims()->size(), 1);
    QCOMPARE(a.list()->size(), 1);
    exec(QStringLiteral("DROP TRIGGER full_disk%1").arg(postgres() ? QStringLiteral(" ON production_claims") : ""));
    pass = a.endAndClaim(&first, ending(AttemptOutcome::Done), {second});
    QVERIFY2(pass.committed, qPrintable(a.errorString()));
    QVERIFY(pass.claimed());
    QCOMPARE(a.list()->size(), 3);
}

void TestProductionLog::rowsNamingAnIdentity() {
    ProductionLog a(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(a.open(m_spec), qPrintable(a.errorString()));
    QVERIFY(a.endAttempt(claimed(a, QStringLiteral("SN0000001"), QStringLiteral("211000001")),
                         ending(AttemptOutcome::Done)));
    claimed(a, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    const auto summary = [&](const QString &serial, const QString &mmsi) {
        QStringList out;
        for (const LogEntry &row : a.rowsNaming(serial, mmsi).value_or(QList<LogEntry>{}))
            out.append(row.kind + QLatin1Char(' ') + row.serial);
        return out;
    };
    QCOMPARE(summary(QStringLiteral("SN0000001"), {}), (QStringList{"claim SN0000001", "end SN0000001"}));
    QCOMPARE(summary({}, QStringLiteral("211000002")), QStringList{"claim SN0000002"});
    QCOMPARE(summary(QStringLiteral("SN0000002"), QStringLiteral("211000001")),
             (QStringList{"claim SN0000001", "end SN0000001", "claim SN0000002"}));
    QCOMPARE(summary(QStringLiteral("260001234"), QStringLiteral("211234560")), QStringList{});
    QCOMPARE(summary({}, {}), QStringList{});
}

void TestProductionLog::reopenAfterTheServerRestarted() {
    ProductionLog a(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY2(a.open(m_spec), qPrintable(a.errorString()));
    const Claim first = claimed(a, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    if (postgres()) {
        // Every connection of the log's user is cut, as a restart of the server does.
        exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                            "AND datname = current_database()"));
        QVERIFY(!a.endAttempt(first, ending(AttemptOutcome::Done)));
    }
    QVERIFY2(a.reopen(), qPrintable(a.errorString()));
    QVERIFY2(a.endAttempt(first, ending(AttemptOutcome::Done)), qPrintable(a.errorString()));
    QCOMPARE(a.openClaims()->size(), 0);
    // A log that is gone is not made again by reopening.
    if (!postgres()) {
        QVERIFY(QFile::remove(m_spec));
        QVERIFY(!a.reopen());
        QVERIFY(!QFile::exists(m_spec));
    }
}

void TestProductionLog::databaseRefuses_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("accepted");

    // station-a has finished SN0000001/211000001 (claim row 1, end row 2) and holds SN0000002/211000002 (row 3).
    const QString copyOfEnd = QStringLiteral(
        "INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, model, hw_rev, prod_date, "
        "record_crc, own_mmsi, firmware_before, firmware_after, outcome, message, prev_hash, hash, row_format, kind, "
        "claim_seq, ships, firmware_sha256, tool_version, operator_name, plan_sha256, own_mmsi_before, serial_before, "
        "signature) SELECT station, 10, logged_at, port, plan_line, %1, model, hw_rev, prod_date, record_crc, %2, "
        "firmware_before, firmware_after, %3, message, prev_hash, hash, %4, %5, %6, ships, firmware_sha256, "
        "tool_version, operator_name, plan_sha256, own_mmsi_before, serial_before, signature FROM production_log "
        "WHERE station = 'station-a' AND seq = 2");
    const auto copy = [&](const QString &serial, const QString &mmsi, const QString &outcome = "outcome",
                          const QString &format = "row_format", const QString &kind = "'attempt'",
                          const QString &claimSeq = "0") {
        return copyOfEnd.arg(serial, mmsi, outcome, format, kind, claimSeq);
    };
    QTest::newRow("a row of another serial and own MMSI") << copy("'SN0000009'", "'211000009'") << true;
    QTest::newRow("a second done for the serial") << copy("serial", "'211000009'") << false;
    QTest::newRow("a second done for the own MMSI") << copy("'SN0000009'", "own_mmsi") << false;
    QTest::newRow("a second done by another station")
        << copy("serial", "'211000009'").replace("SELECT station, 10", "SELECT 'station-b', 1") << false;
    QTest::newRow("a failed attempt for a done serial") << copy("serial", "own_mmsi", "'no answer'") << true;
    QTest::newRow("a done row in the unsigned form of before")
        << copy("'SN0000009'", "'211000009'", "outcome", "1") << false;
    QTest::newRow("a second end of a claim")
        << copy("serial", "own_mmsi", "'no answer'", "row_format", "'end'", "1") << false;
    QTest::newRow("a second claim of the serial")
        << QStringLiteral("INSERT INTO production_claims (serial, own_mmsi, station, "
                          "claim_seq, claimed_at) VALUES ('SN0000002', '211000009', "
                          "'station-b', 1, 'x')")
        << false;
    QTest::newRow("a second claim of the own MMSI")
        << QStringLiteral("INSERT INTO production_claims (serial, own_mmsi, station, "
                          "claim_seq, claimed_at) VALUES ('SN0000009', '211000002', "
                          "'station-b', 1, 'x')")
        << false;
    QTest::newRow("a claim of another row")
        << QStringLiteral("INSERT INTO production_claims (serial, own_mmsi, station, "
                          "claim_seq, claimed_at) VALUES ('SN0000009', '211000009', "
                          "'station-b', 1, 'x')")
        << true;
}

void TestProductionLog::databaseRefuses() {
    QFETCH(QString, sql);
    QFETCH(bool, accepted);
    {
        ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
        QVERIFY(log.open(m_spec));
        const Claim first = claimed(log, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
        QVERIFY(log.endAttempt(first, ending(AttemptOutcome::Done)));
        claimed(log, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    }
    QSqlQuery q(raw());
    QCOMPARE(q.exec(sql), accepted);
}

void TestProductionLog::stationWithAnotherKeyRefused() {
    {
        ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
        QVERIFY(log.open(m_spec));
        QVERIFY(log.registerStation());
        QVERIFY(log.registerStation());
    }
    // The same name with another key: the station's key file was lost or copied, or someone poses as the station.
    ProductionLog impostor(QStringLiteral("station-a"), StationKey::generate());
    QVERIFY(impostor.open(m_spec));
    QVERIFY(!impostor.registerStation());
    QVERIFY2(impostor.errorString().startsWith(QStringLiteral("station station-a stands in the production log with "
                                                              "the public key %1, not with this station's key ")
                                                   .arg(keyOf(QStringLiteral("station-a"))->publicKeyHex())),
             qPrintable(impostor.errorString()));
    QVERIFY(!impostor.append(attemptAt({}, QStringLiteral("SN0000001"))));
    QCOMPARE(statusName(impostor.claim(attemptAt({}, QStringLiteral("SN0000001"))).status), QStringLiteral("Failed"));
    // Without a key nothing is written.
    ProductionLog keyless(QStringLiteral("station-c"));
    QVERIFY(keyless.open(m_spec));
    QVERIFY(!keyless.append(attemptAt({}, QStringLiteral("SN0000001"))));
    QCOMPARE(keyless.errorString(),
             QStringLiteral("cannot write to the production log: the station has no key to sign its rows with"));
    QCOMPARE(keyless.list()->size(), 0);
}

void TestProductionLog::verifyAgainstCheckpoints_data() {
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("expected"); // station/Kind/seq

    // The checkpoints are taken with station-a at 5 rows and station-b at 3; station-a then writes a sixth.
    QTest::newRow("untouched, and grown since") << "" << QStringList{};
    QTest::newRow("last row deleted") << "DELETE FROM production_log WHERE station = 'station-a' AND seq >= 5"
                                      << QStringList{"station-a/Truncated/5"};
    QTest::newRow("last rows deleted") << "DELETE FROM production_log WHERE station = 'station-a' AND seq >= 3"
                                       << QStringList{"station-a/Truncated/3"};
    QTest::newRow("all rows of a station deleted")
        << "DELETE FROM production_log WHERE station = 'station-b'" << QStringList{"station-b/Truncated/1"};
    QTest::newRow("all rows deleted") << "DELETE FROM production_log"
                                      << QStringList{"station-a/Truncated/1", "station-b/Truncated/1"};
    QTest::newRow("row edited, the chain rehashed without the key")
        << "edit 3, rehash" << QStringList{"station-a/Forged/3", "station-a/Rewritten/5"};
    QTest::newRow("row edited, the chain signed again with a key put in place of the station's")
        << "edit 3, new key" << QStringList{"station-a/KeyChanged/5"};
    QTest::newRow("forged row added at the end") << "forged row" << QStringList{"station-a/Forged/7"};
    QTest::newRow("rows moved to another station, signed with its own key")
        << "move to station-c" << QStringList{"station-a/Truncated/1", "station-c/Unpinned/0"};
    QTest::newRow("a station made up with a key of its own") << "station-x" << QStringList{"station-x/Unpinned/0"};
}

void TestProductionLog::verifyAgainstCheckpoints() {
    QFETCH(QString, edit);
    QFETCH(QStringList, expected);
    fillSampleLog();
    QList<Checkpoint> checkpoints;
    {
        ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
        QVERIFY(log.open(m_spec));
        const auto taken = log.checkpoints();
        QVERIFY2(taken, qPrintable(log.errorString()));
        QCOMPARE(taken->size(), 2);
        // Written down and read back, as the operator does.
        for (const Checkpoint &checkpoint : *taken) {
            QString why;
            const auto read = Checkpoint::parse(checkpoint.line(), &why);
            QVERIFY2(read, qPrintable(why));
            QCOMPARE(*read, checkpoint);
            checkpoints.append(*read);
        }
        QCOMPARE(checkpoints[0].rows, 5);
        QCOMPARE(checkpoints[1].rows, 3);
        QVERIFY(log.append(attemptAt({}, QStringLiteral("SNA000008"))));
    }
    const auto forgerKey = StationKey::generate();
    if (edit.startsWith(QStringLiteral("edit 3"))) {
        exec(
            QStringLiteral("UPDATE production_log SET own_mmsi = '211999999' WHERE station = 'station-a' AND seq = 3"));
        if (edit.endsWith(QStringLiteral("new key"))) {
            forge(QStringLiteral("station-a"), 1, forgerKey);
            exec(QStringLiteral("UPDATE production_stations SET public_key = '%1' WHERE station = 'station-a'")
                     .arg(forgerKey->publicKeyHex()));
        } else {
            forge(QStringLiteral("station-a"), 3, nullptr);
        }
    } else if (edit == QStringLiteral("forged row")) {
        exec(QStringLiteral("INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, model, "
                            "hw_rev, prod_date, record_crc, own_mmsi, firmware_before, firmware_after, outcome, "
                            "message, prev_hash, hash, row_format, kind, signature) SELECT station, 7, logged_at, "
                            "port, plan_line, 'SNX999999', model, hw_rev, prod_date, record_crc, '211999999', "
                            "firmware_before, firmware_after, outcome, message, hash, hash, 2, kind, signature FROM "
                            "production_log WHERE station = 'station-a' AND seq = 6"));
        forge(QStringLiteral("station-a"), 7, forgerKey);
    } else if (edit == QStringLiteral("move to station-c")) {
        exec(QStringLiteral("UPDATE production_log SET station = 'station-c' WHERE station = 'station-a'"));
        exec(QStringLiteral("INSERT INTO production_stations (station, public_key, registered_at) VALUES "
                            "('station-c', '%1', 'x')")
                 .arg(forgerKey->publicKeyHex()));
        forge(QStringLiteral("station-c"), 1, forgerKey);
    } else if (edit == QStringLiteral("station-x")) {
        ProductionLog madeUp(QStringLiteral("station-x"), forgerKey);
        QVERIFY(madeUp.open(m_spec));
        QVERIFY(madeUp.append(attemptAt({}, QStringLiteral("SNX000001"))));
    } else if (!edit.isEmpty()) {
        exec(edit);
    }

    ProductionLog log;
    QVERIFY(log.open(m_spec, ProductionLog::Access::ReadOnly));
    const auto report = log.verify(checkpoints);
    QVERIFY2(report, qPrintable(log.errorString()));
    QCOMPARE(kinds(report->breaks), expected);
    QCOMPARE(report->checkpointsChecked, 2);
    // Without the checkpoints, only what the chains show by themselves.
    const auto alone = log.verify();
    QVERIFY(alone);
    QStringList chainOnly;
    for (const QString &line : expected) {
        if (line.contains(QStringLiteral("/Forged/"))) {
            chainOnly.append(line);
        }
    }
    QCOMPARE(kinds(alone->breaks), chainOnly);
    // The quick check of a batch's start finds the same against the checkpoints.
    const auto quick = log.checkCheckpoints(checkpoints);
    QVERIFY(quick);
    QStringList fromCheckpoints;
    for (const QString &line : expected) {
        if (!line.contains(QStringLiteral("/Forged/")) && !line.contains(QStringLiteral("/Unpinned/"))) {
            fromCheckpoints.append(line);
        }
    }
    QCOMPARE(kinds(*quick), fromCheckpoints);
}

void TestProductionLog::logCommandCheckpoints() {
    fillSampleLog();
    const auto run = [this](LogCommandOptions options, QString *out, QString *err) {
        options.db = m_spec;
        QTextStream outStream(out);
        QTextStream errStream(err);
        return runLogCommand(options, outStream, errStream);
    };
    QString out;
    QString err;
    LogCommandOptions print;
    print.checkpoint = true;
    QCOMPARE(run(print, &out, &err), 0);
    QCOMPARE(err, QString());
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("orvane-checkpoint v1 station-a 5 ")), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains(keyOf(QStringLiteral("station-a"))->publicKeyHex()), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("orvane-checkpoint v1 station-b 3 ")), qPrintable(lines[1]));

    LogCommandOptions verify;
    verify.verify = true;
    verify.checkpoints = lines;
    out.clear();
    QCOMPARE(run(verify, &out, &err), 0);
    QVERIFY2(out.endsWith(QStringLiteral("The log is intact: 8 rows from 2 stations.\n"
                                         "It agrees with the 2 checkpoints given.\n")),
             qPrintable(out));

    // A head hash copied wrongly is refused as input, before the log is looked at.
    QStringList parts = lines[0].split(u' ');
    parts[4][0] = parts[4][0] == u'0' ? u'1' : u'0';
    LogCommandOptions typo = verify;
    typo.checkpoints = {parts.join(u' ')};
    QString typoOut;
    QString typoErr;
    QCOMPARE(run(typo, &typoOut, &typoErr), 2);
    QVERIFY2(typoErr.startsWith(QStringLiteral("--checkpoint: the checkpoint's signature does not fit")),
             qPrintable(typoErr));
    // A number of rows copied wrongly names a row that is not the head's: the log does not agree with it.
    parts = lines[0].split(u' ');
    parts[3] = QStringLiteral("4");
    typo.checkpoints = {parts.join(u' ')};
    typoOut.clear();
    QCOMPARE(run(typo, &typoOut, &typoErr), 1);
    QVERIFY2(typoOut.contains(QStringLiteral("station-a: row 4 is not the row of the checkpoint")),
             qPrintable(typoOut));

    // The last rows deleted: named, and no checkpoint is given for the log as it is.
    exec(QStringLiteral("DELETE FROM production_log WHERE station = 'station-a' AND seq >= 4"));
    out.clear();
    QCOMPARE(run(verify, &out, &err), 1);
    QVERIFY2(out.contains(QStringLiteral("station-a: rows 4 to 5 are gone: the checkpoint names 5 rows, the log ends "
                                         "at row 3\n")),
             qPrintable(out));
    QVERIFY2(out.endsWith(QStringLiteral("The log was altered (broken chains: 0 of 2; checkpoints not met: 1).\n")),
             qPrintable(out));
    exec(QStringLiteral("DELETE FROM production_stations WHERE station = 'station-b'"));
    out.clear();
    QString refusal;
    QCOMPARE(run(print, &out, &refusal), 1);
    QCOMPARE(out, QString());
    QVERIFY2(refusal.endsWith(QStringLiteral("The log was altered: no checkpoint is given for it.\n")),
             qPrintable(refusal));

    // The whole log dropped.
    if (postgres()) {
        exec(QStringLiteral("DROP TABLE production_log, production_stations, production_claims, "
                            "production_log_version"));
    } else {
        cleanup();
        QVERIFY(QFile::remove(m_spec));
    }
    out.clear();
    err.clear();
    QCOMPARE(run(verify, &out, &err), 1);
    QCOMPARE(err, QString());
    QVERIFY2(out.startsWith(QStringLiteral("station-a: the production log is gone (")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("); the checkpoint names 5 rows\nstation-b: the production log is gone (")),
             qPrintable(out));
    // Without checkpoints, a missing log is only a log that cannot be opened.
    LogCommandOptions plain;
    plain.verify = true;
    QCOMPARE(run(plain, &out, &err), 3);
}

void TestProductionLog::logCommandTracesOneUnit() {
    // SN0000001: an attempt that failed after its record was sent, the beacon declared scrapped, a fresh beacon done
    // on another station. SN0000002 is another unit; SN0000003 has a claim without end.
    ProductionLog lineA(QStringLiteral("line-a"), keyOf(QStringLiteral("line-a")));
    ProductionLog lineB(QStringLiteral("line-b"), keyOf(QStringLiteral("line-b")));
    QVERIFY2(lineA.open(m_spec), qPrintable(lineA.errorString()));
    QVERIFY2(lineB.open(m_spec), qPrintable(lineB.errorString()));
    const auto at = [](const char *time) { return QDateTime::fromString(QLatin1String(time), Qt::ISODateWithMs); };
    Attempt claim = attemptAt({}, QStringLiteral("SN0000001"), AttemptOutcome::Aborted, QStringLiteral("211000001"));
    claim.time = at("2024-05-01T10:00:00.000Z");
    claim.recordCrc.clear();
    claim.firmwareAfter.clear();
    claim.message.clear();
    claim.planSha256 = QStringLiteral("cd").repeated(32);
    claim.firmwareFile = QStringLiteral("C:\\firmware\\2.1.7.zeo");
    claim.firmwareSha256 = QStringLiteral("ab").repeated(32);
    claim.ownMmsiBefore = QStringLiteral("211999999");
    claim.bootloaderBefore = QStringLiteral("1.04");
    claim.hwRevBefore = QStringLiteral("02");
    claim.shipsBefore = QStringLiteral("244123456,,,,,,,");
    const ClaimResult first = lineA.claim(claim);
    QCOMPARE(statusName(first.status), QStringLiteral("Claimed"));
    Attempt failed = claim;
    failed.time = at("2024-05-01T10:00:12.500Z");
    failed.outcome = AttemptOutcome::Mismatch;
    failed.recordCrc = QStringLiteral("1A2B3C4D");
    failed.message = QStringLiteral("device information: serial reads \x1b[2J, written SN0000001");
    failed.firmwareAfter = QStringLiteral("2.1.7");
    failed.imageSha256 = failed.firmwareSha256;
    failed.bootloaderAfter = QStringLiteral("1.04");
    failed.hwRevAfter = QStringLiteral("02");
    QVERIFY2(lineA.endAttempt(first.claim, failed), qPrintable(lineA.errorString()));
    const ScrapResult scrapped =
        lineA.scrap(QStringLiteral("SN0000001"), QStringLiteral("housing cracked"), QStringLiteral("quality"));
    QVERIFY2(scrapped.status == ScrapResult::Status::Scrapped, qPrintable(scrapped.message));
    QVERIFY(lineB.claim(attemptAt({}, QStringLiteral("SN0000003"), AttemptOutcome::Aborted)).status ==
            ClaimResult::Status::Claimed);
    Attempt again = attemptAt({}, QStringLiteral("SN0000001"), AttemptOutcome::Aborted, QStringLiteral("211000001"));
    again.time = at("2024-05-01T11:00:00.000Z");
    again.port = QStringLiteral("COM7");
    again.operatorName = QStringLiteral("anna");
    again.recordCrc.clear();
    again.ships = QStringLiteral(",211000777,,,,,,");
    const ClaimResult second = lineB.claim(again);
    QCOMPARE(statusName(second.status), QStringLiteral("Claimed"));
    Attempt done = again;
    done.time = at("2024-05-01T11:00:07.250Z");
    done.outcome = AttemptOutcome::Done;
    done.recordCrc = QStringLiteral("5E6F7A8B");
    done.firmwareAfter = QStringLiteral("2.1.7");
    done.message = QStringLiteral("run 42");
    done.ownMmsiAfter = QStringLiteral("211000001");
    done.shipsAfter = QStringLiteral(",211000777,,,,,,");
    QVERIFY2(lineB.endAttempt(second.claim, done), qPrintable(lineB.errorString()));
    QVERIFY(lineA.append(attemptAt(QStringLiteral("2024-05-02T10:00:00.000Z"), QStringLiteral("SN0000002"))));

    const auto run = [this](const QString &serial) {
        LogCommandOptions options;
        options.db = m_spec;
        options.serial = serial;
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const int code = runLogCommand(options, outStream, errStream);
        outStream.flush();
        errStream.flush();
        return std::tuple{code, out, err};
    };
    ProductionLog reader;
    QVERIFY(reader.open(m_spec, ProductionLog::Access::ReadOnly));
    const auto rows = reader.list({{}, QStringLiteral("SN0000001"), {}});
    QVERIFY(rows);
    QString scrapTime;
    for (const LogEntry &row : *rows)
        if (row.kind == QLatin1String(row_kind::kScrap))
            scrapTime = row.time;
    QVERIFY(!scrapTime.isEmpty());
    const QString plan = QStringLiteral("cd").repeated(32);
    const QString image = QStringLiteral("ab").repeated(32);
    const auto [code, out, err] = run(QStringLiteral("SN0000001"));
    QCOMPARE(code, 0);
    QCOMPARE(err, QString());
    QCOMPARE(out,
             QStringLiteral(
                 "Serial SN0000001: done by station line-b at 2024-05-01T11:00:07.250Z; 2 attempts, 1 failed.\n"
                 "\n"
                 "Attempt 1: mismatch\n"
                 "  station   line-a, port /dev/ttyUSB0, operator tester, program 2.1.0\n"
                 "  claimed   2024-05-01T10:00:00.000Z (row 1), plan line 2, plan SHA-256 %1\n"
                 "  ended     2024-05-01T10:00:12.500Z (row 2), after 12.5 s\n"
                 "  message   device information: serial reads \\x1B[2J, written SN0000001\n"
                 "  written   model M100, hw rev 3, date 010524, own MMSI 211000001, motherships kept as they were; "
                 "record CRC 1A2B3C4D\n"
                 "  firmware  update file C:\\firmware\\2.1.7.zeo, sent (SHA-256 %2); the beacon runs 2.1.7, image "
                 "SHA-256 %2\n"
                 "  before    firmware 1.0.0, bootloader 1.04, hw rev 02, serial none, own MMSI 211999999, motherships "
                 "1 244123456\n"
                 "  after     firmware 2.1.7, bootloader 1.04, hw rev 02, own MMSI not read, motherships not read\n"
                 "\n"
                 "Scrapped at %3 (row 3), station line-a, operator quality: housing cracked\n"
                 "\n"
                 "Attempt 2: done\n"
                 "  station   line-b, port COM7, operator anna, program 2.1.0\n"
                 "  claimed   2024-05-01T11:00:00.000Z (row 2), plan line 2, plan SHA-256 not recorded\n"
                 "  ended     2024-05-01T11:00:07.250Z (row 3), after 7.3 s\n"
                 "  message   run 42\n"
                 "  written   model M100, hw rev 3, date 010524, own MMSI 211000001, motherships 2 211000777; record "
                 "CRC 5E6F7A8B\n"
                 "  firmware  no update file; the beacon runs 2.1.7, image SHA-256 not known\n"
                 "  before    firmware 1.0.0, bootloader not read, hw rev not read, serial none, own MMSI not read, "
                 "motherships not read\n"
                 "  after     firmware 2.1.7, bootloader not read, hw rev not read, own MMSI 211000001, motherships "
                 "2 211000777\n")
                 .arg(plan, image, scrapTime));

    // A claim without end, and a serial the log does not know.
    const auto [openCode, openOut, openErr] = run(QStringLiteral("SN0000003"));
    QCOMPARE(openCode, 0);
    QVERIFY2(openOut.startsWith(QStringLiteral("Serial SN0000003: an attempt is open; 1 attempt, 0 failed.\n\n"
                                               "Attempt 1: open (no end in the log)\n")),
             qPrintable(openOut));
    QVERIFY2(!openOut.contains(QStringLiteral("  after ")), qPrintable(openOut));
    const auto [unknownCode, unknownOut, unknownErr] = run(QStringLiteral("SN0000009"));
    QCOMPARE(unknownCode, 0);
    QCOMPARE(unknownOut, QStringLiteral("No rows.\n"));
}

void TestProductionLog::rowsOfTheSecondFormAfterTheUpgrade() {
    // Rows that a program before the third form signed stay intact in an upgraded log; what they do not sign stays
    // empty, and a value put there afterwards is a change.
    fillSampleLog();
    exec(QStringLiteral("UPDATE production_log SET row_format = 2 WHERE station = 'station-a'"));
    forge(QStringLiteral("station-a"), 1, keyOf(QStringLiteral("station-a")));
    ProductionLog log;
    QVERIFY(log.open(m_spec, ProductionLog::Access::ReadOnly));
    auto report = log.verify();
    QVERIFY2(report, qPrintable(log.errorString()));
    QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));

    exec(QStringLiteral("UPDATE production_log SET image_sha256 = '%1' WHERE station = 'station-a' AND seq = 3")
             .arg(QStringLiteral("ef").repeated(32)));
    exec(QStringLiteral(
        "UPDATE production_log SET own_mmsi_after = '211999999' WHERE station = 'station-b' AND seq = 2"));
    report = log.verify();
    QVERIFY2(report, qPrintable(log.errorString()));
    QCOMPARE(describe(report->breaks),
             (QStringList{"station-a/Changed/3: row 3 was changed: its fields do not match its hash",
                          "station-b/Changed/2: row 2 was changed: its fields do not match its hash"}));
}

void TestProductionLog::logCommandJson() {
    const QStringList hashes = fillPrintingLog(m_spec);
    QCOMPARE(hashes.size(), 6);
    const auto json = [this](LogCommandOptions options) {
        options.db = m_spec;
        options.json = true;
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        const int code = runLogCommand(options, outStream, errStream);
        outStream.flush();
        return std::pair{code, out};
    };
    const auto [listCode, listText] = json({});
    QCOMPARE(listCode, 0);
    QVERIFY(listText.endsWith(u'\n'));
    // Nothing from the log reaches the terminal unescaped.
    QVERIFY2(!listText.contains(QChar(0x1b)), qPrintable(listText));
    const QJsonArray rows = QJsonDocument::fromJson(listText.toUtf8()).array();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[1].toObject().value("serial").toString(), QStringLiteral("=HYPERLINK(\"x\")"));
    QCOMPARE(rows[1].toObject().value("message").toString(), QStringLiteral("Error, \"Next\" missing\r\n"));
    QCOMPARE(rows[2].toObject().value("message").toString(), QStringLiteral("-\x1b[31m no answer"));
    QCOMPARE(rows[0].toObject().value("hash").toString(), hashes[0]);
    QCOMPARE(rows[0].toObject().value("signature").toString(), hashes[3]);
    QCOMPARE(rows[0].toObject().value("operator").toString(), QStringLiteral("tester"));

    LogCommandOptions verify;
    verify.verify = true;
    const auto [verifyCode, verifyText] = json(verify);
    QCOMPARE(verifyCode, 0);
    const QJsonObject report = QJsonDocument::fromJson(verifyText.toUtf8()).object();
    QCOMPARE(report.value("intact").toBool(), true);
    QCOMPARE(report.value("stations").toArray().size(), 2);
    QCOMPARE(report.value("stations").toArray()[0].toObject().value("public_key").toString(),
             keyOf(QStringLiteral("line-1"))->publicKeyHex());

    LogCommandOptions checkpoint;
    checkpoint.checkpoint = true;
    const auto [checkpointCode, checkpointText] = json(checkpoint);
    QCOMPARE(checkpointCode, 0);
    const QJsonArray checkpoints =
        QJsonDocument::fromJson(checkpointText.toUtf8()).object().value("checkpoints").toArray();
    QCOMPARE(checkpoints.size(), 2);
    QCOMPARE(checkpoints[0].toObject().value("head_hash").toString(), hashes[1]);
    QString why;
    QVERIFY2(Checkpoint::parse(checkpoints[1].toObject().value("line").toString(), &why), qPrintable(why));
}

void TestProductionLog::appendOnlyRolesSuffice() {
    if (!postgres()) {
        QSKIP("roles are PostgreSQL's");
    }
    // As the README sets them up: a role that owns the log's tables, and stations that may add to the log and read
    // it, and add and remove claims.
    const QStringList setup{
        "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'log_owner') THEN "
        "CREATE ROLE log_owner LOGIN; CREATE ROLE log_station NOLOGIN; CREATE ROLE station_7 LOGIN IN ROLE "
        "log_station; END IF; END $$",
        "DROP SCHEMA IF EXISTS production CASCADE",
        "CREATE SCHEMA production AUTHORIZATION log_owner",
        "ALTER ROLE log_owner SET search_path = production",
        "ALTER ROLE station_7 SET search_path = production",
    };
    for (const QString &sql : setup) {
        exec(sql);
    }
    const QString owner = QString(m_spec).replace(LocalPostgres::user() + u'@', QStringLiteral("log_owner@"));
    const QString station = QString(m_spec).replace(LocalPostgres::user() + u'@', QStringLiteral("station_7@"));
    {
        LogCommandOptions upgrade;
        upgrade.db = owner;
        upgrade.upgrade = true;
        QString out;
        QString err;
        QTextStream outStream(&out);
        QTextStream errStream(&err);
        QCOMPARE(runLogCommand(upgrade, outStream, errStream), 0);
        errStream.flush();
        QCOMPARE(err, QString());
    }
    for (const char *sql :
         {"GRANT USAGE ON SCHEMA production TO log_station",
          "GRANT SELECT ON production.production_log_version TO log_station",
          "GRANT SELECT, INSERT ON production.production_log, production.production_stations TO log_station",
          "GRANT SELECT, INSERT, DELETE ON production.production_claims TO log_station"}) {
        exec(QString::fromLatin1(sql));
    }

    {
        ProductionLog log(QStringLiteral("station-7"), keyOf(QStringLiteral("station-7")));
        QVERIFY2(log.open(station), qPrintable(log.errorString()));
        const Claim first = claimed(log, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
        QCOMPARE(first.seq, 1);
        QVERIFY2(log.endAttempt(first, ending(AttemptOutcome::Done)), qPrintable(log.errorString()));
        QVERIFY2(log.append(attemptAt({}, QStringLiteral("SN0000002"), AttemptOutcome::NoAnswer)),
                 qPrintable(log.errorString()));
        claimed(log, QStringLiteral("SN0000003"), QStringLiteral("211000003"));
        QCOMPARE(log.openClaims()->size(), 1);
        const auto report = log.verify();
        QVERIFY2(report, qPrintable(log.errorString()));
        QVERIFY2(report->intact(), qPrintable(describe(report->breaks).join(u'\n')));
        QCOMPARE(report->stations.first().rows, 4);
        QVERIFY(log.checkpoints());
    }
    // What the station may not do, as the station.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("station_7"));
        db.setHostName(m_postgres.socketFolder());
        db.setUserName(QStringLiteral("station_7"));
        db.setDatabaseName(LocalPostgres::database());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM production_log")));
        for (const char *sql : {"UPDATE production_log SET own_mmsi = '211999999' WHERE seq = 1",
                                "DELETE FROM production_log WHERE seq = 4", "TRUNCATE production_log",
                                "UPDATE production_stations SET public_key = 'x'", "DELETE FROM production_stations",
                                "DROP TABLE production_log", "UPDATE production_log_version SET version = 2"}) {
            QVERIFY2(!q.exec(QString::fromLatin1(sql)), sql);
            QVERIFY2(q.lastError().text().contains(QStringLiteral("permission denied")) ||
                         q.lastError().text().contains(QStringLiteral("must be owner")),
                     qPrintable(q.lastError().text()));
        }
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("station_7"));
    exec(QStringLiteral("DROP SCHEMA production CASCADE"));
}

void TestProductionLog::stationLoginsWriteOnlyTheirOwn() {
    if (!postgres()) {
        QSKIP("logins are PostgreSQL's");
    }
    // Two station logins on one shared log, with the rights the README gives them.
    for (const char *sql :
         {"DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'log_owner') THEN CREATE ROLE log_owner "
          "LOGIN; CREATE ROLE log_station NOLOGIN; CREATE ROLE station_7 LOGIN IN ROLE log_station; END IF; END $$",
          "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'station_8') THEN CREATE ROLE station_8 "
          "LOGIN IN ROLE log_station; END IF; END $$",
          "DROP SCHEMA IF EXISTS production CASCADE", "CREATE SCHEMA production AUTHORIZATION log_owner",
          "ALTER ROLE log_owner SET search_path = production", "ALTER ROLE station_7 SET search_path = production",
          "ALTER ROLE station_8 SET search_path = production"}) {
        exec(QString::fromLatin1(sql));
    }
    const auto as = [this](const QString &login) {
        return QString(m_spec).replace(LocalPostgres::user() + u'@', login + u'@');
    };
    {
        ProductionLog owner;
        QVERIFY2(owner.open(as(QStringLiteral("log_owner"))), qPrintable(owner.errorString()));
    }
    for (const char *sql :
         {"GRANT USAGE ON SCHEMA production TO log_station",
          "GRANT SELECT ON production.production_log_version TO log_station",
          "GRANT SELECT, INSERT ON production.production_log, production.production_stations TO log_station",
          "GRANT SELECT, INSERT, DELETE ON production.production_claims TO log_station"}) {
        exec(QString::fromLatin1(sql));
    }
    ProductionLog seven(QStringLiteral("station-7"), keyOf(QStringLiteral("station-7")));
    QVERIFY2(seven.open(as(QStringLiteral("station_7"))), qPrintable(seven.errorString()));
    const Claim held = claimed(seven, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    ProductionLog eight(QStringLiteral("station-8"), keyOf(QStringLiteral("station-8")));
    QVERIFY2(eight.open(as(QStringLiteral("station_8"))), qPrintable(eight.errorString()));
    QVERIFY2(eight.registerStation(), qPrintable(eight.errorString()));

    // station_8 under station-7's name: a station the login did not register, rows, claims, ends of claims.
    ProductionLog posing(QStringLiteral("station-7"), keyOf(QStringLiteral("station-7")));
    QVERIFY(posing.open(as(QStringLiteral("station_8"))));
    QVERIFY(!posing.append(attemptAt({}, QStringLiteral("SN0000002"))));
    QVERIFY2(posing.errorString().contains(QStringLiteral("row-level security")), qPrintable(posing.errorString()));
    QCOMPARE(statusName(posing.claim(attemptAt({}, QStringLiteral("SN0000003"))).status), QStringLiteral("Failed"));
    QVERIFY(!posing.endAttempt(held, ending(AttemptOutcome::Done)));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("station_8"));
        db.setHostName(m_postgres.socketFolder());
        db.setUserName(QStringLiteral("station_8"));
        db.setDatabaseName(LocalPostgres::database());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("DELETE FROM production_claims WHERE station = 'station-7'")));
        QCOMPARE(q.numRowsAffected(), 0);
        QVERIFY(!q.exec(QStringLiteral("INSERT INTO production_stations (station, public_key, registered_at, login) "
                                       "VALUES ('station-9', 'ab', '2024-01-01T00:00:00.000Z', 'station_7')")));
        QVERIFY(!q.exec(QStringLiteral("INSERT INTO production_claims VALUES ('SN0000004', '211000004', "
                                       "'station-7', 99, '2024-01-01T00:00:00.000Z')")));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("station_8"));
    // station-7's claim stands, and ends by station-7.
    QCOMPARE(seven.openClaims()->size(), 1);
    QVERIFY2(seven.endAttempt(held, ending(AttemptOutcome::Done)), qPrintable(seven.errorString()));
    const auto report = seven.verify();
    QVERIFY(report && report->intact());
    exec(QStringLiteral("DROP SCHEMA production CASCADE"));
}

void TestProductionLog::journalKeepsAndReplaysOutcomes() {
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY(log.open(m_spec));
    const Claim first = claimed(log, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    const Claim second = claimed(log, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QTemporaryDir dir;
    ProductionJournal journal(dir.filePath(QStringLiteral("journal.txt")));

    // The log is away: the outcomes go to the journal, each on disk when append() returns.
    Attempt done = ending(AttemptOutcome::Done, QStringLiteral("2024-05-01T10:00:00.000Z"));
    done.message = QStringLiteral("Programming successful.\n\x1b");
    Attempt failed = ending(AttemptOutcome::Mismatch, QStringLiteral("2024-05-01T10:05:00.000Z"));
    QVERIFY2(journal.append({log.address(), log.station(), first, done}), qPrintable(journal.errorString()));
    QFile file(journal.path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count('\n'), 1);
    file.close();
    QCOMPARE(int(QFileInfo(journal.path()).permissions() & ~(QFile::ReadUser | QFile::WriteUser)),
             int(QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(journal.append({log.address(), log.station(), second, failed}));
    // A record of another log and of another station stay for them.
    QVERIFY(journal.append({QStringLiteral("/elsewhere/log.sqlite"), log.station(), first, done}));
    QVERIFY(journal.append({log.address(), QStringLiteral("station-b"), first, done}));

    const auto contents = journal.read();
    QVERIFY2(contents, qPrintable(journal.errorString()));
    QCOMPARE(contents->records.size(), 4);
    QVERIFY(!contents->tornTail);
    QCOMPARE(contents->records[0].claim.serial, QStringLiteral("SN0000001"));
    QCOMPARE(contents->records[0].attempt.message, done.message);
    QCOMPARE(contents->records[0].attempt.time, done.time);
    QCOMPARE(contents->records[1].attempt.outcome, AttemptOutcome::Mismatch);

    ProductionJournal::ReplayReport report;
    QVERIFY2(journal.replay(log, &report), qPrintable(journal.errorString()));
    QCOMPARE(report.written, 2);
    QCOMPARE(report.alreadyLogged, 0);
    QCOMPARE(report.otherLogs, 2);
    QCOMPARE(log.openClaims()->size(), 0);
    const auto rows = log.list();
    QVERIFY(rows);
    QCOMPARE(rows->size(), 4);
    QCOMPARE(rows->at(2).kind, QStringLiteral("end"));
    QCOMPARE(rows->at(2).time, QStringLiteral("2024-05-01T10:00:00.000Z"));
    QCOMPARE(rows->at(2).message, done.message);
    QCOMPARE(rows->at(3).outcome, QStringLiteral("mismatch"));

    // Replayed again (the program died before it knew it was through): nothing is written twice.
    QVERIFY(journal.replay(log, &report));
    QCOMPARE(report.written, 0);
    QCOMPARE(report.alreadyLogged, 2);
    QCOMPARE(log.list()->size(), 4);
    QVERIFY(log.verify()->intact());
}

void TestProductionLog::journalTornLastRecord() {
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY(log.open(m_spec));
    const Claim first = claimed(log, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    const Claim second = claimed(log, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QTemporaryDir dir;
    ProductionJournal journal(dir.filePath(QStringLiteral("journal.txt")));
    QVERIFY(journal.append({log.address(), log.station(), first, ending(AttemptOutcome::Done)}));
    // A crash in the middle of the next write leaves part of a line.
    QByteArray whole;
    {
        QFile file(journal.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        whole = file.readAll();
    }
    {
        QFile file(journal.path());
        QVERIFY(file.open(QIODevice::Append));
        file.write(whole.left(whole.size() / 2));
    }
    auto contents = journal.read();
    QVERIFY2(contents, qPrintable(journal.errorString()));
    QCOMPARE(contents->records.size(), 1);
    QVERIFY(contents->tornTail);
    ProductionJournal::ReplayReport report;
    QVERIFY(journal.replay(log, &report));
    QCOMPARE(report.written, 1);

    // The next record cuts the torn part off and stands whole after the first.
    QVERIFY(journal.append({log.address(), log.station(), second, ending(AttemptOutcome::NoAnswer)}));
    contents = journal.read();
    QVERIFY2(contents, qPrintable(journal.errorString()));
    QCOMPARE(contents->records.size(), 2);
    QVERIFY(!contents->tornTail);
    QCOMPARE(contents->records[1].claim.serial, QStringLiteral("SN0000002"));
    QVERIFY(journal.replay(log, &report));
    QCOMPARE(report.written, 1);
    QCOMPARE(report.alreadyLogged, 1);
}

void TestProductionLog::journalDamagedRecordStopsReplay() {
    ProductionLog log(QStringLiteral("station-a"), keyOf(QStringLiteral("station-a")));
    QVERIFY(log.open(m_spec));
    const Claim first = claimed(log, QStringLiteral("SN0000001"), QStringLiteral("211000001"));
    const Claim second = claimed(log, QStringLiteral("SN0000002"), QStringLiteral("211000002"));
    QTemporaryDir dir;
    ProductionJournal journal(dir.filePath(QStringLiteral("journal.txt")));
    QVERIFY(journal.append({log.address(), log.station(), first, ending(AttemptOutcome::Done)}));
    QVERIFY(journal.append({log.address(), log.station(), second, ending(AttemptOutcome::Done)}));
    QByteArray bytes;
    {
        QFile file(journal.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
    }
    // A changed outcome in the first record: its checksum no longer fits.
    const qsizetype at = bytes.indexOf("\"done\"");
    QVERIFY(at > 0 && at < bytes.indexOf('\n'));
    bytes.replace(at, 6, "\"dona\"");
    {
        QFile file(journal.path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QVERIFY(!journal.read());
    QCOMPARE(journal.errorString(), QStringLiteral("line 1 of the journal %1 is damaged").arg(journal.path()));
    ProductionJournal::ReplayReport report;
    QVERIFY(!journal.replay(log, &report));
    QCOMPARE(report.written, 0);
    QCOMPARE(log.openClaims()->size(), 2);
}

QTEST_GUILESS_MAIN(TestProductionLog)
#include "tst_production_log.moc"
