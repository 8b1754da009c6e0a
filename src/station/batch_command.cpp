#include "station/batch_command.h"

#include "station/batch_display.h"
#include "station/batch_plan.h"
#include "station/batch_runner.h"
#include "station/production_log.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int g_interruptPipe[2] = {-1, -1};
volatile sig_atomic_t g_interrupted = 0;
// What a second Ctrl-C removes before the program ends (files first, their folder last), prepared before the handler
// is installed: a signal handler may only unlink and rmdir what it already holds.
std::vector<std::string> g_scratchFiles;
std::string g_scratchFolder;

void onInterrupt(int) {
    if (!g_interrupted) {
        g_interrupted = 1;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_interruptPipe[1], &byte, 1);
        return;
    }
    // A second Ctrl-C ends the program at once, as Ctrl-C does, leaving none of the batch's scratch files behind.
    for (const std::string &file : g_scratchFiles)
        ::unlink(file.c_str());
    if (!g_scratchFolder.empty())
        ::rmdir(g_scratchFolder.c_str());
    std::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
}

// The first Ctrl-C stops the dealing of rows; beacons being prepared are finished and logged.
class InterruptWatch {
public:
    InterruptWatch(std::function<void()> onInterrupt, const QStringList &scratchFiles, const QString &scratchFolder) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_interruptPipe) != 0)
            return;
        g_interrupted = 0;
        g_scratchFiles.clear();
        for (const QString &file : scratchFiles)
            g_scratchFiles.push_back(QFile::encodeName(file).toStdString());
        g_scratchFolder = QFile::encodeName(scratchFolder).toStdString();
        m_notifier = std::make_unique<QSocketNotifier>(g_interruptPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this, onInterrupt] {
            char byte = 0;
            [[maybe_unused]] const ssize_t n = ::read(g_interruptPipe[0], &byte, 1);
            onInterrupt();
        });
        struct sigaction action = {};
        action.sa_handler = ::onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptWatch() {
        if (!m_notifier)
            return;
        sigaction(SIGINT, &m_previous, nullptr);
        g_scratchFiles.clear();
        g_scratchFolder.clear();
        m_notifier.reset();
        ::close(g_interruptPipe[0]);
        ::close(g_interruptPipe[1]);
        g_interruptPipe[0] = g_interruptPipe[1] = -1;
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previous = {};
};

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
    InterruptWatch interrupt(
        [&] {
            display.showMessage(QStringLiteral("Stopping: no new beacon is started; beacons being prepared are "
                                               "finished (Ctrl-C again ends at once)."));
            runner.requestStop();
        },
        options.scratchFiles, options.scratchFolder);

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
