/*
 * Runs the command that shows, verifies, checkpoints or upgrades the production log, and turns
 * what happened into an exit code. runLogCommand first rejects conflicting options and unreadable
 * checkpoints, and only then opens the log: read-write for an upgrade, read-only for the other
 * tasks. The rows or the verification report it gets back go to the print helpers, which write a
 * table, CSV or JSON to the stream they are given. Helpers share no state; what ties them together
 * is column order, since the CSV and table headers match the field lists by position alone.
 * Results go to out, while refusals and failures to read the log go to err.
 */
#include "station/log_command.h"

#include "codec/text_escape.h"
#include "station/production_log.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace {

// The fifteen columns that the table and the CSV have in common. The order here must match the
// table header in printTable and the first fifteen names of the CSV header; nothing checks this,
// so a field moved here lands under the wrong heading in both. Escaping happens here, before any
// width is measured or any cell is quoted.
QStringList printedFields(const LogEntry &e) {
    const QStringList raw{e.station,
                          QString::number(e.seq),
                          e.time,
                          e.port,
                          QString::number(e.planLine),
                          e.serial,
                          e.model,
                          QString::number(e.hwRevision),
                          e.date,
                          e.recordCrc,
                          e.ownMmsi,
                          e.firmwareBefore,
                          e.firmwareAfter,
                          e.outcome,
                          e.message};
    QStringList printed;
    for (const QString &field : raw) {
        printed.append(codec::escapeControlCharacters(field));
    }
    return printed;
}

// The columns after the hash, in the order of the CSV header.
QStringList laterFields(const LogEntry &e) {
    // These eleven cells follow the fifteen of printedFields and the two hashes, which makes the
    // 28 names of the CSV header. A new column has to be added at the same place in both lists.
    QStringList printed;
    for (const QString &field :
         {QString::number(e.rowFormat), e.kind, QString::number(e.claimSeq), e.ships, e.firmwareSha256, e.toolVersion,
          e.operatorName, e.planSha256, e.ownMmsiBefore, e.serialBefore, e.signature}) {
        printed.append(codec::escapeControlCharacters(field));
    }
    return printed;
}

// Every cell quoted, quotes doubled. A cell that a spreadsheet would read as a formula gets a leading apostrophe
// (the usual guard against formula injection); the log's own numbers never start with those characters.
QString csvCell(const QString &text) {
    QString cell = text;
    // The emptiness test comes first because front() must not be called on an empty string; an
    // empty cell ends up as a bare pair of quotes. The test also has to run before the outer
    // quotes are added, or the first character would be a quote in every cell. So =1+2 becomes
    // "'=1+2".
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front())) {
        cell.prepend(u'\'');
    }
    // Inner quotes are doubled before the enclosing pair is added, so that the enclosing pair
    // stays single: a"b becomes "a""b".
    cell.replace(u'"', QStringLiteral("\"\""));
    return u'"' + cell + u'"';
}

// Writes the header even when there are no rows, so a reader finds the column names in an empty
// export too.
void printCsv(const QList<LogEntry> &rows, QTextStream &out) {
    const QStringList header{"station",        "seq",
                             "time",           "port",
                             "plan_line",      "serial",
                             "model",          "hw_rev",
                             "date",           "record_crc",
                             "own_mmsi",       "firmware_before",
                             "firmware_after", "outcome",
                             "message",        "prev_hash",
                             "hash",           "row_format",
                             "kind",           "claim_seq",
                             "ships",          "firmware_sha256",
                             "tool_version",   "operator",
                             "plan_sha256",    "own_mmsi_before",
                             "serial_before",  "signature"};
    auto printLine = [&out](const QStringList &cells) {
        QStringList quoted;
        for (const QString &cell : cells) {
            quoted.append(csvCell(cell));
        }
        // CSV lines end in CR LF whatever the platform, as RFC 4180 has it.
        out << quoted.join(u',') << "\r\n";
    };
    printLine(header);
    for (const LogEntry &e : rows) {
        // Appending a list to a QStringList adds its elements one by one, so the row stays flat:
        // 15 cells, then the two hashes, then 11 more.
        printLine(printedFields(e) << codec::escapeControlCharacters(e.prevHash)
                                   << codec::escapeControlCharacters(e.hash) << laterFields(e));
    }
}

// Works in two passes, because the width of a column is known only after the header and every row
// have been looked at. All the text is therefore held in memory before the first line is written.
void printTable(const QList<LogEntry> &rows, QTextStream &out) {
    QList<QStringList> lines{{"station", "seq", "time (UTC)", "port", "line", "serial", "model", "hw", "date", "crc",
                              "own mmsi", "fw before", "fw after", "outcome", "message"}};
    for (const LogEntry &e : rows) {
        lines.append(printedFields(e));
    }
    // Sized by the header, so no row may have more cells than the header has; a longer one would
    // index past the end of this list.
    QList<qsizetype> widths(lines.first().size(), 0);
    for (const QStringList &line : lines) {
        for (qsizetype i = 0; i < line.size(); ++i) {
            // The widest cell wins, header included. With "seq" above the values 7 and 1200 the
            // width is 4, and each of the three is padded to 4 before the two-blank gap.
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const QStringList &line : lines) {
        QString text;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // The last column is left unpadded, so that one long message does not put trailing
            // blanks on all the other lines.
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

// Values go in as they are, without the escaping that the table and CSV fields get, because
// printJson escapes the whole document; doing it here as well would escape twice. The row id
// appears only in this form. QJsonObject sorts its keys, so the order written here does not show
// in the output.
QJsonObject rowJson(const LogEntry &e) {
    return QJsonObject{{"id", e.id},
                       {"station", e.station},
                       {"seq", e.seq},
                       {"time", e.time},
                       {"kind", e.kind},
                       {"claim_seq", e.claimSeq},
                       {"port", e.port},
                       {"plan_line", e.planLine},
                       {"serial", e.serial},
                       {"model", e.model},
                       {"hw_rev", e.hwRevision},
                       {"date", e.date},
                       {"record_crc", e.recordCrc},
                       {"own_mmsi", e.ownMmsi},
                       {"ships", e.ships},
                       {"firmware_before", e.firmwareBefore},
                       {"firmware_after", e.firmwareAfter},
                       {"firmware_sha256", e.firmwareSha256},
                       {"outcome", e.outcome},
                       {"message", e.message},
                       {"tool_version", e.toolVersion},
                       {"operator", e.operatorName},
                       {"plan_sha256", e.planSha256},
                       {"own_mmsi_before", e.ownMmsiBefore},
                       {"serial_before", e.serialBefore},
                       {"row_format", e.rowFormat},
                       {"prev_hash", e.prevHash},
                       {"hash", e.hash},
                       {"signature", e.signature}};
}

// These words are the "kind" values in the JSON report, so changing one changes what a consumer of
// that output sees. The switch has no default, which lets a compiler warn when an enumerator is
// added and not named here.
QString kindName(ChainBreakKind kind) {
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

// Sorts a break into one of the two totals in the closing line of printVerification: true counts
// towards the broken chains, false towards the checkpoints not met. A new kind needs a place in
// this switch, or it falls through to false.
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

// Gives 1 as "1 row", but 0 as "0 rows" and 12 as "12 rows". It only adds an s, so it suits just
// those nouns that form their plural that way.
QString counted(qint64 n, const char *thing) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(thing)).arg(n == 1 ? "" : "s");
}

// Prints a report and returns the matching exit code. Both formats return LogOk for an intact
// report and LogTampered otherwise, so a script can rely on the code without reading the text.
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
        printJson(QJsonDocument(QJsonObject{{"intact", report.intact()},
                                            {"stations", stations},
                                            {"breaks", breaks},
                                            {"checkpoints_checked", report.checkpointsChecked}}),
                  out);
        return report.intact() ? LogOk : LogTampered;
    }
    // Both conditions are needed. The report built for a log that is gone has no stations either,
    // but it does carry breaks; testing the stations alone would call that log empty and return
    // LogOk.
    if (report.stations.isEmpty() && report.intact()) {
        out << "The log is empty.\n";
        return LogOk;
    }
    qint64 rows = 0;
    for (const StationChain &chain : report.stations) {
        rows += chain.rows;
        const QString station = codec::escapeControlCharacters(chain.station);
        out << station << ": " << counted(chain.rows, "row") << ", last hash "
            << codec::escapeControlCharacters(chain.headHash) << '\n';
        if (!chain.publicKey.isEmpty()) {
            out << station << ": public key " << codec::escapeControlCharacters(chain.publicKey) << '\n';
        }
    }
    qsizetype chainBreaks = 0;
    for (const ChainBreak &broken : report.breaks) {
        out << codec::escapeControlCharacters(broken.station) << ": " << codec::escapeControlCharacters(broken.reason);
        // An id of 0 means that the break points at no stored row, as with the breaks made up in
        // runLogCommand for a log that is gone.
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
        return LogOk;
    }
    // What isChainBreak did not count is a checkpoint finding: of the three breaks Changed,
    // Missing and Truncated, two are chain breaks and one is left over here.
    const qsizetype findings = report.breaks.size() - chainBreaks;
    out << "The log was altered (broken chains: " << chainBreaks << " of " << report.stations.size();
    if (findings > 0) {
        out << "; checkpoints not met: " << findings;
    }
    out << ").\n";
    return LogTampered;
}

// Prints one checkpoint for each station in the report. The reasons for a refusal go to err, so
// that out holds nothing but checkpoints and can be saved as it is.
int printCheckpoints(ProductionLog &log, bool json, QTextStream &out, QTextStream &err) {
    // A checkpoint vouches for the rows before it: it is only given for a log found intact.
    const auto report = log.verify();
    // No report means that the log could not be checked, which is kept apart from a log that was
    // checked and found altered: LogUnavailable here, LogTampered below.
    if (!report) {
        err << codec::escapeControlCharacters(log.errorString()) << '\n';
        return LogUnavailable;
    }
    if (!report->intact()) {
        for (const ChainBreak &broken : report->breaks) {
            err << codec::escapeControlCharacters(broken.station) << ": "
                << codec::escapeControlCharacters(broken.reason) << '\n';
        }
        err << "The log was altered: no checkpoint is given for it.\n";
        return LogTampered;
    }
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
    return LogOk;
}

} // namespace

// The option checks return LogBadInput before the log is opened, so a mistyped command leaves it
// untouched. Their order matters, since later checks and branches count on combinations already
// ruled out.
int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err) {
    QDate since;
    if (!options.since.isEmpty()) {
        // QDate gives an invalid date both for text in another form and for a day that does not
        // exist, such as 2023-02-30. Without the option, since stays invalid as well, which is why
        // the check sits inside this branch.
        since = QDate::fromString(options.since, QStringLiteral("yyyy-MM-dd"));
        if (!since.isValid()) {
            err << "Not a date (YYYY-MM-DD): " << codec::escapeControlCharacters(options.since) << '\n';
            return LogBadInput;
        }
    }
    // The CSV format counts as a filter here because it, too, exists only for listing rows; this
    // one flag then rules it out for verify, upgrade and checkpoint alike.
    const bool filtered = since.isValid() || !options.serial.isEmpty() || options.csv;
    if (options.verify && filtered) {
        err << "--verify checks the whole log and takes no --since, --serial or --csv.\n";
        return LogBadInput;
    }
    if (options.upgrade && (filtered || options.verify || options.checkpoint || !options.checkpoints.isEmpty())) {
        err << "--upgrade takes no other option than --db.\n";
        return LogBadInput;
    }
    // The flag checkpoint stands for the option given without a line, and the list checkpoints for
    // the lines given. The two must not be set together, so a caller that passes lines for
    // --verify has to leave the flag false.
    if (options.checkpoint && (filtered || options.verify || !options.checkpoints.isEmpty())) {
        err << "--checkpoint alone prints the checkpoints; to check the log against some, give --verify "
               "--checkpoint LINE.\n";
        return LogBadInput;
    }
    if (!options.checkpoints.isEmpty() && !options.verify) {
        err << "--checkpoint LINE goes with --verify.\n";
        return LogBadInput;
    }
    if (options.csv && options.json) {
        err << "--csv and --json exclude each other.\n";
        return LogBadInput;
    }
    // All lines are parsed before the log is opened, and the first one that cannot be read ends
    // the command. Verification thus runs with every checkpoint given or not at all.
    QList<Checkpoint> checkpoints;
    for (const QString &line : options.checkpoints) {
        QString why;
        const auto checkpoint = Checkpoint::parse(line, &why);
        if (!checkpoint) {
            err << "--checkpoint: " << why << ": " << codec::escapeControlCharacters(line) << '\n';
            return LogBadInput;
        }
        checkpoints.append(*checkpoint);
    }
    const QString address = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (const QString problem = ProductionLog::addressProblem(address); !problem.isEmpty()) {
        err << "--db: " << problem << '\n';
        return LogBadInput;
    }

    ProductionLog log;
    // No separate upgrade step is called: a successful read-write open is the whole of it. The
    // version reported is the constant kSchemaVersion of this program, not a value read back from
    // the log.
    if (options.upgrade) {
        if (!log.open(address, ProductionLog::Access::ReadWrite)) {
            err << codec::escapeControlCharacters(log.errorString()) << '\n';
            return LogUnavailable;
        }
        if (options.json) {
            printJson(QJsonDocument(
                          QJsonObject{{"address", log.address()}, {"schema_version", ProductionLog::kSchemaVersion}}),
                      out);
        } else {
            out << "The production log at " << codec::escapeControlCharacters(log.address()) << " has schema version "
                << ProductionLog::kSchemaVersion << ".\n";
        }
        return LogOk;
    }
    if (!log.open(address, ProductionLog::Access::ReadOnly)) {
        // Only an absent log together with given checkpoints counts as altered. Any other failure
        // to open, or an absent log with nothing to hold against it, says nothing about tampering
        // and ends in LogUnavailable.
        if (log.noLog() && !checkpoints.isEmpty()) {
            // The checkpoints say there was a log; a log that is gone is a log that was altered.
            VerifyReport gone;
            for (const Checkpoint &checkpoint : checkpoints) {
                ++gone.checkpointsChecked;
                // One break per checkpoint, starting at seq 1 because every row is gone, and with
                // id 0 because there is no row to name. Truncated is not a chain break, so two
                // checkpoints end in "broken chains: 0 of 0; checkpoints not met: 2".
                gone.breaks.append({checkpoint.station, 1, 0, ChainBreakKind::Truncated,
                                    QStringLiteral("the production log is gone (%1); the checkpoint names %2")
                                        .arg(log.errorString(), counted(checkpoint.rows, "row"))});
            }
            return printVerification(gone, options.json, out);
        }
        err << codec::escapeControlCharacters(log.errorString()) << '\n';
        return LogUnavailable;
    }
    if (options.checkpoint) {
        return printCheckpoints(log, options.json, out, err);
    }
    if (options.verify) {
        const auto report = log.verify(checkpoints);
        if (!report) {
            err << codec::escapeControlCharacters(log.errorString()) << '\n';
            return LogUnavailable;
        }
        return printVerification(*report, options.json, out);
    }
    // Reached only for a plain listing, as upgrade, checkpoint and verify have returned by now. An
    // option that was not given is passed on as an invalid date or an empty serial.
    const auto rows = log.list({since, options.serial});
    if (!rows) {
        err << codec::escapeControlCharacters(log.errorString()) << '\n';
        return LogUnavailable;
    }
    // Each format has its own way to say that nothing matched: JSON gives an empty array and CSV
    // just its header, so both stay parseable, while the sentence is kept for the table. All three
    // return LogOk.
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
    } else {
        printTable(*rows, out);
    }
    return LogOk;
}
