#include "station/log_command.h"

#include "codec/text_escape.h"
#include "station/production_log.h"

#include <QDate>
#include <QList>
#include <QStringList>

namespace {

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

// Every cell quoted, quotes doubled. A cell that a spreadsheet would read as a formula gets a leading apostrophe
// (the usual guard against formula injection); the log's own numbers never start with those characters.
QString csvCell(const QString &text) {
    QString cell = text;
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.front())) {
        cell.prepend(u'\'');
    }
    cell.replace(u'"', QStringLiteral("\"\""));
    return u'"' + cell + u'"';
}

void printCsv(const QList<LogEntry> &rows, QTextStream &out) {
    const QStringList header{"station",        "seq",     "time",    "port",       "plan_line", "serial",
                             "model",          "hw_rev",  "date",    "record_crc", "own_mmsi",  "firmware_before",
                             "firmware_after", "outcome", "message", "prev_hash",  "hash"};
    auto printLine = [&out](const QStringList &cells) {
        QStringList quoted;
        for (const QString &cell : cells) {
            quoted.append(csvCell(cell));
        }
        out << quoted.join(u',') << "\r\n";
    };
    printLine(header);
    for (const LogEntry &e : rows) {
        printLine(printedFields(e) << e.prevHash << e.hash);
    }
}

void printTable(const QList<LogEntry> &rows, QTextStream &out) {
    QList<QStringList> lines{{"station", "seq", "time (UTC)", "port", "line", "serial", "model", "hw", "date", "crc",
                              "own mmsi", "fw before", "fw after", "outcome", "message"}};
    for (const LogEntry &e : rows) {
        lines.append(printedFields(e));
    }
    QList<qsizetype> widths(lines.first().size(), 0);
    for (const QStringList &line : lines) {
        for (qsizetype i = 0; i < line.size(); ++i) {
            widths[i] = std::max(widths[i], line[i].size());
        }
    }
    for (const QStringList &line : lines) {
        QString text;
        for (qsizetype i = 0; i < line.size(); ++i) {
            text += i + 1 < line.size() ? line[i].leftJustified(widths[i]) + QStringLiteral("  ") : line[i];
        }
        out << text << '\n';
    }
}

QString counted(qint64 n, const char *thing) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(thing)).arg(n == 1 ? "" : "s");
}

int printVerification(const VerifyReport &report, QTextStream &out) {
    if (report.stations.isEmpty()) {
        out << "The log is empty.\n";
        return LogOk;
    }
    qint64 rows = 0;
    for (const StationChain &chain : report.stations) {
        rows += chain.rows;
        out << codec::escapeControlCharacters(chain.station) << ": " << counted(chain.rows, "row") << ", last hash "
            << chain.headHash << '\n';
    }
    for (const ChainBreak &broken : report.breaks) {
        out << codec::escapeControlCharacters(broken.station) << ": " << broken.reason << " (id " << broken.id << ")\n";
    }
    if (report.intact()) {
        out << "The log is intact: " << counted(rows, "row") << " from " << counted(report.stations.size(), "station")
            << ".\n";
        return LogOk;
    }
    out << "The log was altered (broken chains: " << report.breaks.size() << " of " << report.stations.size() << ").\n";
    return LogTampered;
}

} // namespace

int runLogCommand(const LogCommandOptions &options, QTextStream &out, QTextStream &err) {
    QDate since;
    if (!options.since.isEmpty()) {
        since = QDate::fromString(options.since, QStringLiteral("yyyy-MM-dd"));
        if (!since.isValid()) {
            err << "Not a date (YYYY-MM-DD): " << codec::escapeControlCharacters(options.since) << '\n';
            return LogBadInput;
        }
    }
    if (options.verify && (since.isValid() || !options.serial.isEmpty() || options.csv)) {
        err << "--verify checks the whole log and takes no --since, --serial or --csv.\n";
        return LogBadInput;
    }

    ProductionLog log;
    const QString address = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (!log.open(address, ProductionLog::Access::ReadOnly)) {
        err << codec::escapeControlCharacters(log.errorString()) << '\n';
        return LogUnavailable;
    }
    if (options.verify) {
        const auto report = log.verify();
        if (!report) {
            err << codec::escapeControlCharacters(log.errorString()) << '\n';
            return LogUnavailable;
        }
        return printVerification(*report, out);
    }
    const auto rows = log.list({since, options.serial});
    if (!rows) {
        err << codec::escapeControlCharacters(log.errorString()) << '\n';
        return LogUnavailable;
    }
    if (options.csv) {
        printCsv(*rows, out);
    } else if (rows->isEmpty()) {
        out << "No rows.\n";
    } else {
        printTable(*rows, out);
    }
    return LogOk;
}
