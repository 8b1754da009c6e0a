/*
 * Runs the log command: lists, exports, traces and verifies the production log, prints its
 * checkpoints, brings its tables up to date, writes the lot report and declares a beacon scrapped.
 * runLogCommand() first checks which options were given together, then takes one path, so a wrong
 * combination is refused before a log is opened. The paths for the report and for scrapping open
 * their own ProductionLog; the others share one. Results go to `out`, refused options and a log
 * that cannot be read are told on `err`, and the returned number is an ExitCode.
 */
#include "cli/log_command.h"

#include "codec/text_escape.h"
#include "platform/whole_file.h"
#include "station/lot_report.h"
#include "station/production_log.h"
#include "station/station_home.h"
#include "station/unit_trace.h"

#include <QDate>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <limits>

namespace {

// Escapes cell by cell, before the cells are joined, so that the separators and line ends added
// later stay as they are.
QStringList escaped(const QStringList &texts) {
    QStringList printed;
    for (const QString &text : texts) {
        printed.append(codec::escapeControlCharacters(text));
    }
    return printed;
}

// Every cell quoted, quotes doubled. A cell that a spreadsheet would read as a formula gets a leading apostrophe
// (the usual guard against formula injection); the log's own numbers never start with those characters.
QString csvCell(const QString &text) {
    // The order matters: the apostrophe goes in first so that it stands inside the quotes, and
    // quotes are doubled before the outer pair is added. =A1 becomes "'=A1", and 5" pipe becomes
    // "5"" pipe".
    QString cell = text;
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front())) {
        cell.prepend(u'\'');
    }
    cell.replace(u'"', QStringLiteral("\"\""));
    return u'"' + cell + u'"';
}

void printCsv(const QList<LogEntry> &rows, QTextStream &out) {
    const QStringList header = log_row::csvHeader();
    auto printLine = [&out](const QStringList &cells) {
        QStringList quoted;
        for (const QString &cell : cells) {
            quoted.append(csvCell(cell));
        }
        // CSV lines end in CR LF on each platform, as RFC 4180 describes the format.
        out << quoted.join(u',') << "\r\n";
    };
    printLine(header);
    for (const LogEntry &e : rows) {
        // Escaping comes before quoting, so csvCell() judges the first character of the text as it
        // will be printed.
        printLine(escaped(log_row::csvCells(e)));
    }
}

void printTable(const QList<LogEntry> &rows, QTextStream &out) {
    // The headings are the first line of the table, so they count for the column widths like a
    // row.
    QList<QStringList> lines{log_row::tableHeadings()};
    for (const LogEntry &e : rows) {
        lines.append(escaped(log_row::tableCells(e)));
    }
    // There is one width per heading, so a row must not have more cells than there are headings.
    // The widths are taken from the escaped text, which can be longer than the text in the log.
    QList<qsizetype> widths(lines.first().size(), 0);
    for (const QStringList &line : lines) {
        for (qsizetype i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const QStringList &line : lines) {
        QString text;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // The last cell is not padded, which keeps spaces off the end of the line. In a column
            // 4 wide, "ab" is followed by two spaces of padding and two that part the columns.
            text += i + 1 < line.size() ? line[i].leftJustified(widths[i]) + QStringLiteral("  ") : line[i];
        }
        out << text << '\n';
    }
}

// DEL, the C1 controls and the bidirectional controls are escaped too, so that nothing from the log steers the
// terminal.
void printJson(const QJsonDocument &document, QTextStream &out) {
    out << QString::fromUtf8(codec::escapedJson(document)) << '\n';
}

QJsonObject rowJson(const LogEntry &e) {
    return log_row::json(e);
}

QString kindName(ChainBreakKind kind) {
    // These words are the "kind" values of the JSON output, so programs that read it depend on
    // them. There is no default case, which lets a compiler that warns about unhandled enumerators
    // point here when a kind is added.
    switch (kind) {
    case ChainBreakKind::Changed:
        return QStringLiteral("changed");
    case ChainBreakKind::Missing:
        return QStringLiteral("missing");
    case ChainBreakKind::Unlinked:
        return QStringLiteral("unlinked");
    case ChainBreakKind::Inserted:
        return QStringLiteral("inserted");
    case ChainBreakKind::Forged:
        return QStringLiteral("forged");
    case ChainBreakKind::Truncated:
        return QStringLiteral("truncated");
    case ChainBreakKind::Rewritten:
        return QStringLiteral("rewritten");
    case ChainBreakKind::KeyChanged:
        return QStringLiteral("key changed");
    case ChainBreakKind::Unpinned:
        return QStringLiteral("unpinned");
    }
    return {};
}

// Splits the breaks into two groups for the closing line of printVerification(): true counts as a
// broken chain, false as a checkpoint not met.
bool isChainBreak(const ChainBreak &broken) {
    switch (broken.kind) {
    case ChainBreakKind::Changed:
    case ChainBreakKind::Missing:
    case ChainBreakKind::Unlinked:
    case ChainBreakKind::Inserted:
    case ChainBreakKind::Forged:
        return true;
    case ChainBreakKind::Truncated:
    case ChainBreakKind::Rewritten:
    case ChainBreakKind::KeyChanged:
    case ChainBreakKind::Unpinned:
        break;
    }
    return false;
}

// Gives "1 row", but "0 rows" and "2 rows". It only adds an "s", so `thing` must be a word with a
// regular plural.
QString counted(qint64 n, const char *thing) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(thing)).arg(n == 1 ? "" : "s");
}

// What a field of the trace holds, escaped; a field that was not read says so.
QString shown(const QString &value, const char *empty = "not read") {
    return value.isEmpty() ? QString::fromLatin1(empty) : codec::escapeControlCharacters(value);
}

// The place in the list is the ship's slot: ",A,,B" is shown as "2 A, 4 B". An empty text means
// that nothing is known and gives `empty`, while a text of commas alone was read and found to hold
// no ship.
QString shipsShown(const QString &joined, const char *empty = "not read") {
    if (joined.isEmpty())
        return QString::fromLatin1(empty);
    QStringList named;
    const QStringList parts = joined.split(u',');
    for (qsizetype i = 0; i < parts.size(); ++i)
        if (!parts[i].isEmpty())
            named.append(QStringLiteral("%1 %2").arg(i + 1).arg(codec::escapeControlCharacters(parts[i])));
    return named.isEmpty() ? QStringLiteral("all eight empty") : named.join(QStringLiteral(", "));
}

// The text starts with a comma because it is attached to the row number: a span of 62500 ms gives
// ", after 62.5 s". It is empty when a time cannot be read or the end lies before the start, so
// the line then simply ends earlier.
QString durationText(const QString &from, const QString &to) {
    const QDateTime start = QDateTime::fromString(from, Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(to, Qt::ISODateWithMs);
    if (!start.isValid() || !end.isValid() || end < start)
        return {};
    return QStringLiteral(", after %1 s").arg(double(start.msecsTo(end)) / 1000.0, 0, 'f', 1);
}

// One attempt as a block of labelled lines.
void printAttempt(int number, const TracedAttempt &attempt, QTextStream &out) {
    const LogEntry &row = attempt.last();
    // An attempt without a claim uses its last row instead, so `first` can be read below without a
    // test.
    const LogEntry &first = attempt.claim ? *attempt.claim : row;
    const bool ended = attempt.end.has_value();
    const auto line = [&out](const char *label, const QString &text) {
        out << "  " << QString::fromLatin1(label).leftJustified(10) << text << '\n';
    };
    out << "Attempt " << number << ": "
        << (ended ? codec::escapeControlCharacters(row.outcome) : QStringLiteral("open (no end in the log)")) << '\n';
    // One call with four arguments fills the places in a single pass, so a station name that
    // contains "%2" is not mistaken for a place.
    line("station", QStringLiteral("%1, port %2, operator %3, program %4")
                        .arg(codec::escapeControlCharacters(row.station), shown(row.port, "none"),
                             shown(row.operatorName, "not recorded"), shown(row.toolVersion, "not recorded")));
    if (attempt.claim)
        line("claimed", QStringLiteral("%1 (row %2), plan line %3, plan SHA-256 %4")
                            .arg(first.time)
                            .arg(first.seq)
                            .arg(first.planLine)
                            .arg(shown(first.planSha256, "not recorded")));
    // The duration runs from the claim's time to the end's, so it is shown for ended attempts
    // only.
    if (ended)
        line("ended",
             QStringLiteral("%1 (row %2)%3").arg(row.time).arg(row.seq).arg(durationText(first.time, row.time)));
    if (ended && !row.message.isEmpty())
        line("message", codec::escapeControlCharacters(row.message));
    line("written", QStringLiteral("model %1, hw rev %2, date %3, own MMSI %4, motherships %5; record CRC %6")
                        .arg(shown(row.model, "none"))
                        .arg(row.hwRevision)
                        .arg(shown(row.date, "the day of the work"), shown(row.ownMmsi, "none"),
                             shipsShown(row.ships, "kept as they were"), shown(row.recordCrc, "none sent")));
    // The file's name and its hash are judged apart, and the hash alone decides between "sent" and
    // "not sent". A name without a hash reads "update file NAME, not sent"; "no update file" needs
    // both to be empty.
    QString firmware =
        row.firmwareFile.isEmpty() && row.firmwareSha256.isEmpty()
            ? QStringLiteral("no update file")
            : QStringLiteral("update file %1, %2")
                  .arg(row.firmwareFile.isEmpty() ? QStringLiteral("not recorded")
                                                  : codec::escapePath(row.firmwareFile),
                       row.firmwareSha256.isEmpty() ? QStringLiteral("not sent")
                                                    : QStringLiteral("sent (SHA-256 %1)").arg(row.firmwareSha256));
    if (ended)
        firmware += QStringLiteral("; the beacon runs %1, image SHA-256 %2")
                        .arg(shown(row.firmwareAfter), shown(row.imageSha256, "not known"));
    line("firmware", firmware);
    // When the last row holds neither the firmware nor the own MMSI from before the work, the
    // claim's row is used. The whole row is chosen, not field by field, so the line never mixes
    // the readings of two rows.
    const LogEntry &before = row.firmwareBefore.isEmpty() && row.ownMmsiBefore.isEmpty() ? first : row;
    line("before",
         QStringLiteral("firmware %1, bootloader %2, hw rev %3, serial %4, own MMSI %5, motherships %6")
             .arg(shown(before.firmwareBefore), shown(before.bootloaderBefore), shown(before.hwRevBefore),
                  shown(before.serialBefore, "none"), shown(before.ownMmsiBefore), shipsShown(before.shipsBefore)));
    if (ended)
        line("after", QStringLiteral("firmware %1, bootloader %2, hw rev %3, own MMSI %4, motherships %5")
                          .arg(shown(row.firmwareAfter), shown(row.bootloaderAfter), shown(row.hwRevAfter),
                               shown(row.ownMmsiAfter), shipsShown(row.shipsAfter)));
}

// `log --serial S`: every attempt on the beacon that holds the serial, and what became of it.
void printTrace(const UnitTrace &trace, QTextStream &out) {
    const QString serial = codec::escapeControlCharacters(trace.serial);
    // Counts ended attempts whose outcome is not Done. An open attempt has no end row and is not a
    // failure.
    int failed = 0;
    for (const TracedAttempt &attempt : trace.attempts)
        if (attempt.end && attempt.end->outcome != attemptOutcomeText(AttemptOutcome::Done))
            ++failed;
    QString state;
    // The state is settled before the heading is printed, because an unknown serial ends here with
    // "No rows." and no heading.
    switch (trace.state()) {
    case UnitTrace::State::Unknown:
        out << "No rows.\n";
        return;
    case UnitTrace::State::Done: {
        // Relies on State::Done meaning that there is a done attempt with an end row, as both are
        // dereferenced without a test. The Scrapped case below likewise needs at least one scrap.
        const LogEntry &done = *trace.doneAttempt()->end;
        state = QStringLiteral("done by station %1 at %2").arg(codec::escapeControlCharacters(done.station), done.time);
        break;
    }
    case UnitTrace::State::Scrapped:
        state = QStringLiteral("declared scrapped at %1").arg(trace.scraps.last().time);
        break;
    case UnitTrace::State::Open:
        state = QStringLiteral("an attempt is open");
        break;
    case UnitTrace::State::NotDone:
        state = QStringLiteral("not done");
        break;
    }
    out << "Serial " << serial << ": " << state << "; " << counted(trace.attempts.size(), "attempt") << ", " << failed
        << " failed.\n";
    // In the order of the log: a scrap stands between the attempts before and after it.
    qsizetype scrap = 0;
    // `scrap` lives outside the lambda and only moves forward, so each scrap row is printed once.
    // This needs trace.scraps in ascending order of id. With attempts at ids 3 and 7 and scraps at
    // 5 and 9, the output runs 3, 5, 7, 9.
    const auto printScrapsBefore = [&](qint64 id) {
        for (; scrap < trace.scraps.size() && trace.scraps[scrap].id < id; ++scrap) {
            const LogEntry &row = trace.scraps[scrap];
            out << "\nScrapped at " << row.time << " (row " << row.seq << "), station "
                << codec::escapeControlCharacters(row.station) << ", operator "
                << shown(row.operatorName, "not recorded") << ": " << codec::escapeControlCharacters(row.message)
                << '\n';
        }
    };
    for (qsizetype i = 0; i < trace.attempts.size(); ++i) {
        const TracedAttempt &attempt = trace.attempts[i];
        // An attempt stands where its claim does, or its end if it has no claim, so it must have
        // one of the two.
        printScrapsBefore(attempt.claim ? attempt.claim->id : attempt.end->id);
        out << '\n';
        printAttempt(int(i) + 1, attempt, out);
    }
    // The largest id lets through the scraps that follow the last attempt; without this call they
    // would be missing from the trace.
    printScrapsBefore(std::numeric_limits<qint64>::max());
}

// Prints a verification as JSON or as text. Both forms return Success only for an intact report,
// so a script can rely on the exit code whichever form it asks for.
int printVerification(const VerifyReport &report, bool json, QTextStream &out) {
    if (json) {
        QJsonArray stations;
        for (const StationChain &chain : report.stations) {
            stations.append(QJsonObject{{"station", chain.station},
                                        {"rows", chain.rows},
                                        {"head_hash", chain.headHash},
                                        {"public_key", chain.publicKey}});
        }
        QJsonArray breaks;
        for (const ChainBreak &broken : report.breaks) {
            breaks.append(QJsonObject{{"station", broken.station},
                                      {"seq", broken.seq},
                                      {"id", broken.id},
                                      {"kind", kindName(broken.kind)},
                                      {"reason", broken.reason}});
        }
        QJsonArray scrapped;
        for (const LogEntry &row : report.scrapped) {
            scrapped.append(rowJson(row));
        }
        printJson(QJsonDocument(QJsonObject{{"intact", report.intact()},
                                            {"stations", stations},
                                            {"breaks", breaks},
                                            {"scrapped", scrapped},
                                            {"checkpoints_checked", report.checkpointsChecked}}),
                  out);
        return report.intact() ? ExitCode::Success : ExitCode::JobFailed;
    }
    // intact() is asked too, because the report that runLogCommand() builds for a log that is gone
    // has no stations either, yet lists breaks that must be printed.
    if (report.stations.isEmpty() && report.intact()) {
        out << "The log is empty.\n";
        return ExitCode::Success;
    }
    qint64 rows = 0;
    for (const StationChain &chain : report.stations) {
        rows += chain.rows;
        const QString station = codec::escapeControlCharacters(chain.station);
        out << station << ": " << counted(chain.rows, "row") << ", last hash "
            << codec::escapeControlCharacters(chain.headHash) << '\n';
        // A chain without a public key gets no line for it, while the JSON form keeps the field
        // with an empty text.
        if (!chain.publicKey.isEmpty()) {
            out << station << ": public key " << codec::escapeControlCharacters(chain.publicKey) << '\n';
        }
    }
    for (const LogEntry &row : report.scrapped) {
        out << codec::escapeControlCharacters(row.station) << ": row " << row.seq << ", serial "
            << codec::escapeControlCharacters(row.serial) << " (own MMSI "
            << codec::escapeControlCharacters(row.ownMmsi) << ") declared scrapped by "
            << codec::escapeControlCharacters(row.operatorName) << " at " << codec::escapeControlCharacters(row.time)
            << ": " << codec::escapeControlCharacters(row.message) << '\n';
    }
    qsizetype chainBreaks = 0;
    for (const ChainBreak &broken : report.breaks) {
        out << codec::escapeControlCharacters(broken.station) << ": " << codec::escapeControlCharacters(broken.reason);
        // An id of 0 stands for a break without a row to point at, as in the report for a log that
        // is gone.
        if (broken.id != 0) {
            out << " (id " << broken.id << ")";
        }
        out << '\n';
        chainBreaks += isChainBreak(broken) ? 1 : 0;
    }
    if (report.intact()) {
        out << "The log is intact: " << counted(rows, "row") << " from " << counted(report.stations.size(), "station")
            << ".\n";
        if (report.checkpointsChecked > 0) {
            out << "It agrees with the " << counted(report.checkpointsChecked, "checkpoint") << " given.\n";
        }
        return ExitCode::Success;
    }
    // What isChainBreak() turned down is the rest. Of three breaks of the kinds Changed, Truncated
    // and Rewritten, one is a broken chain and two are checkpoints not met.
    const qsizetype findings = report.breaks.size() - chainBreaks;
    out << "The log was altered (broken chains: " << chainBreaks << " of " << report.stations.size();
    if (findings > 0) {
        out << "; checkpoints not met: " << findings;
    }
    out << ").\n";
    return ExitCode::JobFailed;
}

int printCheckpoints(ProductionLog &log, bool json, QTextStream &out, QTextStream &err) {
    // A checkpoint vouches for the rows before it: it is only given for a log found intact.
    const auto report = log.verify();
    // No report means that the check could not be carried out, which is a different exit code from
    // a report that lists breaks.
    if (!report) {
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    if (!report->intact()) {
        for (const ChainBreak &broken : report->breaks) {
            err << codec::escapeControlCharacters(broken.station) << ": "
                << codec::escapeControlCharacters(broken.reason) << '\n';
        }
        err << "The log was altered: no checkpoint is given for it.\n";
        return ExitCode::JobFailed;
    }
    // Filled for JSON only, where the checkpoints are printed as one document after the loop; as
    // text, each line goes out at once. A log without stations gives an empty array or no line.
    QJsonArray list;
    for (const StationChain &chain : report->stations) {
        const Checkpoint checkpoint = chain.checkpoint();
        if (json) {
            list.append(checkpoint.toJson());
        } else {
            out << checkpoint.line() << '\n';
        }
    }
    if (json) {
        printJson(QJsonDocument(QJsonObject{{"checkpoints", list}}), out);
    }
    return ExitCode::Success;
}

} // namespace

namespace {

// A signed scrap row of this station: the beacon that holds the serial is destroyed.
int scrapBeacon(const LogCommandOptions &options, QTextStream &out, QTextStream &err) {
    // The address check covers the default location as well, which never passes through the check
    // on the --db option.
    const QString address = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (const QString problem = ProductionLog::addressProblem(address); !problem.isEmpty()) {
        err << "--db: " << problem << '\n';
        return ExitCode::Usage;
    }
    ProductionLog log;
    // The log object is made first because its station name is needed to find the station's home,
    // and the key from there is set on the log before it is opened.
    StationHome home(options.stationFolder.isEmpty() ? StationHome::defaultFolder() : options.stationFolder,
                     log.station());
    QString error;
    const auto key = home.key(&error);
    if (!key) {
        err << "The station's key cannot be used: " << codec::escapeControlCharacters(error) << '\n';
        return ExitCode::Unavailable;
    }
    log.setStationKey(key);
    if (!log.open(address, ProductionLog::Access::WriteExisting)) {
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    const ScrapResult result = log.scrap(options.scrap, options.reason);
    // A refusal is an answer about this serial and ends with JobFailed. A failed write leaves the
    // switch and ends with Unavailable, the same as a log that cannot be opened.
    switch (result.status) {
    case ScrapResult::Status::Scrapped:
        if (options.json) {
            printJson(QJsonDocument(QJsonObject{{"scrapped", rowJson(result.row)}}), out);
        } else {
            out << "Serial " << codec::escapeControlCharacters(result.row.serial) << " (own MMSI "
                << codec::escapeControlCharacters(result.row.ownMmsi) << ") declared scrapped by "
                << codec::escapeControlCharacters(result.row.operatorName) << " in row " << result.row.seq
                << " of station " << codec::escapeControlCharacters(result.row.station)
                << "; its row may go to a fresh beacon now.\n";
        }
        return ExitCode::Success;
    case ScrapResult::Status::Refused:
        err << "Not scrapped: " << codec::escapeControlCharacters(result.message) << '\n';
        return ExitCode::JobFailed;
    case ScrapResult::Status::Failed:
        break;
    }
    err << codec::escapeControlCharacters(result.message) << '\n';
    return ExitCode::Unavailable;
}

// A day (YYYY-MM-DD) or a time of it (YYYY-MM-DDTHH:MM, UTC); an empty text is none. False, said on `err`, when the
// text is neither.
bool parseDayOrTime(const QString &text, QDate *day, QTime *time, QTextStream &err) {
    // `day` and `time` are left untouched here. The callers pass freshly made, invalid ones, and
    // an invalid value later stands for no limit.
    if (text.isEmpty())
        return true;
    // Without a "T" the index is -1, and left(-1) returns the whole text. In YYYY-MM-DDTHH:MM it
    // is 10, so the day is the first ten characters and the time starts at position 11.
    const qsizetype t = text.indexOf(QLatin1Char('T'));
    *day = QDate::fromString(text.left(t), QStringLiteral("yyyy-MM-dd"));
    if (t >= 0)
        *time = QTime::fromString(text.mid(t + 1), QStringLiteral("HH:mm"));
    // A "T" demands a valid time: a day followed by a bare "T" is refused and not taken for the
    // whole day.
    if (!day->isValid() || (t >= 0 && !time->isValid())) {
        err << "Not a date (YYYY-MM-DD) or a date and time (YYYY-MM-DDTHH:MM, UTC): "
            << codec::escapeControlCharacters(text) << '\n';
        return false;
    }
    return true;
}

// Without limits the text is "from the start to now (UTC)"; a station named A makes it "from the
// start to now, station A (UTC)".
QString periodText(const LogCommandOptions &options) {
    QString period =
        options.since.isEmpty() ? QStringLiteral("from the start") : QStringLiteral("from ") + options.since;
    period += options.until.isEmpty() ? QStringLiteral(" to now") : QStringLiteral(" to ") + options.until;
    if (!options.station.isEmpty())
        period += QStringLiteral(", station ") + options.station;
    return period + QStringLiteral(" (UTC)");
}

int writeReport(const LogCommandOptions &options, const QDate &since, const QTime &sinceTime, const QDate &until,
                const QTime &untilTime, QTextStream &out, QTextStream &err) {
    const QString address = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (const QString problem = ProductionLog::addressProblem(address); !problem.isEmpty()) {
        err << "--db: " << problem << '\n';
        return ExitCode::Usage;
    }
    ProductionLog log;
    if (!log.open(address, ProductionLog::Access::ReadOnly)) {
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    // The empty middle field is the serial, as the report covers all units. The query takes only
    // the lower limit; the upper limit and the station are applied in the loop below.
    const auto rows = log.list({since, {}, sinceTime});
    const auto checkpoints = log.checkpoints();
    if (!rows || !checkpoints) {
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    // Up to the end of the day given, or up to the time given.
    const QDateTime end = !until.isValid()      ? QDateTime()
                          : untilTime.isValid() ? QDateTime(until, untilTime, Qt::UTC)
                                                : QDateTime(until.addDays(1), QTime(0, 0), Qt::UTC);
    LotReportInput input;
    for (const LogEntry &row : *rows) {
        if (!options.station.isEmpty() && row.station != options.station)
            continue;
        // The end itself is excluded. For a day alone it is midnight UTC of the next day, so the
        // last millisecond of the given day still counts; with a time of 07:30, a row at exactly
        // 07:30:00.000 is left out. An invalid end means no upper limit.
        if (end.isValid() && QDateTime::fromString(row.time, Qt::ISODateWithMs) >= end)
            continue;
        input.rows.append(row);
    }
    // Checkpoints follow the station filter only; --since and --until do not limit them.
    for (const Checkpoint &checkpoint : *checkpoints)
        if (options.station.isEmpty() || checkpoint.station == options.station)
            input.checkpoints.append(checkpoint);
    input.period = periodText(options);
    input.madeAt = QDateTime::currentDateTimeUtc();
    input.logAddress = ProductionLog::shownAddress(log.address());
    QString error;
    // The log has been read by now, so a file that cannot be written is a failed job and not an
    // unavailable log.
    if (!writeWholeFile(options.report, lotReportHtml(input).toUtf8(), &error)) {
        err << codec::escapeControlCharacters(error) << '\n';
        return ExitCode::JobFailed;
    }
    // Summed up from the same filtered rows as the HTML, so the line on the screen and the file
    // speak of the same units.
    const LotSummary summary = summarizeLot(input.rows);
    out << "Lot report written to " << codec::escapePath(QDir::toNativeSeparators(options.report)) << ": "
        << summary.units << " units, " << summary.done << " done, " << summary.failed << " not done.\n";
    return ExitCode::Success;
}

} // namespace

int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err) {
    QDate since;
    QTime sinceTime;
    // Parsed before the paths part, because both the report and the listing use it.
    if (!parseDayOrTime(options.since, &since, &sinceTime, err))
        return ExitCode::Usage;
    // One of the three is enough to enter, so --until or --station without --report is refused
    // here and not silently ignored. --since is missing from `alone` because the report accepts
    // it.
    if (!options.report.isEmpty() || !options.until.isEmpty() || !options.station.isEmpty()) {
        const bool alone = options.serial.isEmpty() && !options.csv && !options.json && !options.verify &&
                           !options.checkpoint && options.checkpoints.isEmpty() && !options.upgrade &&
                           options.scrap.isEmpty() && options.reason.isEmpty();
        if (options.report.isEmpty() || !alone) {
            err << "--until and --station go with --report FILE.html, which takes --since, --until, --station and "
                   "--db, and no other option.\n";
            return ExitCode::Usage;
        }
        QDate until;
        QTime untilTime;
        if (!parseDayOrTime(options.until, &until, &untilTime, err))
            return ExitCode::Usage;
        return writeReport(options, since, sinceTime, until, untilTime, out, err);
    }
    // --reason alone enters this branch too, so that it is refused. A reason made of spaces counts
    // as none.
    if (!options.scrap.isEmpty() || !options.reason.isEmpty()) {
        const bool alone = !since.isValid() && options.serial.isEmpty() && !options.csv && !options.verify &&
                           !options.checkpoint && options.checkpoints.isEmpty() && !options.upgrade;
        if (options.scrap.isEmpty() || options.reason.trimmed().isEmpty() || !alone) {
            err << "--scrap SERIAL goes with --reason TEXT (and --db), and with no other option.\n";
            return ExitCode::Usage;
        }
        return scrapBeacon(options, out, err);
    }
    // The options that narrow or reshape a listing, gathered once for the three checks below.
    const bool filtered = since.isValid() || !options.serial.isEmpty() || options.csv;
    if (options.verify && filtered) {
        err << "--verify checks the whole log and takes no --since, --serial or --csv.\n";
        return ExitCode::Usage;
    }
    if (options.upgrade && (filtered || options.verify || options.checkpoint || !options.checkpoints.isEmpty())) {
        err << "--upgrade takes no other option than --db.\n";
        return ExitCode::Usage;
    }
    // `checkpoint` is the option without a line, `checkpoints` holds the lines given. From here
    // on, lines are accepted only together with --verify, which the next check enforces.
    if (options.checkpoint && (filtered || options.verify || !options.checkpoints.isEmpty())) {
        err << "--checkpoint alone prints the checkpoints; to check the log against some, give --verify "
               "--checkpoint LINE.\n";
        return ExitCode::Usage;
    }
    if (!options.checkpoints.isEmpty() && !options.verify) {
        err << "--checkpoint LINE goes with --verify.\n";
        return ExitCode::Usage;
    }
    if (options.csv && options.json) {
        err << "--csv and --json exclude each other.\n";
        return ExitCode::Usage;
    }
    // The lines are parsed before the log is opened, so a mistyped one is a usage error even when
    // the log could not be reached.
    QList<Checkpoint> checkpoints;
    for (const QString &line : options.checkpoints) {
        QString why;
        const auto checkpoint = Checkpoint::parse(line, &why);
        if (!checkpoint) {
            err << "--checkpoint: " << why << ": " << codec::escapeControlCharacters(line) << '\n';
            return ExitCode::Usage;
        }
        checkpoints.append(*checkpoint);
    }
    const QString address = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (const QString problem = ProductionLog::addressProblem(address); !problem.isEmpty()) {
        err << "--db: " << problem << '\n';
        return ExitCode::Usage;
    }

    ProductionLog log;
    // Opening with ReadWrite access is the whole job: nothing else is called on the log before its
    // schema version is reported. The paths after this one open it ReadOnly.
    if (options.upgrade) {
        if (!log.open(address, ProductionLog::Access::ReadWrite)) {
            err << codec::escapePath(log.errorString()) << '\n';
            return ExitCode::Unavailable;
        }
        if (options.json) {
            printJson(QJsonDocument(
                          QJsonObject{{"address", log.address()}, {"schema_version", ProductionLog::kSchemaVersion}}),
                      out);
        } else {
            out << "The production log at " << codec::escapePath(ProductionLog::shownAddress(log.address()))
                << " has schema version " << ProductionLog::kSchemaVersion << ".\n";
        }
        return ExitCode::Success;
    }
    if (!log.open(address, ProductionLog::Access::ReadOnly)) {
        // A log that is gone without checkpoints to compare is merely unavailable. If there are
        // some, --verify was given as well, since the checks above let lines through only with it.
        if (log.noLog() && !checkpoints.isEmpty()) {
            // The checkpoints say there was a log; a log that is gone is a log that was altered.
            VerifyReport gone;
            for (const Checkpoint &checkpoint : checkpoints) {
                ++gone.checkpointsChecked;
                // The id of 0 keeps printVerification() from naming a row, and Truncated counts as
                // a checkpoint not met, not as a broken chain.
                gone.breaks.append({checkpoint.station, 1, 0, ChainBreakKind::Truncated,
                                    QStringLiteral("the production log is gone (%1); the checkpoint names %2")
                                        .arg(log.errorString(), counted(checkpoint.rows, "row"))});
            }
            return printVerification(gone, options.json, out);
        }
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    if (options.checkpoint) {
        return printCheckpoints(log, options.json, out, err);
    }
    if (options.verify) {
        // Without --checkpoint lines the list is empty, and the log is checked against itself
        // alone.
        const auto report = log.verify(checkpoints);
        if (!report) {
            err << codec::escapePath(log.errorString()) << '\n';
            return ExitCode::Unavailable;
        }
        return printVerification(*report, options.json, out);
    }
    // Options that were not given arrive here as an invalid day, an invalid time or an empty
    // serial.
    const auto rows = log.list({since, options.serial, sinceTime});
    if (!rows) {
        err << codec::escapePath(log.errorString()) << '\n';
        return ExitCode::Unavailable;
    }
    // JSON and CSV are tested first, so with --serial they give the unit's rows and not the trace.
    // They also come before the test for no rows: a program then reads an empty array or a lone
    // header, and "No rows." appears only in the forms meant for people.
    if (options.json) {
        QJsonArray list;
        for (const LogEntry &e : *rows) {
            list.append(rowJson(e));
        }
        printJson(QJsonDocument(list), out);
    } else if (options.csv) {
        printCsv(*rows, out);
    } else if (rows->isEmpty()) {
        out << "No rows.\n";
    } else if (!options.serial.isEmpty()) {
        printTrace(traceUnit(options.serial, *rows), out);
    } else {
        printTable(*rows, out);
    }
    return ExitCode::Success;
}
