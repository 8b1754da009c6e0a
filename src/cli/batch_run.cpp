/*
 * Runs a whole batch from the command line and turns its outcome into an exit code, lines for the
 * operator and, on request, one closing JSON object. The station is opened first, and a refusal
 * ends the run there. Otherwise the runner works through the plan's rows while its signals feed
 * the display and Ctrl-C presses are passed to it as stop or abort. Failure words go both to
 * standard error and into a shared end record, along with the summary and checkpoint. That record
 * becomes the JSON object only after the station's work has returned, so the object follows the
 * beacons' results on the output stream.
 */
#include "cli/batch_command.h"

#include "cli/batch_display.h"
#include "cli/cli_output.h"
#include "codec/text_escape.h"
#include "platform/console.h"
#include "platform/interrupt_watch.h"
#include "station/batch_runner.h"
#include "station/station_start.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <optional>
#include <variant>

namespace {

void say(std::FILE *stream, const QString &text) {
    // The text is passed as an argument and not as the format, so a percent sign in a path or a
    // reason is printed as it stands.
    std::fprintf(stream, "%s\n", text.toUtf8().constData());
    // Flushed line by line, so that a message is out before whatever comes next, even if the
    // process is ended abruptly.
    std::fflush(stream);
}

// What the one JSON object at the end of --json holds beyond the keys of every command.
struct BatchEnd {
    QStringList problems; // the words of a failure, as standard error has them
    QString kind;         // the failure's kind when its exit code does not tell it
    // Copied into the JSON object before the fixed keys are set, so a value named like one of
    // those, such as "ok", would be replaced.
    QJsonObject values;
};

// A message on standard error that tells why the batch failed: also the JSON object's error message.
void complain(std::FILE *err, BatchEnd &end, const QString &text) {
    say(err, text);
    end.problems.append(text);
}

// For text that comes from elsewhere, such as error details and names read from a log: a control
// character in it must not move the cursor or break the line on the operator's terminal.
QString escaped(const QString &text) {
    return codec::escapeControlCharacters(text);
}

// Closes the two refusals about a log that is gone or differs from what the station remembers. It
// says itself that nothing was sent, which is why those cases return before the common last line.
QString advice() {
    return QStringLiteral("Nothing was sent. If that log is lost for good, start a new one with --new-log; otherwise "
                          "give the batch the right log.");
}

// The words for a start that was refused, and its exit code.
int reportRefusal(const StartRefused &refusal, std::FILE *err, BatchEnd &end) {
    using Reason = StartRefused::Reason;
    // A case that returns has said all there is to say and fixes its own exit code. A case that
    // breaks goes on to the common ending, which adds that nothing was sent and lets the refusal
    // choose between a usage error and an unavailable log. A new reason needs one of the two.
    switch (refusal.reason) {
    case Reason::NoPorts:
        complain(err, end, QStringLiteral("batch: at least one --port is needed"));
        return ExitCode::Usage;
    case Reason::PortTwice:
        complain(err, end, QStringLiteral("batch: port %1 is given twice").arg(refusal.subject));
        return ExitCode::Usage;
    case Reason::BadAddress:
        complain(err, end, QStringLiteral("batch: --db: %1").arg(escaped(refusal.detail)));
        return ExitCode::Usage;
    case Reason::BadPlan:
    case Reason::PlanContradictsLog:
        complain(err, end, refusal.detail);
        break;
    case Reason::KeyUnusable:
        complain(err, end, QStringLiteral("The station's key cannot be used: %1").arg(escaped(refusal.detail)));
        break;
    case Reason::MemoryUnreadable:
    case Reason::CannotRemember:
    case Reason::RunNotLocked:
    case Reason::JournalNotReplayed:
        complain(err, end, escaped(refusal.detail));
        break;
    case Reason::LogGone:
        complain(err, end,
                 QStringLiteral("The production log at %1 is gone (%2), but this station wrote to it (as of %3).")
                     .arg(codec::escapePath(ProductionLog::shownAddress(refusal.subject)), escaped(refusal.detail),
                          escaped(refusal.rememberedAt)));
        // The remembered checkpoints go through complain as well, so they also end up in the JSON
        // error message, in the order printed here.
        for (const Checkpoint &checkpoint : refusal.checkpoints)
            complain(err, end, QStringLiteral("  %1").arg(checkpoint.line()));
        complain(err, end, advice());
        return ExitCode::Unavailable;
    case Reason::LogNotAsSeen:
        complain(err, end,
                 QStringLiteral("The production log at %1 does not hold what this station saw in it (as of %2):")
                     .arg(codec::escapePath(ProductionLog::shownAddress(refusal.subject)), refusal.rememberedAt));
        for (const ChainBreak &broken : refusal.breaks)
            complain(err, end, QStringLiteral("  %1: %2").arg(escaped(broken.station), escaped(broken.reason)));
        complain(err, end, advice());
        return ExitCode::Unavailable;
    case Reason::PlanInAnotherLog:
        complain(err, end,
                 QStringLiteral("The production log at %1, which this station has written to, knows %2. Give the "
                                "batch that log with --db (or a plan of other beacons).")
                     .arg(codec::escapePath(ProductionLog::shownAddress(refusal.subject)), escaped(refusal.detail)));
        break;
    case Reason::LowDiskSpace:
        // Both sizes are divided by 1024 * 1024 to get from bytes to MiB: 209715200 bytes are
        // shown as 200.
        complain(err, end,
                 QStringLiteral("The disk of the journal %1 has %2 MiB free; the station needs at least %3 MiB there, "
                                "so that an outcome the production log cannot take is kept. Make room, or give the "
                                "journal a place on another disk.")
                     .arg(refusal.subject)
                     .arg(refusal.freeBytes / (1024 * 1024))
                     .arg(refusal.neededBytes / (1024 * 1024)));
        break;
    case Reason::LogCannotOpen:
        complain(err, end,
                 QStringLiteral("The production log cannot be opened: %1").arg(codec::escapePath(refusal.detail)));
        break;
    case Reason::LogCannotRead:
        complain(err, end,
                 QStringLiteral("The production log cannot be read: %1").arg(codec::escapePath(refusal.detail)));
        break;
    case Reason::LogCannotWrite:
        complain(err, end,
                 QStringLiteral("The production log cannot be written: %1").arg(codec::escapePath(refusal.detail)));
        break;
    }
    // Reached only by the cases that broke out of the switch. With --json this sentence is the
    // last part of the error message.
    complain(err, end, QStringLiteral("Nothing was sent."));
    return refusal.badInput() ? ExitCode::Usage : ExitCode::Unavailable;
}

// The station's checkpoint at the end of a batch, printed as a line for the operator to keep on `status`, and
// kept as "checkpoint" for the JSON object.
void printClosingCheckpoint(StationStart &station, std::FILE *status, BatchEnd &end) {
    QString error;
    const auto mine = station.closingCheckpoints(&error);
    // A checkpoint that cannot be made does not fail the batch: the line goes out through say and
    // not complain, the exit code stays as it is, and the JSON object has no "checkpoint" key.
    if (!mine) {
        say(status, QStringLiteral("No closing checkpoint: %1").arg(escaped(error)));
        return;
    }
    for (const Checkpoint &checkpoint : *mine) {
        say(status, QStringLiteral("Checkpoint (keep it outside the database): %1").arg(checkpoint.line()));
        end.values.insert(QStringLiteral("checkpoint"), checkpoint.toJson());
    }
}

// The number of rows comes separately because it is the size of the whole plan, while the summary
// counts what this run did. With an empty summary the object still has the same keys, so a reader
// need not treat a plan that was already done as a special case.
QJsonObject summaryJson(const BatchSummary &summary, qsizetype rows) {
    return QJsonObject{
        {"rows", qint64(rows)},        {"attempted", summary.attempted}, {"done", summary.done},
        {"failed", summary.failed},    {"set_aside", summary.setAside},  {"kept_in_journal", summary.keptInJournal},
        {"not_kept", summary.notKept}, {"resumed", summary.resumed},     {"still_open", summary.stillOpen},
        {"held", summary.held},        {"no_beacon", summary.noBeacon},  {"remaining", summary.remaining},
        {"stopped", summary.stopped},  {"log_away", summary.logAway},
    };
}

} // namespace

namespace {

#ifdef ORVANE_TEST_HOOKS
// Tests end the batch with SIGKILL at a step of one port: ORVANE_BATCH_KILL_AT=STEP@PORT[+MS] or transfer@PORT#BLOCKS,
// STEP one of transfer, record, device-info, identities, read-back, logging; PORT the port's number from 1 in the order
// given. A transfer is ended once the beacon took BLOCKS blocks, whatever the time it takes: a wait there could outlast
// a short transfer.
struct KillPoint {
    QString step;
    int port = 0;
    int delayMs = 0;
    // Above 0, the blocks sent decide the moment and the delay is not used.
    int blocks = 0;
};

// Two examples: "transfer@2#40" gives step transfer, port 2 and 40 blocks; "record@1+250" gives
// step record, port 1 and a delay of 250 ms. An unset variable, a text without "@" or one that
// starts with it gives no kill point. A number that does not parse is read as 0.
std::optional<KillPoint> killPoint() {
    const QString text = qEnvironmentVariable("ORVANE_BATCH_KILL_AT");
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return std::nullopt;
    KillPoint point;
    point.step = text.left(at);
    QString rest = text.mid(at + 1);
    // The block count is cut off first, so that what is left holds just the port and perhaps a
    // delay.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash > 0) {
        point.blocks = rest.mid(hash + 1).toInt();
        rest = rest.left(hash);
    }
    const QStringList parts = rest.split(QLatin1Char('+'));
    point.port = parts.value(0).toInt();
    point.delayMs = parts.value(1).toInt();
    return point;
}

// The steps that have no name here give an empty text. It matches no kill point, because one with
// an empty step is never made. "logging" is missing since it is not caught through a port's view
// but through the runner's hook.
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

namespace {

// Returns the exit code and leaves in `end` what the JSON object needs, but does not write that
// object. `json` only tells the display how to print the beacons' results.
int runStation(const BatchRequest &request, const PortWorker::Factory &factory,
               const std::optional<BatchFirmware> &firmware, std::FILE *out, std::FILE *err, bool json, BatchEnd &end) {
    auto started = StationStart::open(request);
    if (const auto *refusal = std::get_if<StartRefused>(&started))
        return reportRefusal(*refusal, err, end);
    // The variant still owns the station; this is a reference into it, and the log is a reference
    // into the station. Both stay valid to the end of the function because `started` is declared
    // before the runner and the display, and so is destroyed after them.
    StationStart &station = *std::get<std::unique_ptr<StationStart>>(started);
    ProductionLog &log = station.log();
    say(err,
        QStringLiteral("Station %1, public key %2%3")
            .arg(
                log.station(), station.key().publicKeyHex(),
                station.newKey()
                    ? QStringLiteral(" (new; the key is in %1)").arg(QDir::toNativeSeparators(station.home().keyFile()))
                    : QString()));
    for (const QString &warning : station.warnings())
        say(err, QStringLiteral("Warning: %1").arg(codec::escapeControlCharacters(warning)));
    if (station.replayed().written > 0)
        say(err, QStringLiteral("%1 outcome(s) kept in the journal %2 are in the production log now.")
                     .arg(station.replayed().written)
                     .arg(station.journalPath()));

    const BatchPlan &plan = station.plan();
    const qsizetype notDone = station.rowsNotDone();
    // With 100 rows in the plan and 37 not done, 63 were done before this run.
    const qsizetype alreadyDone = plan.rows().size() - notDone;
    // Nothing to prepare counts as success. No port is worked on and no closing checkpoint is
    // printed; the summary holds the plan's size and otherwise the values of an empty run.
    if (notDone == 0) {
        say(err, QStringLiteral("All %1 rows of the plan are done.").arg(plan.rows().size()));
        end.values.insert(QStringLiteral("summary"), summaryJson(BatchSummary{}, plan.rows().size()));
        return ExitCode::Success;
    }
    if (alreadyDone > 0)
        say(err, QStringLiteral("%1 of %2 rows are done already; preparing the other %3.")
                     .arg(alreadyDone)
                     .arg(plan.rows().size())
                     .arg(notDone));
    if (!station.leftOpen().isEmpty())
        say(err, QStringLiteral("%1 attempt(s) were left open by an earlier run; the beacons on the ports are read to "
                                "resume them.")
                     .arg(station.leftOpen().size()));

    RunnerSettings settings;
    settings.once = request.once;
    settings.planSha256 = plan.sha256();
    // Without a firmware the three fields keep their defaults.
    if (firmware) {
        settings.firmwareFile = QDir::toNativeSeparators(firmware->path());
        settings.firmwareVersion = firmware->version();
        settings.firmwareSha256 = firmware->sha256();
    }
    settings.canUpdate = !request.firmware.isEmpty();
    settings.journalPath = station.journalPath();
    settings.runId = station.runId();
    settings.noteWriting = station.writingNote();
#ifdef ORVANE_TEST_HOOKS
    const auto kill = killPoint();
    // This step is reported by the runner through its hook and not as a port's change, so it is
    // caught here. The index in the list plus 1 is the port's number: the second port has index 1
    // and matches 2.
    if (kill && kill->step == QLatin1String("logging")) {
        settings.hook = [kill, ports = request.ports](const QString &port, const QString &point) {
            if (point == QLatin1String("logging") && ports.indexOf(port) + 1 == kill->port)
                killNow();
        };
    }
#endif

    // The stream asked is the one the live lines are drawn on. Sending the results on `out` to a
    // file therefore does not turn the live display off.
    const auto mode = console::drawsEscapeSequences(err) ? BatchDisplay::Mode::Live : BatchDisplay::Mode::Plain;
    // Declared before the runner and the interrupt watch, so it is destroyed after both: the
    // signals and the Ctrl-C handler, which refer to it, never outlive it.
    BatchDisplay display(request.ports, mode, json, out, err);
    BatchRunner runner(log, request.ports, factory, settings);
    // Connected before the run starts, so that the display also gets the first changes.
    QObject::connect(&runner, &BatchRunner::portChanged, &display, &BatchDisplay::showPort);
    QObject::connect(&runner, &BatchRunner::countsChanged, &display, &BatchDisplay::showCounts);
    QObject::connect(&runner, &BatchRunner::beaconFinished, &display, &BatchDisplay::showResult);
    QObject::connect(&runner, &BatchRunner::notice, &display, &BatchDisplay::showNotice);
    QObject::connect(&runner, &BatchRunner::logStateChanged, &display, &BatchDisplay::showLogState);
#ifdef ORVANE_TEST_HOOKS
    if (kill && kill->step != QLatin1String("logging")) {
        // The lambda is mutable because `armed` must last from one signal to the next. A port's
        // view changes many times within one step, and without it each change would start another
        // timer.
        QObject::connect(
            &runner, &BatchRunner::portChanged, &runner,
            [kill, ports = request.ports, armed = false](const QString &port, const PortView &view) mutable {
                if (view.state != PortView::State::Preparing || killStepOf(view.step) != kill->step ||
                    ports.indexOf(port) + 1 != kill->port)
                    return;
                // With a block count, every change of the port is checked and the process ends at
                // the first view that has reached it. With a delay, the time runs from the first
                // view that shows the step, and it is not called off if the step ends sooner.
                if (kill->blocks > 0) {
                    if (view.blocksSent >= kill->blocks)
                        killNow();
                } else if (!armed) {
                    armed = true;
                    QTimer::singleShot(kill->delayMs, [] { killNow(); });
                }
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

    // The rows already done and the attempts left open go in with the plan, so that the runner can
    // skip the former and resume the latter.
    const BatchSummary summary = runner.run(plan.rows(), station.done(), station.leftOpen());
    // Must come before the closing lines: they go to the same stream as the live lines and would
    // otherwise be mixed up with a later redraw.
    display.finish();
    // When the log could not be written at the end, no checkpoint is asked of it; the message
    // further down tells the operator about the log instead.
    if (!summary.logAway)
        printClosingCheckpoint(station, err, end);
    end.values.insert(QStringLiteral("summary"), summaryJson(summary, plan.rows().size()));

    // Built up from the parts that apply. With 100 rows, 10 attempted, 8 done, 1 failed, 1 set
    // aside and 92 remaining it reads: "8 of 10 beacons done, 1 set aside, 92 of 100 rows not
    // done; run the same command again to continue with the rows not done."
    QString closing = QStringLiteral("%1 of %2 beacons done").arg(summary.done).arg(summary.attempted);
    if (summary.setAside > 0)
        closing += QStringLiteral(", %1 set aside").arg(summary.setAside);
    if (summary.noBeacon > 0)
        closing += QStringLiteral(", no beacon answered on %1 port(s)").arg(summary.noBeacon);
    if (summary.stillOpen > 0)
        closing += QStringLiteral(", %1 attempt(s) of an earlier run still open (see above)").arg(summary.stillOpen);
    if (summary.held > 0)
        closing += QStringLiteral(", %1 row(s) held by beacons not on the ports (see above)").arg(summary.held);
    if (summary.remaining > 0)
        closing += QStringLiteral(", %1 of %2 rows not done").arg(summary.remaining).arg(plan.rows().size());
    else if (summary.failed > 0)
        closing += QStringLiteral(", every row of the plan done");
    // The hint needs a cause as well as rows left: a failure, a stop or --once. Rows left merely
    // because no beacon answered do not bring it up.
    if (summary.remaining > 0 && (summary.failed > 0 || summary.stopped || request.once))
        closing += QStringLiteral("; run the same command again to continue with the rows not done");
    // Only an incomplete batch puts this sentence among the problems; a complete one prints the
    // same words without making them an error message.
    if (summary.allDone())
        say(err, closing + QLatin1Char('.'));
    else
        complain(err, end, closing + QLatin1Char('.'));
    // The exit code alone would not tell a stopped batch from a failed one. The kind is used only
    // with a failing exit code, and there it also takes precedence over "log".
    if (summary.stopped)
        end.kind = QStringLiteral("interrupted");
    if (summary.notKept > 0)
        complain(err, end,
                 QStringLiteral("%1 outcome(s) are NOT IN THE LOG and not in the journal: see the lines above.")
                     .arg(summary.notKept));
    // Tested after the outcomes kept nowhere have been reported, so that a run with both troubles
    // tells both before it returns.
    if (summary.logAway) {
        complain(err, end,
                 QStringLiteral("The production log could not be written (%1). %2 outcome(s) are kept in the journal "
                                "%3; the next batch writes them into the log before it starts.")
                     .arg(summary.logProblem)
                     .arg(summary.keptInJournal)
                     .arg(station.journalPath()));
        return ExitCode::Unavailable;
    }
    // An outcome missing from the log outranks failed beacons: the exit code is then the log's,
    // whatever the other counts say.
    if (summary.notKept > 0)
        return ExitCode::Unavailable;
    return summary.allDone() ? ExitCode::Success : ExitCode::JobFailed;
}

} // namespace

// Gives back the exit code it was given, so a caller can return its result directly. In a mode
// other than JSON it prints nothing, since the words have already gone to standard error.
int finishBatch(int exitCode, BatchOutput output, std::FILE *out, const QStringList &problems, const QString &kind,
                const QJsonObject &values) {
    if (output != BatchOutput::Json)
        return exitCode;
    QJsonObject object = values;
    object.insert(QStringLiteral("format"), CliOutput::kJsonFormat);
    object.insert(QStringLiteral("command"), QStringLiteral("batch"));
    object.insert(QStringLiteral("ok"), exitCode == ExitCode::Success);
    object.insert(QStringLiteral("exit_code"), exitCode);
    if (exitCode != ExitCode::Success) {
        // Exit 3 of a batch is the production log's, not a port's.
        const QString errorKind = !kind.isEmpty()                     ? kind
                                  : exitCode == ExitCode::Unavailable ? QStringLiteral("log")
                                                                      : CliOutput::errorKind(exitCode);
        // All problems are joined by spaces into one message, in the order they were printed. A
        // port given twice, for example, yields just that one sentence, with the kind that belongs
        // to a usage error.
        object.insert(QStringLiteral("error"),
                      QJsonObject{{"kind", errorKind}, {"message", problems.join(QLatin1Char(' '))}});
    }
    say(out, CliOutput::json(QJsonDocument(object)));
    return exitCode;
}

int runBatch(const BatchRequest &request, const PortWorker::Factory &factory,
             const std::optional<BatchFirmware> &firmware, std::FILE *out, std::FILE *err, BatchOutput output) {
    BatchEnd end;
    // The call returns only once the display, the runner and the station are destroyed, so nothing
    // of theirs can be printed after the closing object.
    const int exitCode = runStation(request, factory, firmware, out, err, output == BatchOutput::Json, end);
    return finishBatch(exitCode, output, out, end.problems, end.kind, end.values);
}
