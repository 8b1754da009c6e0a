// The lot report an auditor opens: the summary and first-pass yield counted per unit over its attempts, failures by
// reason, every unit, each station's checkpoint; one self-contained page (nothing fetched, no scripts) with every
// text from the log escaped; and what a real browser (headless Chromium) shows of it.

#include "station/lot_report.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

LogEntry ended(const QString &serial, const QString &time, const QString &outcome, const QString &message = {}) {
    LogEntry row;
    row.kind = QString::fromLatin1(row_kind::kEnd);
    row.station = QStringLiteral("line-1");
    row.port = QStringLiteral("/dev/ttyUSB3");
    row.serial = serial;
    row.ownMmsi = QStringLiteral("972") + serial.right(6);
    row.time = time;
    row.outcome = outcome;
    row.message = message;
    row.recordCrc = QStringLiteral("0A1B2C3D");
    row.firmwareAfter = QStringLiteral("2.2.0");
    row.operatorName = QStringLiteral("maria");
    return row;
}

LogEntry claimed(const QString &serial, const QString &time) {
    LogEntry row = ended(serial, time, QString::fromLatin1(kClaimedOutcome));
    row.kind = QString::fromLatin1(row_kind::kClaim);
    return row;
}

const QString kHostile = QStringLiteral("firmware update: <script>alert(1)</script> & \"more\"");

// Three units: one done at once, one done at its second attempt, one that failed twice and is not done; and a row
// held for a fourth beacon that never came.
LotReportInput lot() {
    LotReportInput input;
    input.rows = {claimed("260300001", "2027-01-04T08:10:00.000Z"),
                  ended("260300001", "2027-01-04T08:10:14.000Z", "done"),
                  ended("260300002", "2027-01-04T08:11:00.000Z", "beacon error",
                        "firmware update: the bootloader answered Error"),
                  ended("260300002", "2027-01-04T09:20:00.000Z", "done"),
                  ended("260300003", "2027-01-04T09:21:00.000Z", "beacon error", kHostile),
                  ended("260300003", "2027-01-04T09:40:00.000Z", "mismatch", "Save: the beacon holds 1 for Own MMSI"),
                  // Held for the next beacon and given back when the run ended: no unit.
                  claimed("260300004", "2027-01-04T09:40:01.000Z"),
                  ended("260300004", "2027-01-04T09:45:00.000Z", "aborted",
                        "not started: the run ended before a beacon was connected for it")};
    Checkpoint checkpoint;
    checkpoint.station = QStringLiteral("line-1");
    checkpoint.rows = 6;
    checkpoint.headHash = QString(64, QLatin1Char('a'));
    input.checkpoints = {checkpoint};
    input.period = QStringLiteral("2027-01-04T08:00 to 2027-01-04T10:00");
    input.madeAt = QDateTime(QDate(2027, 1, 4), QTime(10, 5), Qt::UTC);
    input.logAddress = QStringLiteral("production.sqlite");
    return input;
}

} // namespace

class TestLotReport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void summaryCountsUnitsNotAttempts();
    void pageIsSelfContainedAndEscaped();
    void browserShowsTheReport();
};

void TestLotReport::summaryCountsUnitsNotAttempts() {
    const LotSummary summary = summarizeLot(lot().rows);
    QCOMPARE(summary.units, 3);
    QCOMPARE(summary.done, 2);
    QCOMPARE(summary.failed, 1);
    QCOMPARE(summary.firstPass, 1);
    QCOMPARE(summarizeLot({}).firstPassYield(), 0.0);
}

void TestLotReport::pageIsSelfContainedAndEscaped() {
    const QString html = lotReportHtml(lot());
    for (const char *outside : {"http:", "https:", "src=", "href=", "<script", "<link", "@import", "url("})
        QVERIFY2(!html.contains(QLatin1String(outside), Qt::CaseInsensitive), outside);
    QVERIFY(html.contains(QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot;")));
    QVERIFY(html.contains(QStringLiteral("<svg")));
    // Failures grouped by outcome and step: two reasons, one attempt each.
    QVERIFY(html.contains(QStringLiteral("<td>beacon error: firmware update</td><td class=\"num\">2</td>")));
    QVERIFY(html.contains(QStringLiteral("<td>mismatch: Save</td><td class=\"num\">1</td>")));
    QVERIFY(!html.contains(QStringLiteral("260300004")));
    QVERIFY(html.contains(lot().checkpoints.first().line().toHtmlEscaped()));
}

void TestLotReport::browserShowsTheReport() {
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        QSKIP("Chromium is not installed (Debian package chromium; scripts/setup installs it)");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString page = folder.filePath(QStringLiteral("report.html"));
    QFile file(page);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lotReportHtml(lot()).toUtf8());
    file.close();
    const QStringList common{QStringLiteral("--headless"),
                             QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"),
                             QStringLiteral("--hide-scrollbars"),
                             QStringLiteral("--window-size=1200,1400"),
                             QStringLiteral("--user-data-dir=") + folder.filePath(QStringLiteral("profile"))};
    const auto run = [&](const QStringList &args) {
        QProcess browser;
        browser.start(chromium, common + args);
        const bool finished = browser.waitForFinished(120000);
        return finished && browser.exitCode() == 0 ? browser.readAllStandardOutput() : QByteArray();
    };
    // The text of the page as the browser made it: what it shows.
    const QString shown = QString::fromUtf8(run({QStringLiteral("--dump-dom"), QUrl::fromLocalFile(page).toString()}));
    QVERIFY2(shown.contains(QStringLiteral("Production lot report")), qPrintable(shown.left(500)));
    for (const QString &text : {QStringLiteral("33.3 % (1 of 3 done at their first attempt)"),
                                QStringLiteral("260300002"), QStringLiteral("beacon error: firmware update"),
                                QStringLiteral("maria"), QStringLiteral("orvane-checkpoint v1 line-1 6")})
        QVERIFY2(shown.contains(text), qPrintable(text));
    // The hostile message is text on the page, not an element of it.
    QVERIFY(!shown.contains(QStringLiteral("<script")));
    QVERIFY(shown.contains(QStringLiteral("&lt;script&gt;alert(1)")));

    const QString png = qEnvironmentVariable("ORVANE_REPORT_PNG", folder.filePath(QStringLiteral("report.png")));
    run({QStringLiteral("--screenshot=") + png, QUrl::fromLocalFile(page).toString()});
    QImage image(png);
    QVERIFY2(!image.isNull(), qPrintable(png));
    QCOMPARE(image.width(), 1200);
    // Something is drawn: the chart's bars, in their colour.
    int bars = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            bars += image.pixelColor(x, y) == QColor(0x2f, 0x6f, 0x9f);
    QVERIFY2(bars > 100, qPrintable(QString::number(bars)));
}

QTEST_MAIN(TestLotReport)
#include "tst_lot_report.moc"
