/*
 * Runs one production batch, from the options to the exit code. The ports, the log address and the
 * plan are checked first; then come the station's key, the log, the run lock and the journal of
 * earlier outcomes, and a failure in any of these ends the batch before the runner exists. The
 * rows are then compared with the log, and the runner is started with its signals connected to the
 * display and Ctrl-C connected to its stop requests. Afterwards the station remembers the state of
 * the log anew, and the exit code puts a log that missed outcomes above everything else.
 */
#include "station/batch_command.h"

#include "codec/text_escape.h"
#include "platform/console.h"
#include "platform/interrupt_watch.h"
#include "station/batch_display.h"
#include "station/batch_plan.h"
#include "station/batch_runner.h"
#include "station/production_journal.h"
#include "station/production_log.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>

#include <optional>

namespace {

// Flushed line by line, so that the text is out before a step that may take long or end the
// program, and keeps its order when both streams go to one terminal.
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
    // Only a log this station knows is opened as existing and compared with the remembered
    // checkpoints. For an unknown log, or with `newLog`, the open uses ReadWrite and the
    // comparison is left out.
    const bool mustExist = remembered->known && !newLog;
    if (!log.open(where, mustExist ? ProductionLog::Access::WriteExisting : ProductionLog::Access::ReadWrite)) {
        // Only a log that is gone gets the advice about --new-log. Other failures to open fall
        // through to the general message, as the log may well still be there.
        if (mustExist && log.noLog()) {
            say(err, QStringLiteral("The production log at %1 is gone (%2), but this station wrote to it (as of %3).")
                         .arg(where, codec::escapeControlCharacters(log.errorString()),
                              codec::escapeControlCharacters(remembered->at)));
            for (const Checkpoint &checkpoint : remembered->checkpoints)
                say(err, QStringLiteral("  %1").arg(checkpoint.line()));
            say(err, advice());
            return BatchNoLog;
        }
        say(err, QStringLiteral("The production log cannot be opened: %1")
                     .arg(codec::escapeControlCharacters(log.errorString())));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    if (mustExist) {
        // Three answers are possible: nothing when the log could not be read, an empty list when
        // it agrees with the station's memory, and otherwise one entry per contradiction.
        const auto breaks = log.checkCheckpoints(remembered->checkpoints);
        if (!breaks) {
            say(err, QStringLiteral("The production log cannot be read: %1")
                         .arg(codec::escapeControlCharacters(log.errorString())));
            say(err, QStringLiteral("Nothing was sent."));
            return BatchNoLog;
        }
        if (!breaks->isEmpty()) {
            say(err, QStringLiteral("The production log at %1 does not hold what this station saw in it (as of %2):")
                         .arg(where, remembered->at));
            for (const ChainBreak &broken : *breaks)
                say(err, QStringLiteral("  %1: %2")
                             .arg(codec::escapeControlCharacters(broken.station),
                                  codec::escapeControlCharacters(broken.reason)));
            say(err, advice());
            return BatchNoLog;
        }
    }
    // Comes after the comparison, so the station is not registered in a log that was refused.
    if (!log.registerStation()) {
        say(err, QStringLiteral("The production log cannot be written: %1")
                     .arg(codec::escapeControlCharacters(log.errorString())));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    // Remembered before any beacon is touched, so that a run killed later still leaves the station knowing the log.
    const auto now = log.checkpoints();
    if (!now || !home.remember(log.address(), *now, &error)) {
        // If `now` is set, the log was read and it was remember that failed, with its reason in
        // `error`; otherwise the reason is with the log.
        say(err, now ? error
                     : QStringLiteral("The production log cannot be read: %1")
                           .arg(codec::escapeControlCharacters(log.errorString())));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    return std::nullopt;
}

} // namespace

// Stores the checkpoints of all stations in the station's memory, but prints only this station's
// own. They are stored before anything is printed, so a printed checkpoint is also one the station
// will compare with the log at its next batch. With `json` it goes to the results stream too, as
// an object on a line of its own.
bool printClosingCheckpoint(ProductionLog &log, StationHome &home, bool json, std::FILE *results, std::FILE *status) {
    const auto all = log.checkpoints();
    QString error;
    if (!all || !home.remember(log.address(), *all, &error)) {
        say(status, QStringLiteral("No closing checkpoint: %1")
                        .arg(all ? error : codec::escapeControlCharacters(log.errorString())));
        return false;
    }
    for (const Checkpoint &checkpoint : *all) {
        if (checkpoint.station != log.station())
            continue;
        say(status, QStringLiteral("Checkpoint (keep it outside the database): %1").arg(checkpoint.line()));
        if (json)
            say(results, QString::fromUtf8(codec::escapedJson(
                             QJsonDocument(QJsonObject{{QStringLiteral("checkpoint"), checkpoint.toJson()}}))));
    }
    return true;
}

namespace {

// The run a claim row names ("run ID" in its message); empty for a claim without one.
QString runOfClaim(const Claim &claim) {
    // The prefix "run " is four characters long: "run ab12" gives "ab12".
    return claim.message.startsWith(QLatin1String("run ")) ? claim.message.mid(4).trimmed() : QString();
}

#ifdef ORVANE_TEST_HOOKS
// Tests end the batch with SIGKILL at a step of one port: ORVANE_BATCH_KILL_AT=STEP@PORT[+MS], STEP one of transfer,
// record, device-info, identities, read-back, logging; PORT the port's number from 1 in the order given.
struct KillPoint {
    QString step;
    int port = 0;
    int delayMs = 0;
};

// "transfer@2+500" gives the step transfer, port 2 and a delay of 500 ms; without "+" the delay is
// 0. A text without "@", or with nothing before it, sets no kill point. A port that is not a
// number becomes 0 and matches no port, as they are counted from 1.
std::optional<KillPoint> killPoint() {
    const QString text = qEnvironmentVariable("ORVANE_BATCH_KILL_AT");
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return std::nullopt;
    KillPoint point;
    point.step = text.left(at);
    const QStringList rest = text.mid(at + 1).split(QLatin1Char('+'));
    point.port = rest.value(0).toInt();
    point.delayMs = rest.value(1).toInt();
    return point;
}

// The step "logging" is missing here because it is reached through the runner's hook. The empty
// text for other steps cannot match by accident, since killPoint does not accept an empty step.
QString killStepOf(BeaconStep step) {
    switch (step) {
    case BeaconStep::Updating:
        return QStringLiteral("transfer");
    case BeaconStep::WritingRecord:
        return QStringLiteral("record");
    case BeaconStep::ReadingDeviceInfo:
        return QStringLiteral("device-info");
    case BeaconStep::WritingIdentities:
        return QStringLiteral("identities");
    case BeaconStep::Verifying:
        return QStringLiteral("read-back");
    default:
        return {};
    }
}

void killNow() {
    console::endAtOnce();
}
#endif

} // namespace

int runBatch(const BatchOptions &options, const PortWorker::Factory &factory, const QString &firmwareSha256,
             std::FILE *out, std::FILE *err) {
    if (options.ports.isEmpty()) {
        say(err, QStringLiteral("batch: at least one --port is needed"));
        return BatchBadInput;
    }
    // A port may appear only once: the display finds a port's line by its name and would update
    // just the first of two equal ones.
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
    // Read before the key is made and the log is opened, so a mistake in the plan leaves neither
    // of them changed.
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
    // Set before openStationLog, which registers the station in the log.
    log.setStationKey(key);
    // The log is opened before any beacon is touched: no beacon is prepared that could not be recorded.
    if (const auto refused = openStationLog(log, home, where, options.newLog, err))
        return *refused;
    // Held in a local until runBatch returns, so it covers the whole run. Its id is passed to the
    // runner as the run's id; whether the run named in an open claim is still alive is asked of
    // the same home further down.
    const auto runLock = home.lockRun(&error);
    if (!runLock) {
        say(err, error);
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    say(err, QStringLiteral("Station %1, public key %2%3")
                 .arg(log.station(), key->publicKeyHex(),
                      newKey ? QStringLiteral(" (new; the key is in %1)").arg(QDir::toNativeSeparators(home.keyFile()))
                             : QString()));

    // Outcomes an earlier run kept while the log could not be written go into it first.
    ProductionJournal journal(options.journal.isEmpty() ? ProductionJournal::defaultLocation() : options.journal);
    ProductionJournal::ReplayReport replayed;
    // Has to happen before the done identities are read: a beacon whose outcome was only in the
    // journal would otherwise count as not done and be prepared again.
    if (!journal.replay(log, &replayed)) {
        say(err, codec::escapeControlCharacters(journal.errorString()));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    if (replayed.written > 0)
        say(err, QStringLiteral("%1 outcome(s) kept in the journal %2 are in the production log now.")
                     .arg(replayed.written)
                     .arg(journal.path()));

    const auto done = log.doneIdentities();
    const auto claims = log.openClaims();
    if (!done || !claims) {
        say(err, QStringLiteral("The production log cannot be read: %1")
                     .arg(codec::escapeControlCharacters(log.errorString())));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchNoLog;
    }
    // Comes before rowsNotDone, which looks at serials only and would drop a contradicting row as
    // done.
    if (const QString conflict = plan->conflictsWithLog(*done); !conflict.isEmpty()) {
        say(err, QStringLiteral("%1: %2").arg(options.plan, conflict));
        say(err, QStringLiteral("Nothing was sent."));
        return BatchBadInput;
    }
    // Claims of another batch of this station that runs now are left to it; the others were left open by a run that
    // ended before their outcome was written, and are resolved by reading the beacons.
    QList<Claim> leftOpen;
    for (const Claim &claim : *claims)
        if (!home.runAlive(runOfClaim(claim)))
            leftOpen.append(claim);
    // With 10 rows of which the log lists 4 serials as done, notDone is 6 and alreadyDone is 4.
    // Serials in the log that are not in this plan do not enter the count.
    const qsizetype notDone = plan->rowsNotDone(*done).size();
    const qsizetype alreadyDone = plan->rows().size() - notDone;
    // Ends the batch before the runner is created, so the worker factory is not used at all.
    if (notDone == 0) {
        say(err, QStringLiteral("All %1 rows of the plan are done.").arg(plan->rows().size()));
        return BatchAllDone;
    }
    if (alreadyDone > 0)
        say(err, QStringLiteral("%1 of %2 rows are done already; preparing the other %3.")
                     .arg(alreadyDone)
                     .arg(plan->rows().size())
                     .arg(notDone));
    if (!leftOpen.isEmpty())
        say(err, QStringLiteral("%1 attempt(s) were left open by an earlier run; the beacons on the ports are read to "
                                "resume them.")
                     .arg(leftOpen.size()));

    RunnerSettings settings;
    settings.once = options.once;
    settings.planSha256 = plan->sha256();
    settings.firmwareSha256 = firmwareSha256;
    // Follows from whether a firmware file was given; its checksum is passed separately.
    settings.canUpdate = !options.firmware.isEmpty();
    settings.journalPath = journal.path();
    settings.runId = runLock->id();
#ifdef ORVANE_TEST_HOOKS
    const auto kill = killPoint();
    if (kill && kill->step == QLatin1String("logging")) {
        settings.hook = [kill, ports = options.ports](const QString &port, const QString &point) {
            if (point == QLatin1String("logging") && ports.indexOf(port) + 1 == kill->port)
                killNow();
        };
    }
#endif

    // Decided by `err` alone, since the live lines are drawn there. Results can be sent to a file
    // while the display on the terminal stays live.
    const auto mode = console::drawsEscapeSequences(err) ? BatchDisplay::Mode::Live : BatchDisplay::Mode::Plain;
    // Declared before the runner and the interrupt watch. Locals are destroyed in reverse order,
    // so the display outlives both the runner that signals it and the handler that holds a
    // reference to it.
    BatchDisplay display(options.ports, mode, options.json, out, err);
    BatchRunner runner(log, options.ports, factory, settings);
    QObject::connect(&runner, &BatchRunner::portChanged, &display, &BatchDisplay::showPort);
    QObject::connect(&runner, &BatchRunner::countsChanged, &display, &BatchDisplay::showCounts);
    QObject::connect(&runner, &BatchRunner::beaconFinished, &display, &BatchDisplay::showResult);
    QObject::connect(&runner, &BatchRunner::message, &display, &BatchDisplay::showMessage);
    QObject::connect(&runner, &BatchRunner::logStateChanged, &display, &BatchDisplay::showLogState);
#ifdef ORVANE_TEST_HOOKS
    if (kill && kill->step != QLatin1String("logging")) {
        QObject::connect(&runner, &BatchRunner::portChanged, &runner,
                         [kill, ports = options.ports](const QString &port, const PortView &view) {
                             if (view.state == PortView::State::Preparing && killStepOf(view.step) == kill->step &&
                                 ports.indexOf(port) + 1 == kill->port)
                                 QTimer::singleShot(kill->delayMs, [] { killNow(); });
                         });
    }
#endif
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

    // Gets all rows together with the done identities, not the reduced list; the count above
    // served only the messages and the early return.
    const BatchSummary summary = runner.run(plan->rows(), *done, leftOpen);
    // Has to precede the closing lines. These are written straight to `err` without the display
    // knowing, and a later repaint would move the cursor up over them.
    display.finish();
    // Skipped when the log was lost during the run. A checkpoint that fails here is reported on
    // `err` but does not change the exit code.
    if (!summary.logAway)
        printClosingCheckpoint(log, home, options.json, out, err);

    // Built up from the parts that apply. With 9 beacons attempted, 7 done, and 5 of 12 rows
    // remaining, it reads "7 of 9 beacons done, 5 of 12 rows not done".
    QString closing = QStringLiteral("%1 of %2 beacons done").arg(summary.done).arg(summary.attempted);
    if (summary.setAside > 0)
        closing += QStringLiteral(", %1 set aside").arg(summary.setAside);
    if (summary.noBeacon > 0)
        closing += QStringLiteral(", no beacon answered on %1 port(s)").arg(summary.noBeacon);
    if (summary.stillOpen > 0)
        closing += QStringLiteral(", %1 attempt(s) of an earlier run still open (see above)").arg(summary.stillOpen);
    if (summary.remaining > 0)
        closing += QStringLiteral(", %1 of %2 rows not done").arg(summary.remaining).arg(plan->rows().size());
    // The hint appears only when rows remain and there was a failure, a stop or --once to explain
    // them.
    if (summary.remaining > 0 && (summary.failed > 0 || summary.stopped || options.once))
        closing += QStringLiteral("; run the same command again to continue with the rows not done");
    say(err, closing + QLatin1Char('.'));
    if (summary.notKept > 0)
        say(err, QStringLiteral("%1 outcome(s) are NOT IN THE LOG and not in the journal: see the lines above.")
                     .arg(summary.notKept));
    // Tested before the counts of beacons: even if each beacon succeeded, the caller must learn
    // that the log lacks outcomes. The journal named here is the one the next batch replays,
    // provided it is given the same journal location.
    if (summary.logAway) {
        say(err, QStringLiteral("The production log could not be written (%1). %2 outcome(s) are kept in the journal "
                                "%3; the next batch writes them into the log before it starts.")
                     .arg(summary.logProblem)
                     .arg(summary.keptInJournal)
                     .arg(journal.path()));
        return BatchNoLog;
    }
    // The log may have been writable at the end and still lack an outcome, so this is tested on
    // its own, ahead of allDone.
    if (summary.notKept > 0)
        return BatchNoLog;
    return summary.allDone() ? BatchAllDone : BatchNotAllDone;
}
