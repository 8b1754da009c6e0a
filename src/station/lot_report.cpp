/*
 * Turns rows of the production log into counts per beacon and into one HTML page. unitsOf() drops
 * claims and attempts that never started, then groups the rest by serial; summarizeLot() and the
 * table of units both build on it, so their units agree. The chart and the table of reasons read
 * the rows directly, so they count attempts, not units, and include rows without a serial. A Unit
 * points into the caller's list of rows, which must stay alive and unchanged while units are in
 * use. Text from the log passes through esc() on its way into the page.
 */
#include "station/lot_report.h"

#include <QMap>
#include <QStringList>

#include <algorithm>

namespace {

// Text for HTML: the five characters that mean something there, and control characters shown, not obeyed.
QString esc(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QStringLiteral("&amp;");
            break;
        case '<':
            out += QStringLiteral("&lt;");
            break;
        case '>':
            out += QStringLiteral("&gt;");
            break;
        case '"':
            out += QStringLiteral("&quot;");
            break;
        case '\'':
            out += QStringLiteral("&#39;");
            break;
        default:
            // A line feed comes out as the visible text \x0a and an escape character as \x1b. The
            // two halves of a surrogate pair are both above this range and pass through unchanged,
            // one after the other.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

// An attempt that ended, on a beacon: a row held for the next beacon and given back before one came (the batch ends
// it as aborted, "not started: ...") never touched one.
bool ended(const LogEntry &row) {
    // A claim row has no result yet, so counting it would add a failed attempt for a beacon that
    // may still be in work.
    if (row.outcome == QLatin1String(kClaimedOutcome))
        return false;
    // The test is on the start of the message, so the text written for such rows and this prefix
    // must stay the same. An aborted row with another message did reach a beacon and counts as a
    // failed attempt.
    return !(row.outcome == QLatin1String("aborted") && row.message.startsWith(QLatin1String("not started")));
}

// The only outcome that counts as success; every other outcome that ended() lets through is
// treated as a failure.
bool isDone(const LogEntry &row) {
    return row.outcome == QLatin1String("done");
}

// A failure's reason without the details that differ from beacon to beacon: the outcome and the step it names.
QString reasonOf(const LogEntry &row) {
    // Takes the text before the first colon, or the whole message when it has none. With the
    // outcome "failed", the message "write: no answer after 3 s" gives "failed: write", so all
    // failures at that step share one line of the table.
    const QString step = row.message.section(QLatin1Char(':'), 0, 0).trimmed();
    // A first part of more than 60 characters is taken for free text rather than a step, and only
    // the outcome is used; otherwise such messages would each make a reason of their own.
    return step.isEmpty() || step.size() > 60 ? row.outcome : row.outcome + QStringLiteral(": ") + step;
}

// One serial with its attempts. unitsOf() makes a unit only when it has an attempt to put in, so
// the list is never empty and first() can be called on it without a check.
struct Unit {
    QString serial;
    QList<const LogEntry *> attempts; // ended ones, oldest first
};

// Units come out in the order in which their serials first appear in the rows.
QList<Unit> unitsOf(const QList<LogEntry> &rows) {
    QList<Unit> units;
    // Maps a serial to its position in the list, not to a pointer, because the list may move its
    // units when it grows.
    QHash<QString, qsizetype> index;
    for (const LogEntry &row : rows) {
        if (!ended(row) || row.serial.isEmpty())
            continue;
        auto it = index.find(row.serial);
        if (it == index.end()) {
            it = index.insert(row.serial, units.size());
            units.append(Unit{row.serial, {}});
        }
        units[*it].attempts.append(&row);
    }
    // The log lists its rows by station, so a beacon tried at two stations has its attempts out of
    // order in time until they are sorted here. The times are compared as text, which works for
    // ISO 8601 texts of one form; equal times keep the order of the rows.
    for (Unit &unit : units)
        std::stable_sort(unit.attempts.begin(), unit.attempts.end(),
                         [](const LogEntry *a, const LogEntry *b) { return a->time < b->time; });
    return units;
}

// Beacons done per hour of the period, as bars.
QString chartSvg(const QList<LogEntry> &rows) {
    // The map keeps its keys sorted, and these texts sort like the hours they name, so the bars
    // run from left to right in time. An hour without a done beacon has no key and gets no bar:
    // neighbouring bars need not be neighbouring hours.
    QMap<QString, int> perHour; // "YYYY-MM-DDTHH" in UTC
    for (const LogEntry &row : rows)
        if (isDone(row) && row.time.size() >= 13)
            ++perHour[row.time.left(13)];
    if (perHour.isEmpty())
        return QStringLiteral("<p>No beacon was done in this period.</p>");
    // An hour enters the map only by being counted, so this is at least 1 and can divide below.
    const int most = *std::max_element(perHour.cbegin(), perHour.cend());
    constexpr int kBar = 36, kGap = 8, kHeight = 160, kTop = 20, kBottom = 40;
    // Each bar takes 44 pixels with its gap, and one more gap closes the row: three hours give 3 *
    // 44 + 8 = 140.
    const int width = int(perHour.size()) * (kBar + kGap) + kGap;
    QString svg = QStringLiteral("<svg role=\"img\" width=\"%1\" height=\"%2\" "
                                 "aria-label=\"Beacons done per hour\">")
                      .arg(width)
                      .arg(kTop + kHeight + kBottom);
    int x = kGap;
    for (auto it = perHour.cbegin(); it != perHour.cend(); ++it) {
        // The tallest bar fills the 160 pixels and the others are scaled to it: with 12 as the
        // highest count, an hour with 3 gets 3 * 160 / 12 = 40. The minimum of 1 keeps a bar
        // visible when the integer division gives 0.
        const int h = std::max(1, it.value() * kHeight / most);
        // SVG counts y downwards from the top, so a bar of height 40 starts at 20 + 160 - 40 = 140
        // and ends on the common base line at 180.
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#2f6f9f\"/>")
                   .arg(x)
                   .arg(kTop + kHeight - h)
                   .arg(kBar)
                   .arg(h);
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"11\" text-anchor=\"middle\">%3</text>")
                   .arg(x + kBar / 2)
                   .arg(kTop + kHeight - h - 4)
                   .arg(it.value());
        // The key "2027-01-04T08" gives "08" here for the hour and "01-04" for the day in the line
        // of text below it.
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"10\" text-anchor=\"middle\">%3h</text>")
                   .arg(x + kBar / 2)
                   .arg(kTop + kHeight + 14)
                   .arg(esc(it.key().mid(11, 2)));
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"9\" text-anchor=\"middle\">%3</text>")
                   .arg(x + kBar / 2)
                   .arg(kTop + kHeight + 28)
                   .arg(esc(it.key().mid(5, 5)));
        x += kBar + kGap;
    }
    return svg + QStringLiteral("</svg>");
}

} // namespace

LotSummary summarizeLot(const QList<LogEntry> &rows) {
    LotSummary summary;
    for (const Unit &unit : unitsOf(rows)) {
        ++summary.units;
        // One done attempt is enough, wherever it stands: a unit that failed first, or was tried
        // again after it was done, still counts as done. Done and failed therefore add up to the
        // number of units.
        const bool done =
            std::any_of(unit.attempts.cbegin(), unit.attempts.cend(), [](const LogEntry *row) { return isDone(*row); });
        if (done)
            ++summary.done;
        else
            ++summary.failed;
        // The attempts are sorted by time, so this is the earliest among the given rows; an
        // attempt before the chosen period is not seen.
        if (isDone(*unit.attempts.first()))
            ++summary.firstPass;
    }
    return summary;
}

QString lotReportHtml(const LotReportInput &input) {
    const LotSummary summary = summarizeLot(input.rows);
    // These units point into input.rows, which outlives them because the caller holds the input
    // for the whole call.
    const QList<Unit> units = unitsOf(input.rows);
    QString html;
    html += QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Production lot report</title><style>"
        "body{font-family:sans-serif;margin:24px;color:#111}"
        "table{border-collapse:collapse;margin:8px 0 20px}"
        "th,td{border:1px solid #999;padding:3px 8px;font-size:12px;text-align:left}"
        "th{background:#e8e8e8}td.num{text-align:right}td.time{white-space:nowrap}.bad{color:#a00000;font-weight:bold}"
        "code{font-size:11px;word-break:break-all}"
        "@media print{body{margin:0}h2{page-break-after:avoid}tr{page-break-inside:avoid}}"
        "</style></head><body>\n");
    // One arg() call fills in all three texts at once, so a "%2" that happens to stand in the
    // log's name is not taken for a place to fill.
    html += QStringLiteral("<h1>Production lot report</h1>\n<p>Log: %1<br>Period: %2<br>Made: %3</p>\n")
                .arg(esc(input.logAddress), esc(input.period), esc(input.madeAt.toUTC().toString(Qt::ISODate)));

    // %1 stands twice and the first arg() fills both places. With 47 of 50 units done at their
    // first attempt the last cell reads "94.0 % (47 of 50 done at their first attempt)".
    html += QStringLiteral("<h2>Summary</h2>\n<table><tr><th>Units</th><th>Done</th><th>Failed, not done</th>"
                           "<th>First-pass yield</th></tr><tr><td class=\"num\">%1</td><td class=\"num\">%2</td>"
                           "<td class=\"num\">%3</td><td class=\"num\">%4 % (%5 of %1 done at their first "
                           "attempt)</td></tr></table>\n")
                .arg(summary.units)
                .arg(summary.done)
                .arg(summary.failed)
                .arg(QString::number(summary.firstPassYield() * 100, 'f', 1))
                .arg(summary.firstPass);

    html += QStringLiteral("<h2>Beacons done per hour (UTC)</h2>\n") + chartSvg(input.rows) + QStringLiteral("\n");

    // Counts attempts: a beacon that failed twice and was then done adds two here and none to the
    // failed units of the summary.
    QMap<QString, int> reasons;
    for (const LogEntry &row : input.rows)
        if (ended(row) && !isDone(row))
            ++reasons[reasonOf(row)];
    html += QStringLiteral("<h2>Failures by reason</h2>\n");
    if (reasons.isEmpty()) {
        html += QStringLiteral("<p>No attempt failed in this period.</p>\n");
    } else {
        QList<std::pair<QString, int>> sorted;
        for (auto it = reasons.cbegin(); it != reasons.cend(); ++it)
            sorted.append({it.key(), it.value()});
        // The map delivers the reasons in alphabetical order, and the stable sort keeps that order
        // among reasons with the same count, so the same rows give the same table.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto &a, const auto &b) { return a.second > b.second; });
        html += QStringLiteral("<table><tr><th>Reason</th><th>Attempts</th></tr>");
        for (const auto &[reason, count] : sorted)
            html += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td></tr>").arg(esc(reason)).arg(count);
        html += QStringLiteral("</table>\n");
    }

    html += QStringLiteral("<h2>Every unit</h2>\n<table><tr><th>Serial</th><th>Own MMSI</th><th>Attempt</th>"
                           "<th>Time (UTC)</th><th>Station</th><th>Port</th><th>Operator</th><th>Firmware</th>"
                           "<th>Record CRC</th><th>Outcome</th><th>Reason</th></tr>\n");
    for (const Unit &unit : units) {
        // The attempt number is the place within these rows, starting at 1, not a number stored in
        // the log.
        for (qsizetype i = 0; i < unit.attempts.size(); ++i) {
            const LogEntry &row = *unit.attempts.at(i);
            // The firmware shown is what the beacon ran after the attempt; when none was recorded,
            // the one found before it stands in.
            html +=
                QStringLiteral(
                    "<tr><td>%1</td><td>%2</td><td class=\"num\">%3</td><td class=\"time\">%4</td><td>%5</td>"
                    "<td>%6</td><td>%7</td><td>%8</td><td>%9</td>")
                    .arg(esc(row.serial), esc(row.ownMmsi), QString::number(i + 1), esc(row.time), esc(row.station),
                         esc(row.port), esc(row.operatorName),
                         esc(row.firmwareAfter.isEmpty() ? row.firmwareBefore : row.firmwareAfter), esc(row.recordCrc));
            html += QStringLiteral("<td%1>%2</td><td>%3</td></tr>\n")
                        .arg(isDone(row) ? QString() : QStringLiteral(" class=\"bad\""), esc(row.outcome),
                             esc(row.message));
        }
    }
    html += QStringLiteral("</table>\n");

    html += QStringLiteral(
        "<h2>Checkpoints</h2>\n<p>Each station's last row as the log stood when this report was made. Keep this "
        "page: a log that has lost rows, or whose rows were changed or replaced, no longer meets these lines. To "
        "check the log against them, run <code>orvane-cli log --db LOG --verify --checkpoint \"LINE\"</code> with "
        "each line below (one <code>--checkpoint</code> per line); it ends with exit code 0 when the log holds "
        "every row up to each line unchanged.</p>\n<table><tr><th>Station</th><th>Rows</th><th>Checkpoint "
        "line</th></tr>\n");
    // The checkpoints are printed as given and are not limited to the period of the rows above.
    for (const Checkpoint &checkpoint : input.checkpoints)
        html += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td><code>%3</code></td></tr>\n")
                    .arg(esc(checkpoint.station))
                    .arg(checkpoint.rows)
                    .arg(esc(checkpoint.line()));
    html += QStringLiteral("</table>\n</body></html>\n");
    return html;
}
