#include "station/batch_command.h"

#include "platform/interrupt_watch.h"
#include "station/batch_display.h"
#include "station/batch_plan.h"
#include "station/batch_runner.h"
#include "station/production_log.h"

#include <QSet>

#include <unistd.h>

namespace {

void say(std::FILE *stream, const QString &text) {
    std::fprintf(stream, "%s\n", text.toUtf8().constData());
    std::fflush(stream);
}

} // namespace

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
    QString error;
    const auto plan = BatchPlan::read(options.plan, &error);
    if (!plan) {
        say(err, error);
        say(err, QStringLiteral("Nothing was sent."));
        return BatchBadInput;
    }

    // The log is opened before any beacon is touched: no beacon is prepared that could not be recorded.
    ProductionLog log;
    const QString where = options.db.isEmpty() ? ProductionLog::defaultLocation() : options.db;
    if (!log.open(where)) {
        say(err, QStringLiteral("The production log cannot be opened: %1").arg(log.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    const auto done = log.doneSerials();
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

    const auto mode = ::isatty(::fileno(err)) ? BatchDisplay::Mode::Live : BatchDisplay::Mode::Plain;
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
    const QSet<QString> doneOwnMmsis(done->cbegin(), done->cend());
    const BatchSummary summary = runner.run(rows, doneOwnMmsis);
    display.finish();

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
