#include "station/batch_command.h"

#include "platform/console.h"
#include "platform/interrupt_watch.h"
#include "station/batch_display.h"
#include "station/batch_plan.h"
#include "station/batch_runner.h"
#include "station/production_log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <optional>

namespace {

void say(std::FILE *stream, const QString &text) {
    std::fprintf(stream, "%s\n", text.toUtf8().constData());
    std::fflush(stream);
}

QString advice() {
    return QStringLiteral("Nothing was sent. If that log is lost for good, start a new one with --new-log; otherwise "
                          "give the batch the right log.");
}

// Opens the log for the station's batch; a log that this station remembers must still hold what it remembers
// (unless `newLog`). Returns the exit code that ends the batch, or nothing when it may go on.
std::optional<int> openStationLog(ProductionLog &log, StationHome &home, const QString &where, bool newLog,
                                  std::FILE *err) {
    QString error;
    const auto remembered = home.remembered(ProductionLog::addressOf(where), &error);
    if (!remembered) {
        say(err, error);
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    const bool mustExist = remembered->known && !newLog;
    if (!log.open(where, mustExist ? ProductionLog::Access::WriteExisting : ProductionLog::Access::ReadWrite)) {
        if (mustExist && log.noLog()) {
            say(err, QStringLiteral("The production log at %1 is gone (%2), but this station wrote to it (as of %3).")
                         .arg(where, log.errorString(), remembered->at));
            for (const Checkpoint &checkpoint : remembered->checkpoints)
                say(err, QStringLiteral("  %1").arg(checkpoint.line()));
            say(err, advice());
            return BatchNoLog;
        }
        say(err, QStringLiteral("The production log cannot be opened: %1").arg(log.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    if (mustExist) {
        const auto breaks = log.checkCheckpoints(remembered->checkpoints);
        if (!breaks) {
            say(err, QStringLiteral("The production log cannot be read: %1").arg(log.errorString()));
            say(err, QStringLiteral("Nothing was sent."));
            return BatchNoLog;
        }
        if (!breaks->isEmpty()) {
            say(err, QStringLiteral("The production log at %1 does not hold what this station saw in it (as of %2):")
                         .arg(where, remembered->at));
            for (const ChainBreak &broken : *breaks)
                say(err, QStringLiteral("  %1: %2").arg(broken.station, broken.reason));
            say(err, advice());
            return BatchNoLog;
        }
    }
    if (!log.registerStation()) {
        say(err, QStringLiteral("The production log cannot be written: %1").arg(log.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    // Remembered before any beacon is touched, so that a run killed later still leaves the station knowing the log.
    const auto now = log.checkpoints();
    if (!now || !home.remember(log.address(), *now, &error)) {
        say(err, now ? error : QStringLiteral("The production log cannot be read: %1").arg(log.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    return std::nullopt;
}

} // namespace

bool printClosingCheckpoint(ProductionLog &log, StationHome &home, bool json, std::FILE *results, std::FILE *status) {
    const auto all = log.checkpoints();
    QString error;
    if (!all || !home.remember(log.address(), *all, &error)) {
        say(status, QStringLiteral("No closing checkpoint: %1").arg(all ? error : log.errorString()));
        return false;
    }
    for (const Checkpoint &checkpoint : *all) {
        if (checkpoint.station != log.station())
            continue;
        say(status, QStringLiteral("Checkpoint (keep it outside the database): %1").arg(checkpoint.line()));
        if (json)
            say(results,
                QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("checkpoint"), checkpoint.toJson()}})
                                      .toJson(QJsonDocument::Compact)));
    }
    return true;
}

int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, std::FILE *out, std::FILE *err) {
    if (options.ports.isEmpty()) {
        say(err, QStringLiteral("batch: at least one --port is needed"));
        return BatchBadInput;
    }
    QSet<QString> seen;
    for (const QString &port : options.ports) {
        if (seen.contains(port)) {
            say(err, QStringLiteral("batch: port %1 is given twice").arg(port));
            return BatchBadInput;
        }
        seen.insert(port);
    }
    const QString where = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (const QString problem = ProductionLog::addressProblem(where); !problem.isEmpty()) {
        say(err, QStringLiteral("batch: --db: %1").arg(problem));
        return BatchBadInput;
    }
    QString error;
    const auto plan = BatchPlan::read(options.plan, &error);
    if (!plan) {
        say(err, error);
        say(err, QStringLiteral("Nothing was sent."));
        return BatchBadInput;
    }

    // The station's key, made at its first batch; its files stay in its own folder whatever log it writes to.
    ProductionLog log;
    StationHome home(options.stationFolder.isEmpty() ? StationHome::defaultFolder() : options.stationFolder,
                     log.station());
    bool newKey = false;
    const auto key = home.key(&error, &newKey);
    if (!key) {
        say(err, QStringLiteral("The station's key cannot be used: %1").arg(error));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    log.setStationKey(key);
    // The log is opened before any beacon is touched: no beacon is prepared that could not be recorded.
    if (const auto refused = openStationLog(log, home, where, options.newLog, err))
        return *refused;
    say(err, QStringLiteral("Station %1, public key %2%3")
                 .arg(log.station(), key->publicKeyHex(),
                      newKey ? QStringLiteral(" (new; the key is in %1)").arg(home.keyFile()) : QString()));
    const auto done = log.doneIdentities();
    if (!done) {
        say(err, QStringLiteral("The production log cannot be read: %1").arg(log.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    if (const QString conflict = plan->conflictsWithLog(*done); !conflict.isEmpty()) {
        say(err, QStringLiteral("%1: %2").arg(options.plan, conflict));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchBadInput;
    }
    const QList<PlanRow> rows = plan->rowsNotDone(*done);
    const qsizetype alreadyDone = plan->rows().size() - rows.size();
    if (rows.isEmpty()) {
        say(err, QStringLiteral("All %1 rows of the plan are done.").arg(plan->rows().size()));
        return BatchAllDone;
    }
    if (alreadyDone > 0)
        say(err, QStringLiteral("%1 of %2 rows are done already; preparing the other %3.")
                     .arg(alreadyDone)
                     .arg(plan->rows().size())
                     .arg(rows.size()));

    const auto mode = console::isTerminal(err) ? BatchDisplay::Mode::Live : BatchDisplay::Mode::Plain;
    BatchDisplay display(options.ports, mode, options.json, out, err);
    BatchRunner runner(log, options.ports, factory);
    QObject::connect(&runner, &BatchRunner::progressed, &display, &BatchDisplay::showProgress);
    QObject::connect(&runner, &BatchRunner::beaconFinished, &display, &BatchDisplay::showResult);
    QObject::connect(&runner, &BatchRunner::logWriteFailed, &display, [&display](const QString &reason) {
        display.showMessage(QStringLiteral("The production log cannot be written (%1): no new beacon is started; "
                                           "beacons being prepared are finished.")
                                .arg(reason));
    });
    // The first Ctrl-C stops the dealing of rows: beacons being prepared are finished and logged. The second stops
    // them where they are (logged as stopped); a third ends the program as Ctrl-C always does.
    InterruptWatch interrupt(
        [&](int press) {
            if (press == 1) {
                display.showMessage(QStringLiteral("Stopping: no new beacon is started; beacons being prepared are "
                                                   "finished (Ctrl-C again ends at once)."));
                runner.requestStop();
            } else {
                display.showMessage(QStringLiteral("Stopping at once: the beacons being prepared are stopped where "
                                                   "they are."));
                runner.requestAbort();
            }
        },
        2);

    // A beacon still connected that holds a done row's own MMSI is a finished one: it is not prepared again.
    QSet<QString> doneOwnMmsis;
    for (const DoneIdentity &identity : *done)
        doneOwnMmsis.insert(identity.ownMmsi);
    const BatchSummary summary = runner.run(rows, doneOwnMmsis);
    display.finish();
    printClosingCheckpoint(log, home, options.json, out, err);

    QString closing = QStringLiteral("%1 of %2 beacons done").arg(summary.done).arg(summary.attempted);
    if (summary.notStarted > 0)
        closing += QStringLiteral(", %1 not started").arg(summary.notStarted);
    if (summary.unlogged > 0)
        closing += QStringLiteral(", %1 NOT IN THE LOG (the next run prepares them again)").arg(summary.unlogged);
    if (!summary.allDone())
        closing += QStringLiteral("; run the same command again to continue with the rows not done");
    say(err, closing + QLatin1Char('.'));
    return summary.allDone() ? BatchAllDone : BatchNotAllDone;
}
