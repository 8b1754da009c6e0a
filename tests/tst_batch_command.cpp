// The batch command's checks before any port is touched, with a preparer that counts its beacons in place of the
// beacon logic: a bad plan or option, a log that cannot be opened, a plan that contradicts the log.

#include "cli/batch_command.h"
#include "cli/log_command.h"
#include "codec/text_escape.h"
#include "sim/zeo_image.h"
#include "station/production_log.h"
#include "station/station_home.h"
#include "station/station_ports.h"
#include "support/open_terminal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counts the prepare() calls of all preparers in the process, whichever port they serve; it is
// atomic so that the count holds even if ports work at the same time. Nothing lowers it, so a test
// that compares it with a number sets it to 0 first, and runs after that add up until the next
// reset.
std::atomic_int g_prepared{0};

// Every beacon it finds is a fresh one, and the next comes as soon as one is done.
class CountingPreparer : public BeaconPreparer {
public:
    // Answers at once with a fixed identity and ignores the stop flag. The serial and own MMSI are
    // not among those in kPlan, so a beacon found here cannot be taken for one that already holds
    // a row of the plan.
    BeaconLook look(const std::atomic_bool &) override {
        BeaconLook look;
        look.state = BeaconLook::State::Answers;
        look.ownMmsi = QStringLiteral("211234560");
        look.firmware = QStringLiteral("2.1.7");
        look.serial = QStringLiteral("260001234");
        return look;
    }
    // Succeeds without any device: what was seen before is copied to the result's after side and
    // only the own MMSI is replaced by the row's. A row without a date gets 150326, so the result
    // has a date either way.
    BeaconResult prepare(const PlanRow &row, const BeaconLook &before) override {
        // As a beacon's record is about to be sent.
        QString error;
        // A failed note ends the whole test program through qFatal. The counter rises only after
        // this succeeded, so g_prepared counts beacons whose writing was noted.
        if (!noteWriting(&error))
            qFatal("cannot note the writing: %s", qPrintable(error));
        ++g_prepared;
        BeaconResult result;
        result.date = row.date.isEmpty() ? QStringLiteral("150326") : row.date;
        result.outcome = AttemptOutcome::Done;
        result.after = before;
        result.after.ownMmsi = row.ownMmsi;
        return result;
    }
    // Does not wait, so one port can work through several rows in a single run, for instance both
    // rows of kPlan on port A. A raised stop flag is told apart from a swap.
    Swap awaitNextBeacon(const BeaconLook &, const std::atomic_bool &stop) override {
        return stop ? Swap::Stopped : Swap::AfterQuiet;
    }
};

// What a FILE received.
struct Capture {
    // The batch writes to C streams, so this is an unnamed temporary file that disappears when
    // closed. The Capture owns it: it stays a local of the test, is handed on as a raw pointer,
    // and has to outlive the run that writes to it.
    std::FILE *file = std::tmpfile();
    ~Capture() { std::fclose(file); }
    // Can be called repeatedly, as the tests do: it rewinds before it reads and ends at the end of
    // the file.
    QString text() const {
        std::fflush(file);
        std::rewind(file);
        QByteArray bytes;
        char buffer[4096];
        // Stops when fread returns 0: a text of 5000 bytes comes as 4096, then 904, then nothing.
        // The bytes are decoded only after the loop, so a UTF-8 character that straddles two
        // chunks stays whole.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, qsizetype(n));
        return QString::fromUtf8(bytes);
    }
};

const QByteArray kPlan = "serial,model,hw_rev,own_mmsi,date\n"
                         "260000001,4711,3,972000001,150326\n"
                         "260000002,4711,3,972000002,150326\n";

// Options for a batch on `ports` with `plan` written to a file in `dir` and the log beside it.
BatchRequest optionsFor(const QTemporaryDir &dir, const QByteArray &plan, const QStringList &ports) {
    // The file is flushed and closed by the destructor on return, so the batch finds a complete
    // plan. Only its name is kept in the request.
    QFile planFile(dir.filePath("plan.csv"));
    if (planFile.open(QIODevice::WriteOnly))
        planFile.write(plan);
    // The log and the station folder are only named here, not made, which lets tests check that a
    // refused batch left neither behind. Both lie in the test's own folder, so no key or
    // remembered log passes from one test to the next; the folder must outlive the request.
    BatchRequest options;
    options.plan = planFile.fileName();
    options.ports = ports;
    options.db = dir.filePath("log.sqlite");
    options.stationFolder = dir.filePath("station");
    return options;
}

// The lines of a batch's messages without the one that names the station and its key.
QString withoutStationLine(const QString &text) {
    // Splitting and joining at the line feed keeps the final one: "Station x, ...\nNothing was
    // sent.\n" becomes "Nothing was sent.\n". The match is on the start of the line and on case,
    // so a warning that mentions a station in its middle stays.
    QStringList lines = text.split('\n');
    lines.removeIf([](const QString &line) { return line.startsWith("Station "); });
    return lines.join('\n');
}

// Texts that would steer a terminal: a window title, clearing the screen, a bell, the text turned around.
const QString kSteering = QStringLiteral("\x1b]0;owned\x07\x1b[2J\u202e");

// A beacon that answers with such texts in everything it reports, and fails.
class SteeringPreparer : public CountingPreparer {
public:
    // Only the firmware text is replaced. The state stays Answers, so the batch goes on to prepare
    // this beacon instead of stopping at the look.
    BeaconLook look(const std::atomic_bool &stop) override {
        BeaconLook look = CountingPreparer::look(stop);
        look.firmware = kSteering;
        return look;
    }
    // The base runs first, so the writing is noted and counted as for a good beacon; only then is
    // the result turned into a failure. The steering text goes into both the message and the
    // firmware field, two separate ways to the output.
    BeaconResult prepare(const PlanRow &row, const BeaconLook &before) override {
        BeaconResult result = CountingPreparer::prepare(row, before);
        result.outcome = AttemptOutcome::NoAnswer;
        result.message = QStringLiteral("no answer ") + kSteering;
        result.firmwareBefore = kSteering;
        return result;
    }
};

// Runs SQL on the log file behind the station's back, as someone with access to the database could.
QString alterLog(const QString &db, const QStringList &statements) {
    // Stays empty while things go well and then holds the first error. After that the remaining
    // statements are skipped, also when the database could not be opened, so callers compare the
    // return value with an empty string.
    QString problem;
    {
        // A connection name of its own keeps this apart from other connections in the process. The
        // inner block destroys the connection object and its queries before removeDatabase() is
        // called, since Qt wants no object using a connection when it is removed.
        QSqlDatabase sql = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("alter"));
        sql.setDatabaseName(db);
        if (!sql.open())
            problem = sql.lastError().text();
        for (const QString &statement : statements) {
            QSqlQuery q(sql);
            if (problem.isEmpty() && !q.exec(statement))
                problem = q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("alter"));
    return problem;
}

} // namespace

// Qt Test calls each private slot as a test and runs it once for each row of the slot with the
// same name and "_data" at its end. A test works in a temporary folder of its own; what they share
// is g_prepared and the names of the SQL connections, which must be removed again after use.
class TestBatchCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusedBeforeAnyBeacon_data();
    void refusedBeforeAnyBeacon();
    void resultsAndClosingLine();
    void secondRunFindsEverythingDone();
    void jsonEndsWithTheToolsObject_data();
    void jsonEndsWithTheToolsObject();
    void logThatIsGoneIsNotMadeAgain_data();
    void logThatIsGoneIsNotMadeAgain();
    void aMalformedStationBlocksNoOther();
    void refusedWithoutRoomForTheJournal();
    void thePlanOfAnotherLogIsRefused();
    void stationKeyKeptPrivate();
    void portsMustBeTerminalsGivenOnce_data();
    void portsMustBeTerminalsGivenOnce();
    void portThatIsNoTerminalRefusedBeforeAnything();
    void outsideTextIsEscaped_data();
    void outsideTextIsEscaped();
};

// Each row is one reason to refuse and the exact text on standard error. Exit code 2 stands with a
// wrong option or plan, or a plan that contradicts the log; 3 stands with a log that cannot be
// opened.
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
    // 256 is the first value beyond the allowed range. The plan has no date column here, and the
    // message is about the revision alone, so leaving that column out is not what gets the plan
    // refused.
    QTest::newRow("bad row") << QByteArray("serial,model,hw_rev,own_mmsi\n260000001,4711,256,972000001\n")
                             << QStringList{"A"} << "%1/log.sqlite" << QStringList{} << 2
                             << "%1/plan.csv: line 2: Hardware-Revision must be from 0 to 255.\n"
                                "Nothing was sent.\n";
    // The quotes make the comma part of the CSV field, so the row still splits into four columns
    // and the serial itself is what gets refused.
    QTest::newRow("serial with a comma")
        << QByteArray("serial,model,hw_rev,own_mmsi\n\"2600,0001\",4711,3,972000001\n") << QStringList{"A"}
        << "%1/log.sqlite" << QStringList{} << 2
        << "%1/plan.csv: line 2: Serial-Number \"2600,0001\" holds \",\", which the device line cannot carry.\n"
           "Nothing was sent.\n";
    QTest::newRow("log in a folder that does not exist")
        << kPlan << QStringList{"A"} << "%1/missing/log.sqlite" << QStringList{} << 3
        << "The production log cannot be opened: cannot open the production log %1/missing/log.sqlite: the folder "
           "%1/missing does not exist\nNothing was sent.\n";
    QTest::newRow("serial done with another MMSI")
        << kPlan << QStringList{"A"} << "%1/log.sqlite" << QStringList{"260000002=972000099"} << 2
        << "%1/plan.csv: line 3: serial \"260000002\" is already done with own MMSI \"972000099\", the plan says "
           "972000002\nNothing was sent.\n";
    QTest::newRow("own MMSI done under another serial")
        << kPlan << QStringList{"A"} << "%1/log.sqlite" << QStringList{"260299999=972000001"} << 2
        << "%1/plan.csv: line 2: own MMSI 972000001 is already done under serial \"260299999\", the plan gives it to "
           "serial \"260000001\"\nNothing was sent.\n";
    QTest::newRow("log in memory") << kPlan << QStringList{"A"} << ":memory:" << QStringList{} << 2
                                   << "batch: --db: a database in memory is lost when the program ends: name an "
                                      "SQLite file or a postgresql:// address\n";
    QTest::newRow("log in a database of an unknown kind")
        << kPlan << QStringList{"A"} << "mysql://x" << QStringList{} << 2
        << "batch: --db: mysql:// is no kind of database this program knows: name an SQLite file or a postgresql:// "
           "address\n";
    QTest::newRow("log of a blank name") << kPlan << QStringList{"A"} << " " << QStringList{} << 2
                                         << "batch: --db: no database given: name an SQLite file or a postgresql:// "
                                            "address\n";
}

void TestBatchCommand::refusedBeforeAnyBeacon() {
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, ports);
    QFETCH(QString, db);
    QFETCH(QStringList, logged);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, plan, ports);
    options.db = db.contains("%1") ? db.arg(dir.path()) : db;
    // Fills the log under another station's name with a fresh key, so the contradiction has to be
    // found in rows this station did not write. An entry such as "260000002=972000099" is cut at
    // the equals sign into serial and MMSI. The log object goes out of scope before the batch
    // opens the same file.
    if (!logged.isEmpty()) {
        ProductionLog log(QStringLiteral("station-0"), StationKey::generate());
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
        options, [](const QString &) { return std::make_unique<CountingPreparer>(); }, {}, out.file, err.file);
    QCOMPARE(code, exitCode);
    // arg() fills each %1 in the text, so a message that names the folder twice, as the one about
    // the folder that does not exist does, needs only one argument.
    QCOMPARE(withoutStationLine(err.text()), message.contains("%1") ? message.arg(dir.path()) : message);
    QCOMPARE(out.text(), QString());
    QCOMPARE(g_prepared.load(), 0);
    // A wrong option or plan must be noticed before the log is created. Rows with earlier entries
    // are left out because the test itself made the file for them.
    if (code == 2 && logged.isEmpty())
        QVERIFY(!QFile::exists(options.db));
}

void TestBatchCommand::resultsAndClosingLine() {
    QTemporaryDir dir;
    const BatchRequest options = optionsFor(dir, kPlan, {"A", "B"});
    g_prepared = 0;
    Capture out, err;
    const int code = runBatch(
        options, [](const QString &) { return std::make_unique<CountingPreparer>(); }, {}, out.file, err.file);
    QCOMPARE(code, 0);
    QCOMPARE(g_prepared.load(), 2);
    // The two ports may finish in either order, so the lines are sorted before they are compared.
    // The expected text still fixes which port gets which row: the first row goes to A, the second
    // to B.
    QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines, (QStringList{"260000001 on A: done", "260000002 on B: done"}));
    // Not a terminal: one plain line per step of each port, and the closing line.
    QVERIFY2(err.text().endsWith("2 of 2 beacons done.\n"), qPrintable(err.text()));
    // The multiline option lets ^ and $ match at each line's ends, so this asks for one complete
    // line somewhere in the messages, not for the whole text.
    QVERIFY2(err.text().contains(QRegularExpression("^A  260000001  starting$", QRegularExpression::MultilineOption)),
             qPrintable(err.text()));
    // The station and its key first; its closing checkpoint before the closing line, for the operator to keep.
    QVERIFY2(err.text().startsWith(QStringLiteral("Station %1, public key ").arg(QSysInfo::machineHostName())),
             qPrintable(err.text()));
    // The first capture is the checkpoint without its label, in the form Checkpoint::parse()
    // reads, so what an operator copies from the screen is what gets parsed here.
    const QRegularExpression closing("^Checkpoint \\(keep it outside the database\\): (orvane-checkpoint v1 .*)$",
                                     QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = closing.match(err.text());
    QVERIFY2(match.hasMatch(), qPrintable(err.text()));
    QString why;
    const auto checkpoint = Checkpoint::parse(match.captured(1), &why);
    QVERIFY2(checkpoint, qPrintable(why));
    // A claim and its end for each beacon.
    QCOMPARE(checkpoint->rows, 4);
    // Checks the printed checkpoint against the stored log. Opening it read-only makes sure that
    // the check itself adds nothing to the rows it verifies.
    ProductionLog log;
    QVERIFY(log.open(options.db, ProductionLog::Access::ReadOnly));
    QCOMPARE(log.verify({*checkpoint})->intact(), true);
}

// The first run finishes the plan with JSON output, the second repeats it with the same log and
// station folder as text. Finished rows are recognised from the log, so the second run prepares
// nothing and has no results to print.
void TestBatchCommand::secondRunFindsEverythingDone() {
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file, BatchOutput::Json), 0);
        const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
        // Two result lines, one for each beacon, and the closing object.
        QCOMPARE(lines.size(), 3);
        // Last, the tool's one object with the station's closing checkpoint.
        const QJsonObject closing = QJsonDocument::fromJson(lines.last().toUtf8()).object();
        QCOMPARE(closing.value("command").toString(), QString("batch"));
        QCOMPARE(closing.value("format").toInt(), 1);
        QCOMPARE(closing.value("ok").toBool(), true);
        // The default of -1 matters: without it a field that is absent or not a number would read
        // as 0 and pass for success.
        QCOMPARE(closing.value("exit_code").toInt(-1), 0);
        QVERIFY(!closing.contains("error"));
        QCOMPARE(closing.value("summary").toObject().value("done").toInt(), 2);
        QCOMPARE(closing.value("checkpoint").toObject().value("rows").toInt(), 4);
        QVERIFY(closing.value("checkpoint").toObject().value("line").toString().startsWith("orvane-checkpoint v1 "));
        const QJsonObject first = QJsonDocument::fromJson(lines.first().toUtf8()).object();
        QCOMPARE(first.value("serial").toString(), QString("260000001"));
        QCOMPARE(first.value("outcome").toString(), QString("done"));
        QCOMPARE(first.value("logged").toBool(), true);
        QCOMPARE(first.value("line").toInt(), 2);
    }
    g_prepared = 0;
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    QCOMPARE(g_prepared.load(), 0);
    QCOMPARE(withoutStationLine(err.text()), QString("All 2 rows of the plan are done.\n"));
    QCOMPARE(out.text(), QString());
}

// An empty db means that the request's own log is used and filled by a run beforehand. The two
// others are refused, one as a usage error with code 2 and one as a log error with code 3; the
// message column holds only the beginning of the text.
void TestBatchCommand::jsonEndsWithTheToolsObject_data() {
    QTest::addColumn<QString>("db");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("everything done already") << "" << 0 << ""
                                             << "";
    QTest::newRow("a log that cannot hold a log") << "mysql://nowhere/log" << 2 << "usage"
                                                  << "batch: --db: ";
    QTest::newRow("a log that cannot be opened") << "%1/no/such/folder/log.sqlite" << 3 << "log"
                                                 << "The production log cannot be opened: ";
}

void TestBatchCommand::jsonEndsWithTheToolsObject() {
    QFETCH(QString, db);
    QFETCH(int, exitCode);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    if (db.isEmpty()) {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    } else {
        options.db = db.contains("%1") ? db.arg(dir.path()) : db;
    }
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file, BatchOutput::Json), exitCode);
    const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
    // No beacon is prepared in any of the three cases, so standard output holds the closing object
    // and nothing else.
    QCOMPARE(lines.size(), 1);
    QJsonParseError parsed;
    const QJsonObject object = QJsonDocument::fromJson(lines.first().toUtf8(), &parsed).object();
    QCOMPARE(parsed.error, QJsonParseError::NoError);
    QCOMPARE(object.value("format").toInt(), 1);
    QCOMPARE(object.value("command").toString(), QString("batch"));
    QCOMPARE(object.value("ok").toBool(), exitCode == 0);
    QCOMPARE(object.value("exit_code").toInt(-1), exitCode);
    // On success there is no "error" member; reading through it gives an empty object and then an
    // empty string, which equals the empty kind of that row.
    QCOMPARE(object.value("error").toObject().value("kind").toString(), kind);
    // The error's words are those on standard error.
    const QString words = object.value("error").toObject().value("message").toString();
    if (exitCode != 0) {
        QVERIFY2(words.startsWith(message), qPrintable(words));
        // The JSON message is the text of standard error on a single line: "...does not
        // exist\nNothing was sent.\n" is trimmed and its inner line feed becomes a blank.
        QCOMPARE(words, err.text().trimmed().split('\n').join(' '));
    } else {
        QVERIFY(!object.contains("error"));
        QCOMPARE(object.value("summary").toObject().value("remaining").toInt(-1), 0);
    }
}

// With the file or its tables gone there are no rows to compare, so the second line begins with
// the remembered checkpoint itself. With only the last row gone the message can say which rows are
// absent, and %1 is the station's name.
void TestBatchCommand::logThatIsGoneIsNotMadeAgain_data() {
    QTest::addColumn<QString>("loss");
    QTest::addColumn<QString>("message"); // after the first line, which names the log

    QTest::newRow("file deleted") << "delete"
                                  << "  orvane-checkpoint v1 ";
    QTest::newRow("tables dropped") << "drop"
                                    << "  orvane-checkpoint v1 ";
    QTest::newRow("last row deleted") << "tail"
                                      << "  %1: rows 4 to 4 are gone: the checkpoint names 4 rows, the log "
                                         "ends at row 3";
}

// Finishes a plan, damages the log, expects a refusal, and then starts again with newLog. The
// station folder stays the same throughout: what the station remembers of its log has to be kept
// outside the database, or a deleted file would look like a first start.
void TestBatchCommand::logThatIsGoneIsNotMadeAgain() {
    QFETCH(QString, loss);
    QFETCH(QString, message);
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    }
    if (loss == "delete") {
        QVERIFY(QFile::remove(options.db));
    } else {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "loss");
        db.setDatabaseName(options.db);
        QVERIFY(db.open());
        QSqlQuery q(db);
        if (loss == "drop") {
            // SQL parameters cannot stand for table names, so they are put into the statement as
            // text, from this fixed list.
            for (const char *table :
                 {"production_log", "production_stations", "production_claims", "production_log_version"})
                QVERIFY(q.exec(QStringLiteral("DROP TABLE %1").arg(QLatin1String(table))));
        } else {
            // The rows are claim, end, claim, end. Deleting number 4 leaves the first beacon
            // finished and the second one claimed without an end, with 3 rows in the log.
            QVERIFY(q.exec("DELETE FROM production_log WHERE seq = 4"));
        }
        // Assigning an empty query releases the statement before the connection closes.
        // removeDatabase() follows after the block, when the connection object is gone too.
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase("loss");

    g_prepared = 0;
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 3);
        const QStringList lines = err.text().split('\n');
        // Guards the indexing below. The text ends in a line feed, so more than three parts mean
        // at least three lines: the one naming the log, its details and the closing advice.
        QVERIFY2(lines.size() > 3, qPrintable(err.text()));
        QVERIFY2(lines[0].startsWith(QStringLiteral("The production log at %1 ").arg(options.db)),
                 qPrintable(err.text()));
        QVERIFY2(lines[1].startsWith(message.contains("%1") ? message.arg(QSysInfo::machineHostName()) : message),
                 qPrintable(err.text()));
        QVERIFY2(err.text().endsWith("Nothing was sent. If that log is lost for good, start a new one with --new-log; "
                                     "otherwise give the batch the right log.\n"),
                 qPrintable(err.text()));
        QCOMPARE(g_prepared.load(), 0);
        // Nothing was made in its place.
        QCOMPARE(QFile::exists(options.db), loss != "delete");
    }
    // Told that the old log is gone for good, the station starts a new one.
    options.newLog = true;
    if (loss == "tail") {
        // Row 2's end is gone with the last row: its claim stands open, and the beacon it went into may hold it. No
        // fresh beacon gets it until that beacon is declared scrapped.
        Capture heldOut, heldErr;
        // The batch now accepts the log and runs, but one row stays undone, hence code 1 instead
        // of the 3 for a refusal before the start. Row 1 is still recorded as done, so nothing is
        // prepared.
        QCOMPARE(runBatch(options, factory, {}, heldOut.file, heldErr.file), 1);
        QCOMPARE(g_prepared.load(), 0);
        QVERIFY2(heldErr.text().contains("NOT PREPARED: connect the beacon that was on A (serial 260000002), or "
                                         "declare it scrapped"),
                 qPrintable(heldErr.text()));
        // The run above has already made the station accept this log, so the later run continues
        // in it without the switch.
        options.newLog = false;
        LogCommandOptions scrap;
        scrap.db = options.db;
        scrap.stationFolder = options.stationFolder;
        scrap.scrap = QStringLiteral("260000002");
        scrap.reason = QStringLiteral("housing cracked");
        QString scrapOut, scrapErr;
        QTextStream scrapOutStream(&scrapOut), scrapErrStream(&scrapErr);
        QCOMPARE(runLogCommand(scrap, scrapOutStream, scrapErrStream), 0);
        // A QTextStream holds text back in its buffer, so it is flushed before the string behind
        // it is read.
        scrapOutStream.flush();
        QVERIFY2(scrapOut.startsWith("Serial 260000002 (own MMSI 972000002) declared scrapped by "),
                 qPrintable(scrapOut));
        // The verification names it, with the operator and the reason.
        LogCommandOptions verify;
        // Verification gets only the database and no station folder, so the declaration has to be
        // readable from the log itself.
        verify.db = options.db;
        verify.verify = true;
        QString verifyOut, verifyErr;
        QTextStream verifyOutStream(&verifyOut), verifyErrStream(&verifyErr);
        QCOMPARE(runLogCommand(verify, verifyOutStream, verifyErrStream), 0);
        verifyOutStream.flush();
        // The two raw strings are joined by the compiler into one pattern. It leaves row number,
        // operator and time open, because they differ between runs, and fixes the serial, the MMSI
        // and the reason.
        QVERIFY2(QRegularExpression(R"(: row \d+, serial 260000002 \(own MMSI 972000002\) declared scrapped by \S+ at )"
                                    R"(\S+: housing cracked\n)")
                     .match(verifyOut)
                     .hasMatch(),
                 qPrintable(verifyOut));
    }
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    // The counter was last set to 0 before the refused run, and the runs since then added nothing.
    // After "tail" only row 2 remains to be done; with the file or tables gone the new log is
    // empty and both rows are prepared again.
    QCOMPARE(g_prepared.load(), loss == "tail" ? 1 : 2);
    // The new log is the one the station knows from now on.
    options.newLog = false;
    Capture againOut, againErr;
    QCOMPARE(runBatch(options, factory, {}, againOut.file, againErr.file), 0);
    QCOMPARE(withoutStationLine(againErr.text()), QString("All 2 rows of the plan are done.\n"));
}

void TestBatchCommand::aMalformedStationBlocksNoOther() {
    // Another login put a station into the log whose key is no key and whose row is no row of this program.
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "intruder");
        db.setDatabaseName(options.db);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Written with plain SQL because the program's own log class would sign its rows with a
        // real key. The row claims to be done, with a hash and signature that are not hexadecimal.
        QVERIFY(q.exec("INSERT INTO production_stations VALUES ('intruder', 'not hex', '2024-01-01T00:00:00.000Z')"));
        QVERIFY(q.exec("INSERT INTO production_log (station, seq, logged_at, port, plan_line, serial, model, hw_rev, "
                       "prod_date, record_crc, own_mmsi, firmware_before, firmware_after, outcome, message, "
                       "prev_hash, hash, row_format, signature) VALUES ('intruder', 1, '', '', 0, 'X', '', 0, '', '', "
                       "'X', '', '', 'done', '', '', 'zz', 2, 'zz')"));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase("intruder");
    // Adds a third beacon at the end, so the plan lines of the finished ones do not move. The
    // first run below has one row to prepare and the second has none; both must start and give the
    // warning.
    QFile more(options.plan);
    QVERIFY(more.open(QIODevice::Append));
    more.write("260000003,4711,3,972000003,150326\n");
    more.close();
    // Every later batch of this station starts, and says which station has no checkpoint.
    for (int run = 0; run < 2; ++run) {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
        QVERIFY2(err.text().contains("Warning: station intruder has no checkpoint: "), qPrintable(err.text()));
    }
}

void TestBatchCommand::refusedWithoutRoomForTheJournal() {
    // A disk that fills up takes the default log and the journal beside it along: the station does not start on one
    // that has less room than it needs, and says where.
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    options.journal = dir.filePath("journal.txt");
    // No disk has this much free space, so the refusal comes on any machine without filling one
    // up.
    options.minFreeBytes = std::numeric_limits<qint64>::max();
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    g_prepared = 0;
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 3);
    QCOMPARE(g_prepared.load(), 0);
    // The amount of free space differs between machines, so only the beginning and the end of the
    // message are compared.
    QVERIFY2(withoutStationLine(err.text())
                 .startsWith(QStringLiteral("The disk of the journal %1 has ").arg(options.journal)),
             qPrintable(err.text()));
    QVERIFY2(err.text().endsWith("a place on another disk.\nNothing was sent.\n"), qPrintable(err.text()));
}

void TestBatchCommand::thePlanOfAnotherLogIsRefused() {
    // The plan went through the default log; run again with --db naming another, it would go into beacons twice.
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    }
    // Taken before the request is pointed at another database, because the refusal has to name the
    // first log, by its absolute path.
    const QString first = QFileInfo(options.db).absoluteFilePath();
    options.db = dir.filePath("shared.sqlite");
    // The station folder is unchanged while the database is a new one, so the refusal can rest
    // only on what the station remembers of the first log. Nothing is prepared, which leaves the
    // counter at 0 for the last run, where it must reach exactly 1.
    g_prepared = 0;
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 2);
    QCOMPARE(g_prepared.load(), 0);
    QCOMPARE(withoutStationLine(err.text()),
             QStringLiteral("The production log at %1, which this station has written to, knows 2 row(s) of the plan, "
                            "serial 260000001 (plan line 2), serial 260000002 (plan line 3). Give the batch that log "
                            "with --db (or a plan of other beacons).\nNothing was sent.\n")
                 .arg(first));
    // A plan of other beacons goes into the other log.
    QFile other(options.plan);
    QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Truncate));
    other.write("serial,model,hw_rev,own_mmsi,date\n260000003,4711,3,972000003,150326\n");
    other.close();
    Capture againOut, againErr;
    QCOMPARE(runBatch(options, factory, {}, againOut.file, againErr.file), 0);
    QCOMPARE(g_prepared.load(), 1);
}

void TestBatchCommand::stationKeyKeptPrivate() {
    QTemporaryDir dir;
    const BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto factory = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    QString firstKey;
    for (int run = 0; run < 2; ++run) {
        Capture out, err;
        QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
        const QString line = err.text().section('\n', 0, 0);
        QVERIFY2(line.startsWith(QStringLiteral("Station %1, public key ").arg(QSysInfo::machineHostName())),
                 qPrintable(line));
        // Made at the first batch, and said so; the same key afterwards.
        QCOMPARE(line.contains("(new; the key is in "), run == 0);
        // Counted from 0 between blanks, the line reads Station, name, public, key, and then the
        // key as field 4. Its 64 characters are compared between the two runs, so a key made anew
        // at the second run would show.
        const QString key = line.section(' ', 4, 4);
        QCOMPARE(key.size(), 64);
        if (run == 0)
            firstKey = key;
        QCOMPARE(key, firstKey);
    }
    const StationHome home(options.stationFolder, QSysInfo::machineHostName());
    struct stat folder {};
    struct stat keyFile {};
    QCOMPARE(::stat(QFile::encodeName(home.folder()).constData(), &folder), 0);
    QCOMPARE(::stat(QFile::encodeName(home.keyFile()).constData(), &keyFile), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // The values are compared exactly, so a single bit for group or others fails the test.
    QCOMPARE(folder.st_mode & 07777, mode_t(0700));
    QCOMPARE(keyFile.st_mode & 07777, mode_t(0600));
    // The secret half is never printed.
    QFile file(home.keyFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Takes the third line of the key file without its first five characters. The length check
    // below makes sure that a real value was cut out; with a wrong piece the search for it in the
    // output would prove nothing.
    const QByteArray seed = file.readAll().split('\n').value(2).mid(5);
    QCOMPARE(seed.size(), 64);
    Capture out, err;
    QCOMPARE(runBatch(options, factory, {}, out.file, err.file), 0);
    QVERIFY(!err.text().contains(QString::fromLatin1(seed)));
    QVERIFY(!out.text().contains(QString::fromLatin1(seed)));
}

// The names in capitals are placeholders that the test replaces by real paths, in the ports and in
// the expected text alike: FOLDER/ttyUSB9 becomes a path in the temporary folder. An empty problem
// means that the ports are accepted.
void TestBatchCommand::portsMustBeTerminalsGivenOnce_data() {
    QTest::addColumn<QStringList>("ports"); // TERM1, TERM2: pseudo-terminals; LINK: a link to TERM1; FILE, FOLDER
    QTest::addColumn<QString>("problem");

    QTest::newRow("one terminal") << QStringList{"TERM1"} << "";
    QTest::newRow("two terminals") << QStringList{"TERM1", "TERM2"} << "";
    // The paths differ and only the device behind them is the same, so comparing texts would not
    // be enough. TERM2 stands between them, so a comparison of neighbours would not do either.
    QTest::newRow("a terminal by two paths")
        << QStringList{"TERM1", "TERM2", "LINK"} << "batch: ports TERM1 and LINK are the same device";
    QTest::newRow("a terminal twice") << QStringList{"TERM2", "TERM2"} << "batch: port TERM2 is given twice";
    QTest::newRow("a device that is no terminal")
        << QStringList{"TERM1", "/dev/null"}
        << "batch: port /dev/null is not a serial port: it is a character device that is not a terminal";
    QTest::newRow("a plain file") << QStringList{"FILE"}
                                  << "batch: port FILE is not a serial port: it is a regular file";
    QTest::newRow("a folder") << QStringList{"FOLDER"} << "batch: port FOLDER is not a serial port: it is a folder";
    // A beacon with a USB serial converter of its own brings its port along: not there yet is no error.
    QTest::newRow("nothing there yet") << QStringList{"TERM1", "FOLDER/ttyUSB9"} << "";
    // A path where nothing exists has no device to compare, so here the repetition must be found
    // by its text.
    QTest::newRow("nothing there yet, twice")
        << QStringList{"FOLDER/ttyUSB9", "TERM1", "FOLDER/ttyUSB9"} << "batch: port FOLDER/ttyUSB9 is given twice";
    // Here a plain file stands where a folder should be, which is a different error from a path
    // that does not exist yet; only the latter is accepted.
    QTest::newRow("a port that cannot be looked at")
        << QStringList{"FILE/ttyUSB9"} << "batch: port FILE/ttyUSB9 cannot be used: Not a directory";
}

void TestBatchCommand::portsMustBeTerminalsGivenOnce() {
    QFETCH(QStringList, ports);
    QFETCH(QString, problem);
    // Both objects hold the far end open until the test ends. Without that the terminal devices
    // would go away and the paths would no longer lead to a terminal.
    const OpenTerminal first;
    const OpenTerminal second;
    QVERIFY(!first.path().isEmpty() && !second.path().isEmpty());
    QTemporaryDir dir;
    const QString link = dir.filePath("port1");
    QVERIFY(QFile::link(first.path(), link));
    QFile file(dir.filePath("plan.csv"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QHash<QString, QString> paths{{"TERM1", first.path()},
                                        {"TERM2", second.path()},
                                        {"LINK", link},
                                        {"FILE", file.fileName()},
                                        {"FOLDER", dir.path()}};
    // Replaces each placeholder wherever it occurs in the text. QHash gives no fixed order, so a
    // new placeholder must not contain another one's name.
    const auto resolve = [&](QString text) {
        for (auto it = paths.cbegin(); it != paths.cend(); ++it)
            text.replace(it.key(), it.value());
        return text;
    };
    QStringList resolved;
    for (const QString &port : ports)
        resolved.append(resolve(port));
    QCOMPARE(stationPortsProblem(resolved), resolve(problem));
}

void TestBatchCommand::portThatIsNoTerminalRefusedBeforeAnything() {
    QTemporaryDir dir;
    const OpenTerminal terminal;
    // The first port is a real terminal and the second is the plan file, so one good port does not
    // save the batch. The command is started without a preparer of the test's own, and the refusal
    // has to come before a beacon is looked for.
    BatchRequest options = optionsFor(dir, kPlan, {terminal.path(), dir.filePath("plan.csv")});
    Capture out, err;
    QCOMPARE(runBatchCommand(options, BatchOutput::Text, out.file, err.file), 2);
    QCOMPARE(err.text(),
             QStringLiteral("batch: port %1 is not a serial port: it is a regular file\nNothing was sent.\n")
                 .arg(dir.filePath("plan.csv")));
    QVERIFY(!QFile::exists(options.db));
    QVERIFY(!QFile::exists(options.stationFolder));
}

void TestBatchCommand::outsideTextIsEscaped_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("an update file's version and name (batch)") << "firmware";
    QTest::newRow("a beacon's texts (batch)") << "beacon";
    QTest::newRow("another key of the station in the log (batch)") << "station key";
    QTest::newRow("a station's public key in the log (log --verify)") << "verify";
    QTest::newRow("the hashes in the log (log --csv)") << "csv";
    QTest::newRow("the hashes in the log (log --verify)") << "verify hashes";
}

// Whatever came from a beacon, an update file or the database, nothing of it reaches the terminal as it was: the
// escape, bell and bidirectional characters arrive written out.
void TestBatchCommand::outsideTextIsEscaped() {
    // Each source sends the steering text along another way to the output, and the checks at the
    // end are common to them. Standard output, standard error and both log streams are searched
    // together, so it does not matter where a text comes out.
    QFETCH(QString, source);
    QTemporaryDir dir;
    BatchRequest options = optionsFor(dir, kPlan, {"A"});
    const auto counting = [](const QString &) { return std::make_unique<CountingPreparer>(); };
    Capture out, err;
    QString logOut, logErr;
    QTextStream logOutStream(&logOut), logErrStream(&logErr);
    // Takes the options by value and fills in this test's database. The exit code is left unread,
    // because the log was altered and only the printed text counts here.
    const auto runLog = [&](LogCommandOptions logOptions) {
        logOptions.db = options.db;
        runLogCommand(logOptions, logOutStream, logErrStream);
    };
    const auto batchFirst = [&] {
        Capture firstOut, firstErr;
        QCOMPARE(runBatch(options, counting, {}, firstOut.file, firstErr.file), 0);
    };
    if (source == "firmware") {
        // The text is placed in the file's name as well as in its contents, so both ways into the
        // message about the update file are covered.
        const QString update = dir.filePath(QStringLiteral("update") + kSteering + QStringLiteral(".zeo"));
        QFile file(update);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(makeZeoFile(makeZeoPayload(256, kSteering), kSteering));
        file.close();
        const OpenTerminal terminal;
        options.ports = {terminal.path()};
        options.firmware = update;
        options.db = dir.path(); // a folder: the batch ends after naming the update file
        QCOMPARE(runBatchCommand(options, BatchOutput::Text, out.file, err.file), int(ExitCode::Unavailable));
        QVERIFY2(err.text().startsWith("Firmware "), qPrintable(err.text()));
    } else if (source == "beacon") {
        // One pass: a beacon that failed before anything was written would be offered its row again after each swap,
        // and this one is swapped at once, every time.
        options.once = true;
        runBatch(
            options, [](const QString &) { return std::make_unique<SteeringPreparer>(); }, {}, out.file, err.file);
    } else if (source == "station key") {
        {
            // Opening for writing creates the tables that the INSERT below needs. The block closes
            // the log again before the file is changed from outside.
            ProductionLog log;
            QVERIFY(log.open(options.db, ProductionLog::Access::ReadWrite));
        }
        // Enters a foreign key under this machine's own name before its first batch, so the
        // station finds its name taken by a key that is not its own, and the batch must refuse and
        // quote that key.
        QCOMPARE(alterLog(options.db, {QStringLiteral("INSERT INTO production_stations VALUES ('%1', '%2', '2026')")
                                           .arg(QSysInfo::machineHostName(), kSteering)}),
                 QString());
        QCOMPARE(runBatch(options, counting, {}, out.file, err.file), int(ExitCode::Unavailable));
        QVERIFY2(err.text().contains("stands in the production log with the public key"), qPrintable(err.text()));
    } else {
        batchFirst();
        // True for "csv" and "verify hashes", which alter the hashes of the log rows; false for
        // "verify", which alters the station's public key. Below, both names that begin with
        // "verify" run the verification.
        const bool hashes = source != "verify";
        QCOMPARE(alterLog(options.db,
                          {hashes ? QStringLiteral("UPDATE production_log SET hash = '%1', prev_hash = "
                                                   "'%1'")
                                        .arg(kSteering)
                                  : QStringLiteral("UPDATE production_stations SET public_key = '%1'").arg(kSteering)}),
                 QString());
        LogCommandOptions logOptions;
        logOptions.verify = source.startsWith("verify");
        logOptions.csv = source == "csv";
        runLog(logOptions);
    }
    logOutStream.flush();
    logErrStream.flush();
    const QString printed = out.text() + err.text() + logOut + logErr;
    // Looks for the three raw characters that kSteering contains. The check after it is needed as
    // well: output that simply dropped the text would pass this loop.
    for (const QChar c : {QChar(0x1b), QChar(0x07), QChar(0x202e)})
        QVERIFY2(!printed.contains(c), qPrintable(printed.toHtmlEscaped()));
    // The text is there, written out.
    QVERIFY2(printed.contains(codec::escapeControlCharacters(kSteering)), qPrintable(printed));
}

// Makes a main() with a QCoreApplication, so the tests need no display. The .moc file is included
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBatchCommand)
#include "tst_batch_command.moc"
