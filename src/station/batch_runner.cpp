/*
 * Runs a batch: prepares beacons on several ports at once, giving each beacon one row of the plan
 * and recording its outcome in the production log. Each port has a PortWorker on its own thread,
 * while rows, claims, counts and port phases change here, in slots run by the event loop inside
 * run(). Worker signals lead to decide(), which matches the beacon with a row, claims it and posts
 * the next call to the worker. A row's state, the port's claim and the log must move together.
 * Whatever may leave nothing to do has to reach checkEnd(), which alone quits the loop.
 */
#include "station/batch_runner.h"

#include "station/production_log.h"

#include <QDate>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <utility>

namespace {

// Queued calls between the port threads and the runner find their argument types in Qt's registry
// at run time. Registering them in a static initialiser puts that ahead of any runner; an
// unregistered type would make the queued call fail with no more than a warning.
const bool kMetaTypesRegistered = [] {
    qRegisterMetaType<PlanRow>();
    qRegisterMetaType<BeaconProgress>();
    qRegisterMetaType<BeaconLook>();
    qRegisterMetaType<BeaconResult>();
    qRegisterMetaType<PortView>();
    qRegisterMetaType<BatchCounts>();
    return true;
}();

// Rows tried in one transaction when a port looks for its next row.
constexpr int kCandidatesPerPass = 8;
// A row offered again after each failure stops being offered in this run once it failed on this many beacons: a row
// that no beacon takes must not turn every fresh beacon into one that failed.
constexpr int kFailuresPerRun = 3;

} // namespace

QString beaconStepText(BeaconStep step) {
    switch (step) {
    case BeaconStep::Looking:
        return QStringLiteral("reading the beacon");
    case BeaconStep::Reading:
        return QStringLiteral("reading identities");
    case BeaconStep::Updating:
        return QStringLiteral("updating firmware");
    case BeaconStep::WritingRecord:
        return QStringLiteral("writing production record");
    case BeaconStep::ReadingDeviceInfo:
        return QStringLiteral("reading device information");
    case BeaconStep::WritingIdentities:
        return QStringLiteral("writing identities");
    case BeaconStep::Verifying:
        return QStringLiteral("verifying");
    case BeaconStep::BeaconThere:
        return QStringLiteral("beacon connected");
    case BeaconStep::PortQuiet:
        return QStringLiteral("nothing answers");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so the compiler
    // can warn when a new step gets no text.
    return {};
}

// Builds the ports in the order of the given names, but starts no thread: workers and threads come
// into being in run(). The ports are held by pointer, so a Port keeps its address, and the name is
// the key by which worker signals find their port again.
BatchRunner::BatchRunner(ProductionLog &log, const QStringList &ports, PortWorker::Factory factory,
                         RunnerSettings settings, QObject *parent)
    : QObject(parent), m_log(log), m_factory(std::move(factory)), m_settings(std::move(settings)),
      m_journal(m_settings.journalPath) {
    Q_UNUSED(kMetaTypesRegistered);
    for (const QString &name : ports) {
        auto port = std::make_unique<Port>();
        port->name = name;
        m_ports.push_back(std::move(port));
    }
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &BatchRunner::tryReconnect);
    // When a pause is over, only ports parked for a row are decided again; those parked for the
    // log are left to tryReconnect(). If the rows are still taken, decide() parks the port once
    // more and the timer is armed anew.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        for (const auto &port : m_ports)
            if (port->phase == Port::Phase::Parked && port->view.state == PortView::State::WaitingForRow)
                decide(*port);
    });
}

// Has work to do only if run() did not get to its own clean-up, which sets each thread pointer to
// null. stopWaiting is raised before quit() because a thread leaves its event loop only after the
// worker's current call has returned.
BatchRunner::~BatchRunner() {
    for (const auto &port : m_ports) {
        if (port->thread) {
            port->stopWaiting = true;
            port->thread->quit();
            port->thread->wait();
            delete port->thread;
        }
    }
}

BatchRunner::Port *BatchRunner::portNamed(const QString &name) {
    for (const auto &port : m_ports)
        if (port->name == name)
            return port.get();
    return nullptr;
}

// Gives -1 for an unknown serial and for an empty one. The explicit test for empty keeps a beacon
// that reports no serial from matching a row by its blank field.
int BatchRunner::rowOfSerial(const QString &serial) const {
    return serial.isEmpty() ? -1 : m_rowBySerial.value(serial, -1);
}

int BatchRunner::rowOfOwnMmsi(const QString &ownMmsi) const {
    return ownMmsi.isEmpty() ? -1 : m_rowByOwnMmsi.value(ownMmsi, -1);
}

// Blocks until the batch is over, but keeps an event loop running meanwhile, so slots, timers and
// stop requests are still served. The steps depend on each other: rows first, then what is done,
// then claims left open, and only then the workers.
BatchSummary BatchRunner::run(const QList<PlanRow> &plan, const QList<DoneIdentity> &done,
                              const QList<Claim> &openClaims) {
    m_summary = {};
    m_rows.clear();
    m_rowBySerial.clear();
    m_rowByOwnMmsi.clear();
    for (const PlanRow &row : plan) {
        // The maps hold indexes into m_rows, which grows only here, so an index or a reference to
        // a row stays valid for the rest of the run. Should a serial occur twice in the plan,
        // insert() replaces the entry and the later row is the one found.
        m_rowBySerial.insert(row.serial, int(m_rows.size()));
        m_rowByOwnMmsi.insert(row.ownMmsi, int(m_rows.size()));
        Row entry;
        entry.plan = row;
        m_rows.push_back(entry);
    }
    // Only the serial is looked up here. This has to precede the open claims, whose test below
    // refuses a row that is already done.
    for (const DoneIdentity &identity : done) {
        const int row = rowOfSerial(identity.serial);
        if (row >= 0) {
            m_rows[std::size_t(row)].state = Row::State::Done;
            m_rows[std::size_t(row)].holder = identity.station;
        }
    }
    for (const Claim &claim : openClaims) {
        const int row = rowOfSerial(claim.serial);
        // A claim is tied to its row only if serial and own MMSI both agree. The row's state stays
        // Open, but leftOpen keeps it out of candidates() until its beacon is found or
        // resolveLeftOpen() passes it on.
        if (row >= 0 && m_rows[std::size_t(row)].plan.ownMmsi == claim.ownMmsi &&
            m_rows[std::size_t(row)].state != Row::State::Done) {
            m_rows[std::size_t(row)].leftOpen = claim;
        } else {
            BatchNotice notice{BatchNotice::Kind::LeftOpenNotInPlan};
            notice.serial = claim.serial;
            notice.ownMmsi = claim.ownMmsi;
            Q_EMIT this->notice(notice);
        }
    }
    m_clock.start();
    emitCounts();
    // Without a port no look would ever come back, m_started would stay false, checkEnd() would
    // return early each time and the loop below would not end.
    if (m_ports.empty())
        return m_summary;

    for (const auto &port : m_ports) {
        port->thread = new QThread;
        port->thread->setObjectName(QStringLiteral("port ") + port->name);
        // The worker gets no parent, because Qt refuses to move an object that has one to another
        // thread. It is deleted through the thread's finished signal instead, and its own signals
        // arrive here as queued calls on the runner's thread.
        port->worker = new PortWorker(port->name, m_factory, port->stopWaiting, m_settings.noteWriting);
        port->worker->moveToThread(port->thread);
        connect(port->thread, &QThread::finished, port->worker, &QObject::deleteLater);
        connect(port->worker, &PortWorker::progressed, this, &BatchRunner::onProgress);
        connect(port->worker, &PortWorker::looked, this, &BatchRunner::onLooked);
        connect(port->worker, &PortWorker::finished, this, &BatchRunner::onFinished);
        connect(port->worker, &PortWorker::stoppedWaiting, this, &BatchRunner::onStoppedWaiting);
        port->thread->start();
    }

    QEventLoop loop;
    // checkEnd() does nothing while m_loop is null, so the pointer is set for just as long as the
    // local loop exists.
    m_loop = &loop;
    // Every port looks at its beacon at the same time; rows are dealt once all have looked, so that a beacon that
    // holds a row gets it whichever port it is on.
    for (const auto &port : m_ports)
        startLook(*port);
    loop.exec();
    m_loop = nullptr;
    m_reconnectTimer.stop();
    m_retryTimer.stop();

    // Rows held for beacons that never came are given back.
    for (const auto &port : m_ports) {
        // Giving a row back means writing its end to the log, so this is left out while the log is
        // away, and the claim then stays open there. Setting the same view again lets setView()
        // work out its next serial afresh, which is empty once the row is released.
        if (port->held && !m_logAway) {
            releaseHeld(*port, QStringLiteral("not started: the run ended before a beacon was connected for it"));
            setView(*port, port->view);
        }
    }
    for (const auto &port : m_ports) {
        port->stopWaiting = true;
        port->thread->quit();
        port->thread->wait();
        delete port->thread;
        port->thread = nullptr;
        port->worker = nullptr;
    }
    m_summary.logAway = m_logAway;
    m_summary.remaining = 0;
    // stillOpen and held count parts of remaining, not rows besides it. With ten rows, of which
    // seven are done, one is left open, one is held by its beacon and one has failed, the result
    // is remaining 3, stillOpen 1, held 1.
    for (const Row &row : m_rows) {
        if (row.state != Row::State::Done)
            ++m_summary.remaining;
        if (row.leftOpen)
            ++m_summary.stillOpen;
        else if (row.state == Row::State::Held)
            ++m_summary.held;
    }
    return m_summary;
}

// Takes effect once; a second call returns at once. It sets flags and leaves a beacon in
// preparation to report through onFinished(), which sees m_stop, takes no further row and makes
// the port idle.
void BatchRunner::requestStop() {
    if (m_stop)
        return;
    m_stop = true;
    m_summary.stopped = true;
    for (const auto &port : m_ports)
        port->stopWaiting = true;
    // A log that is away gets one more try before the run ends.
    if (m_logAway)
        m_reconnectTimer.start(0);
    checkEnd();
}

// Stops the run first, so that no port starts another beacon while the abort is on its way. The
// call is queued and therefore reaches the worker when that thread's event loop runs; ports
// without a worker, before or after run(), are passed over.
void BatchRunner::requestAbort() {
    requestStop();
    for (const auto &port : m_ports)
        if (port->worker)
            QMetaObject::invokeMethod(port->worker, "abort", Qt::QueuedConnection);
}

// Every change to what a port shows goes through here. The next serial is worked out from the port
// and its rows, whatever the caller put in: a held row comes first, then a failed row that the
// next fresh beacon will get, as long as the run still takes beacons.
void BatchRunner::setView(Port &port, PortView view) {
    view.next.clear();
    if (port.held && port.row >= 0) {
        view.next = m_rows[std::size_t(port.row)].plan.serial;
    } else if (port.lastFailedRow >= 0 && !m_settings.once && !m_stop && !m_ending && !m_gaveUp) {
        const Row &failed = m_rows[std::size_t(port.lastFailedRow)];
        if (failed.state == Row::State::Tried && failed.freeAfterSwap)
            view.next = failed.plan.serial;
    }
    // Equal views are not sent twice. viewShown lets the first one through even if it equals a
    // default PortView.
    if (view == port.view && port.viewShown)
        return;
    port.view = view;
    port.viewShown = true;
    Q_EMIT portChanged(port.name, view);
}

// Remaining is counted from the rows each time, so it cannot drift from their states. Done and
// failed count attempts: a row that fails twice and then succeeds adds 2 to failed and 1 to done.
void BatchRunner::emitCounts() {
    BatchCounts counts;
    counts.done = m_summary.done;
    counts.failed = m_summary.failed;
    for (const Row &row : m_rows)
        if (row.state != Row::State::Done)
            ++counts.remaining;
    Q_EMIT countsChanged(counts);
}

void BatchRunner::startLook(Port &port) {
    port.phase = Port::Phase::Looking;
    PortView view;
    view.state = PortView::State::Looking;
    setView(port, view);
    // The worker's methods are called by name, so they have to stay slots or invokable. Renaming
    // one there alone still compiles, but the call then fails at run time and the port never
    // leaves this phase.
    QMetaObject::invokeMethod(port.worker, "look", Qt::QueuedConnection);
}

// Hands the port to its worker until the beacon is changed. The answer comes back either as a
// look, through onLooked(), or through onStoppedWaiting() when the wait was given up.
void BatchRunner::awaitSwap(Port &port) {
    port.phase = Port::Phase::Waiting;
    // Set anew before the call is posted: a flag left from before must not cut this wait short,
    // and a wait that begins while the run is ending must find it raised already.
    port.stopWaiting = m_stop || m_ending;
    QMetaObject::invokeMethod(port.worker, "awaitSwap", Qt::QueuedConnection, Q_ARG(BeaconLook, port.beacon));
}

// A parked port has a beacon but no call pending at its worker, so somebody has to decide it
// again. The retry timer and tryReconnect() pick their ports by the view state given here, which
// makes the state more than a display matter.
void BatchRunner::park(Port &port, PortView::State state, const QString &reason) {
    port.phase = Port::Phase::Parked;
    PortView view;
    view.state = state;
    view.serial = port.beacon.serial;
    view.reason = reason;
    setView(port, view);
    checkEnd();
}

// Ends the port's part in the run. The reason replaces only views that show waiting or looking, so
// that the outcome of the last beacon, done or failed, stays on display; an empty reason leaves
// the view as it is.
void BatchRunner::makeIdle(Port &port, const QString &why) {
    port.phase = Port::Phase::Idle;
    if (!why.isEmpty()) {
        PortView view = port.view;
        if (view.state == PortView::State::Looking || view.state == PortView::State::WaitingForLog ||
            view.state == PortView::State::WaitingForRow || view.state == PortView::State::NoBeacon) {
            view.state = PortView::State::Finished;
            view.reason = why;
        }
        setView(port, view);
    }
    checkEnd();
}

void BatchRunner::onProgress(const QString &name, const BeaconProgress &progress) {
    Port *port = portNamed(name);
    if (!port)
        return;
    PortView view = port->view;
    switch (progress.step) {
    // Connecting and disconnecting change nothing but the flag, so the outcome of the beacon just
    // taken away can still be read.
    case BeaconStep::BeaconThere:
    case BeaconStep::PortQuiet:
        view.beaconGone = progress.step == BeaconStep::PortQuiet;
        break;
    case BeaconStep::Looking:
        // During preparation a Looking step must not wipe the serial and the progress shown. In
        // the other phases it means a new beacon, and the view starts from nothing.
        if (port->phase == Port::Phase::Preparing)
            return;
        view = PortView{};
        view.state = PortView::State::Looking;
        break;
    default:
        // Progress counts only while the port is preparing; otherwise it would paint Preparing
        // over the view of a port that is not.
        if (port->phase != Port::Phase::Preparing)
            return;
        view.state = PortView::State::Preparing;
        view.step = progress.step;
        view.blocksSent = progress.blocksSent;
        view.blocksTotal = progress.blocksTotal;
        break;
    }
    setView(*port, view);
}

void BatchRunner::onLooked(const QString &name, const BeaconLook &look, bool afterQuiet) {
    Port *port = portNamed(name);
    if (!port)
        return;
    port->beacon = look;
    port->cameBackQuiet = afterQuiet;
    port->phase = Port::Phase::Parked;
    // Has to come before decide(): it may open the failed row again, and takeFreshRow() can then
    // claim it for this very beacon.
    if (m_started)
        offerFailedRowAgain(*port, afterQuiet);
    if (!m_started) {
        // In the first round the last port to report goes on for all of them; the others return
        // here and stay parked with their look stored.
        for (const auto &other : m_ports)
            if (other->phase == Port::Phase::Looking)
                return;
        m_started = true;
        // Left-open rows are settled before any port is decided. Otherwise a fresh beacon could be
        // given a new row on a port that should continue one, or that waits for the beacon it had
        // earlier.
        resolveLeftOpen();
        for (const auto &other : m_ports)
            if (other->phase == Port::Phase::Parked)
                decide(*other);
        checkEnd();
        return;
    }
    decide(*port);
}

// Opens the row that failed on this port once another beacon is there. lastFailedRow is kept when
// nothing is connected or the same beacon is still there, and cleared in the other cases, so a
// failure is offered again at most once.
void BatchRunner::offerFailedRowAgain(Port &port, bool afterQuiet) {
    const int r = port.lastFailedRow;
    if (r < 0 || port.beacon.state == BeaconLook::State::Nothing)
        return;
    Row &row = m_rows[std::size_t(r)];
    // The row has moved on since, for instance because its own beacon turned up on another port
    // and was prepared there.
    if (row.state != Row::State::Tried) {
        port.lastFailedRow = -1;
        return;
    }
    // Another own MMSI without a quiet moment, from a beacon that holds the row: the one that failed, with what its
    // attempt wrote. It has not been swapped.
    const bool holdsTheRow = rowOfSerial(port.beacon.serial) == r || rowOfOwnMmsi(port.beacon.ownMmsi) == r;
    // Leaving lastFailedRow set matters: resumeRow() recognises by it that the failed beacon is
    // still connected and sets it aside instead of trying again without end.
    if (!afterQuiet && holdsTheRow)
        return;
    port.lastFailedRow = -1;
    // With a limit of 3, a row with one or two failures becomes Open again, while one with three
    // stays Tried, which candidates() does not offer.
    if (row.failures >= kFailuresPerRun)
        return;
    row.state = Row::State::Open;
    // A row whose record went into the failed beacon is claimed like any other: the log keeps it for that beacon.
    if (!std::exchange(row.freeAfterSwap, false))
        return;
    BatchNotice notice{BatchNotice::Kind::OfferedAgain};
    notice.serial = row.plan.serial;
    notice.planLine = row.plan.line;
    notice.port = port.name;
    Q_EMIT this->notice(notice);
}

void BatchRunner::onStoppedWaiting(const QString &name) {
    if (Port *port = portNamed(name))
        makeIdle(*port, {});
}

// Says what a beacon is without changing a row or a port, so resolveLeftOpen() can call it as a
// trial. The plan is asked first and the log only for beacons no row knows. If neither has
// anything against the beacon, the default Decision is returned.
BatchRunner::Decision BatchRunner::match(const BeaconLook &look) {
    Decision decision;
    const int bySerial = rowOfSerial(look.serial);
    const int byOwn = rowOfOwnMmsi(look.ownMmsi);
    if (bySerial >= 0 && byOwn >= 0 && bySerial != byOwn) {
        decision.match = Match::SetAside;
        decision.reason = QStringLiteral("it holds serial %1 (plan line %2) and own MMSI %3 (plan line %4)")
                              .arg(look.serial)
                              .arg(m_rows[std::size_t(bySerial)].plan.line)
                              .arg(look.ownMmsi)
                              .arg(m_rows[std::size_t(byOwn)].plan.line);
        return decision;
    }
    const int row = bySerial >= 0 ? bySerial : byOwn;
    if (row >= 0) {
        const PlanRow &plan = m_rows[std::size_t(row)].plan;
        decision.row = row;
        // Any state but Done gives Resume, even if the beacon holds just one of the two
        // identities. Whether the row is claimed, left open or taken by another station is sorted
        // out in resumeRow().
        if (m_rows[std::size_t(row)].state != Row::State::Done) {
            decision.match = Match::Resume;
            return decision;
        }
        // A finished beacon holds both; one that holds only one of them is another beacon.
        const bool serialFits = look.serial.isEmpty() || look.serial == plan.serial;
        // An identity the beacon does not report counts as fitting; only a differing value speaks
        // against it.
        const bool ownFits = look.ownMmsi.isEmpty() || look.ownMmsi == plan.ownMmsi;
        if (serialFits && ownFits) {
            decision.match = Match::Finished;
            return decision;
        }
        decision.match = Match::SetAside;
        decision.reason =
            serialFits ? QStringLiteral("its own MMSI %1 went into serial %2 already").arg(look.ownMmsi, plan.serial)
                       : QStringLiteral("it holds serial %1, done with own MMSI %2, but reports own "
                                        "MMSI %3")
                             .arg(plan.serial, plan.ownMmsi, look.ownMmsi);
        return decision;
    }
    // Not a row of this plan: what the log knows of its identities.
    const auto rows = m_log.rowsNaming(look.serial, look.ownMmsi);
    // No list at all means the log could not be read, which is different from an empty list.
    // Treating it as empty would take a beacon finished earlier for a fresh one.
    if (!rows) {
        decision.match = Match::Unknown;
        return decision;
    }
    // Done entries are searched before the others, so a finished attempt decides even if failed
    // ones for the same identities stand ahead of it in the list.
    for (const LogEntry &entry : *rows) {
        if (entry.outcome != attemptOutcomeText(AttemptOutcome::Done))
            continue;
        if (entry.serial == look.serial && (look.ownMmsi.isEmpty() || entry.ownMmsi == look.ownMmsi)) {
            decision.match = Match::Finished;
            decision.reason = QStringLiteral("done by station %1 (not a row of this plan)").arg(entry.station);
            return decision;
        }
        decision.match = Match::SetAside;
        decision.reason = entry.serial == look.serial
                              ? QStringLiteral("it holds serial %1, done with own MMSI %2 (not a row of this plan)")
                                    .arg(entry.serial, entry.ownMmsi)
                              : QStringLiteral("its own MMSI %1 went into serial %2 already (not a row of this plan)")
                                    .arg(entry.ownMmsi, entry.serial);
        return decision;
    }
    // None of the entries is done. A matching serial is enough to set the beacon aside; an entry
    // that shares just the own MMSI is not, and such a beacon falls through to the default
    // decision.
    for (const LogEntry &entry : *rows) {
        if (entry.serial == look.serial) {
            decision.match = Match::SetAside;
            decision.reason = QStringLiteral("it holds serial %1 of an attempt in the production log, which is not a "
                                             "row of this plan")
                                  .arg(look.serial);
            return decision;
        }
    }
    return decision;
}

// The one place where a port with a fresh look gets its next step. The order of the tests counts:
// the end of the run comes first, then what can be judged without the log, then the log's absence,
// and only then match(), which may query it. Each path leaves the port idle, parked, waiting or
// preparing.
void BatchRunner::decide(Port &port) {
    if (m_stop || m_gaveUp || m_ending || (m_settings.once && port.used)) {
        makeIdle(port, m_stop ? QStringLiteral("stopped") : QString());
        return;
    }
    const BeaconLook &look = port.beacon;
    if (look.state == BeaconLook::State::Nothing) {
        PortView view;
        view.state = PortView::State::NoBeacon;
        view.reason = look.problem;
        setView(port, view);
        // In a run of one beacon per port an empty port has had its turn: it is marked used,
        // counted and made idle. Otherwise the worker waits for a beacon to be connected.
        if (m_settings.once) {
            port.used = true;
            ++m_summary.noBeacon;
            makeIdle(port, QStringLiteral("no beacon answered"));
            return;
        }
        awaitSwap(port);
        return;
    }
    if (look.state == BeaconLook::State::InBootloader && !m_settings.canUpdate) {
        setAside(port, PortView::State::Failed,
                 QStringLiteral("it is in its bootloader (an update was interrupted); give the batch --firmware to "
                                "update it"));
        return;
    }
    if (m_logAway) {
        park(port, PortView::State::WaitingForLog, m_summary.logProblem);
        return;
    }
    const Decision decision = match(look);
    switch (decision.match) {
    case Match::Unknown:
        // logFailed() comes before park(), because it fills the logProblem text that the parked
        // view shows and starts the timer that will wake the port.
        logFailed(m_log.errorString());
        park(port, PortView::State::WaitingForLog, m_summary.logProblem);
        return;
    case Match::Finished: {
        port.used = true;
        PortView view;
        view.state = PortView::State::Done;
        // A row of -1 means the log, not the plan, knew the beacon as finished, so the serial
        // shown is the one it reported.
        view.serial = decision.row >= 0 ? m_rows[std::size_t(decision.row)].plan.serial : look.serial;
        view.reason = decision.reason;
        setView(port, view);
        if (m_settings.once)
            makeIdle(port, {});
        else
            awaitSwap(port);
        return;
    }
    case Match::SetAside:
        setAside(port, PortView::State::NotPrepared, decision.reason);
        return;
    case Match::Resume:
        resumeRow(port, decision.row);
        return;
    case Match::Fresh:
        // The port keeps a row whose identity may already be in an absent beacon, so a fresh one
        // is not prepared here. Once that beacon turns up on any port, resumeRow() clears leftOpen
        // and this test no longer holds.
        if (port.heldForBeacon >= 0 && m_rows[std::size_t(port.heldForBeacon)].leftOpen) {
            const PlanRow &held = m_rows[std::size_t(port.heldForBeacon)].plan;
            port.used = true;
            PortView view;
            view.state = PortView::State::HeldForBeacon;
            view.serial = look.serial;
            view.reason = QStringLiteral("connect the beacon that was on %1 (serial %2), or declare it scrapped")
                              .arg(port.name, held.serial);
            setView(port, view);
            if (m_settings.once)
                makeIdle(port, {});
            else
                awaitSwap(port);
            return;
        }
        takeFreshRow(port);
        return;
    }
}

// Leaves the beacon as it is and reports why. No row or claim changes here, so a row held for the
// port's next beacon remains held through it.
void BatchRunner::setAside(Port &port, PortView::State state, const QString &reason) {
    ++m_summary.setAside;
    port.used = true;
    PortView view;
    view.state = state;
    view.serial = port.beacon.serial;
    view.reason = reason;
    setView(port, view);
    BatchNotice notice{BatchNotice::Kind::SetAside};
    notice.port = port.name;
    notice.serial = port.beacon.serial;
    notice.ownMmsi = port.beacon.ownMmsi;
    notice.detail = reason;
    Q_EMIT this->notice(notice);
    if (m_settings.once)
        makeIdle(port, {});
    else
        awaitSwap(port);
}

// Fills in what the plan and the settings know. The same attempt serves as a claim and as the end
// of a row given back unused, for which Aborted is the outcome; real results come from endOf().
Attempt BatchRunner::attemptFor(const Port &port, int row) const {
    const PlanRow &plan = m_rows[std::size_t(row)].plan;
    Attempt attempt;
    attempt.port = port.name;
    attempt.planLine = plan.line;
    attempt.serial = plan.serial;
    attempt.model = plan.model;
    attempt.hwRevision = plan.hwRevision;
    attempt.date = plan.date;
    attempt.ownMmsi = plan.ownMmsi;
    attempt.ships = plan.shipsText();
    attempt.planSha256 = m_settings.planSha256;
    attempt.firmwareFile = m_settings.firmwareFile;
    attempt.firmwareSha256 = m_settings.firmwareSha256;
    attempt.message = m_settings.runId.isEmpty() ? QString() : QStringLiteral("run %1").arg(m_settings.runId);
    attempt.outcome = AttemptOutcome::Aborted;
    return attempt;
}

QList<Attempt> BatchRunner::attemptsFor(const Port &port, const QList<int> &rows) const {
    QList<Attempt> attempts;
    for (const int row : rows) {
        Attempt attempt = attemptFor(port, row);
        // Claimed for the beacon looked at now: what it holds goes into the claim. A row held for the next beacon
        // has none yet; its end row says.
        if (port.phase != Port::Phase::Preparing) {
            attempt.ownMmsiBefore = port.beacon.ownMmsi;
            attempt.serialBefore = port.beacon.serial;
            attempt.firmwareBefore = port.beacon.firmware;
            attempt.bootloaderBefore = port.beacon.bootloader;
            attempt.hwRevBefore = port.beacon.hwRevision;
            if (port.beacon.state == BeaconLook::State::Answers)
                attempt.shipsBefore = shipSlotsText(port.beacon.ships);
        }
        attempts.append(attempt);
    }
    return attempts;
}

// Builds the end entry from the worker's result, since by the time it is written the port is about
// to move on to another row. The date and the identities before and after are those of the attempt
// itself.
Attempt BatchRunner::endOf(const BeaconResult &result, int row) const {
    Attempt attempt;
    attempt.time = QDateTime::currentDateTimeUtc();
    attempt.port = result.port;
    attempt.planLine = result.row.line;
    attempt.serial = result.row.serial;
    attempt.model = result.row.model;
    attempt.hwRevision = result.row.hwRevision;
    attempt.date = result.date;
    attempt.recordCrc = result.recordCrc;
    attempt.ownMmsi = result.row.ownMmsi;
    attempt.firmwareBefore = result.firmwareBefore;
    attempt.firmwareAfter = result.firmwareAfter;
    attempt.outcome = result.outcome;
    attempt.message = result.message;
    attempt.ships = result.row.shipsText();
    attempt.planSha256 = m_settings.planSha256;
    attempt.firmwareFile = m_settings.firmwareFile;
    if (result.updateSent)
        attempt.firmwareSha256 = m_settings.firmwareSha256;
    // The image is known when the beacon took the update file, or reported the file's version without it; a beacon
    // left in its bootloader, or on another version, runs none the station can name.
    const bool runsTheFile = result.firmwareUpdated || (!result.updateSent && !m_settings.firmwareVersion.isEmpty() &&
                                                        result.firmwareAfter == m_settings.firmwareVersion);
    if (runsTheFile)
        attempt.imageSha256 = m_settings.firmwareSha256;
    attempt.ownMmsiBefore = result.ownMmsiBefore;
    attempt.serialBefore = result.serialBefore;
    attempt.bootloaderBefore = result.bootloaderBefore;
    attempt.hwRevBefore = result.hwRevBefore;
    attempt.shipsBefore = result.shipsBefore;
    attempt.bootloaderAfter = result.bootloaderAfter;
    attempt.hwRevAfter = result.hwRevAfter;
    attempt.ownMmsiAfter = result.ownMmsiAfter;
    attempt.shipsAfter = result.shipsAfter;
    Q_UNUSED(row);
    return attempt;
}

// Returns indexes in plan order, at most max of them: open rows without a left-open claim, and
// rows another station had once their pause is over. Claimed, Tried, Held and Done rows are not
// offered.
QList<int> BatchRunner::candidates(int max) const {
    QList<int> list;
    const qint64 now = m_clock.elapsed();
    for (std::size_t i = 0; i < m_rows.size() && list.size() < max; ++i) {
        const Row &row = m_rows[i];
        const bool open = row.state == Row::State::Open && !row.leftOpen;
        const bool again = row.state == Row::State::Elsewhere && row.retryAt <= now;
        if (open || again)
            list.append(int(i));
    }
    return list;
}

// Carries refusals from the log over to the rows, matching results and rows by position. There may
// be fewer results than rows; those beyond stay as they are. A claimed row is marked by the
// caller, which also has to store the claim.
void BatchRunner::noteClaims(const ClaimPass &pass, const QList<int> &rows) {
    const qint64 now = m_clock.elapsed();
    const qint64 pause = m_settings.takenPause.count();
    for (qsizetype i = 0; i < pass.results.size() && i < rows.size(); ++i) {
        const ClaimResult &result = pass.results.at(i);
        Row &row = m_rows[std::size_t(rows.at(i))];
        if (result.status == ClaimResult::Status::Taken) {
            row.state = Row::State::Elsewhere;
            row.holder = result.station;
            // The random part keeps stations that were refused together from asking again
            // together. bounded() excludes its limit, so a pause of 1000 ms gives a retry between
            // 1000 and 2000 ms from now.
            row.retryAt = now + pause + qint64(QRandomGenerator::global()->bounded(quint32(pause + 1)));
        } else if (result.status == ClaimResult::Status::Done) {
            row.state = Row::State::Done;
            row.holder = result.station;
        } else if (result.status == ClaimResult::Status::Held) {
            row.state = Row::State::Held;
            row.holder = result.station;
            // The row may be refused again later in the run; toldHeld limits the notice to one per
            // row.
            if (!row.toldHeld) {
                row.toldHeld = true;
                BatchNotice notice{BatchNotice::Kind::HeldByItsBeacon};
                notice.serial = row.plan.serial;
                notice.planLine = row.plan.line;
                notice.detail = result.message;
                notice.holderSerial = result.serial;
                Q_EMIT this->notice(notice);
            }
        }
    }
    emitCounts();
}

// Changes the port and the row only after the log has taken the end. On failure the claim stays
// with the port, so a caller that needs the place free has to test port.held afterwards.
void BatchRunner::releaseHeld(Port &port, const QString &why) {
    if (!port.held || !port.claim)
        return;
    Attempt attempt = attemptFor(port, port.row);
    attempt.time = QDateTime::currentDateTimeUtc();
    attempt.message = why;
    if (m_log.endAttempt(*port.claim, attempt)) {
        m_rows[std::size_t(port.row)].state = Row::State::Open;
        port.claim.reset();
        port.held = false;
        port.row = -1;
    }
}

// Prepares a beacon that already holds an identity of row r, and no other row will do for it. The
// cases run from claims known in memory to a new claim in the log, and each one ends in preparing,
// setting aside or parking the port.
void BatchRunner::resumeRow(Port &port, int r) {
    Row &row = m_rows[std::size_t(r)];
    const QString serial = row.plan.serial;
    // Claimed means some port of this runner has the row. If it is this one, holding it for its
    // next beacon, the claim is used as it is; otherwise two beacons would get the same
    // identities.
    if (row.state == Row::State::Claimed) {
        if (port.held && port.row == r) {
            startPreparing(port, r, *port.claim);
            return;
        }
        QString where = QStringLiteral("another port");
        for (const auto &other : m_ports)
            if (other.get() != &port && other->row == r)
                where = QStringLiteral("port %1").arg(other->name);
        setAside(port, PortView::State::NotPrepared,
                 QStringLiteral("it holds serial %1, which %2 is preparing").arg(serial, where));
        return;
    }
    if (row.state == Row::State::Tried && port.lastFailedRow == r && !port.cameBackQuiet) {
        // The beacon that just failed on this port, whose identities changed during its attempt: still the same one.
        setAside(port, PortView::State::Failed,
                 QStringLiteral("the beacon that failed as serial %1 is still connected").arg(serial));
        return;
    }
    if (row.leftOpen) {
        // Copied, because reset() below destroys the claim inside the row. It is still open in the
        // log, so the attempt goes on under it and no second claim is made.
        const Claim claim = *row.leftOpen;
        // A port has room for a single claim and startPreparing() overwrites it. A held row not
        // given back first would stay open in the log with nobody working on it.
        if (port.held) {
            releaseHeld(port, QStringLiteral("not started: the beacon connected next held serial %1").arg(serial));
            if (port.held) {
                logFailed(m_log.errorString());
                park(port, PortView::State::WaitingForLog, m_summary.logProblem);
                return;
            }
        }
        row.leftOpen.reset();
        ++m_summary.resumed;
        BatchNotice notice{BatchNotice::Kind::LeftOpenPreparedAgain};
        notice.port = port.name;
        notice.serial = serial;
        Q_EMIT this->notice(notice);
        startPreparing(port, r, claim);
        return;
    }
    // The row is claimed now, and the row held for the next beacon (if any) given back in the same transaction.
    const QList<int> rows{r};
    // The row is claimed even if it was noted as taken elsewhere and its pause is not over: this
    // beacon holds it, so waiting for another row would not help.
    ClaimPass pass;
    if (port.held) {
        Attempt release = attemptFor(port, port.row);
        release.time = QDateTime::currentDateTimeUtc();
        release.message = QStringLiteral("not started: the beacon connected next held serial %1").arg(serial);
        pass = m_log.endAndClaim(&*port.claim, release, attemptsFor(port, rows));
    } else {
        pass = m_log.claimFirst(attemptsFor(port, rows));
    }
    // Nothing was written, so the held row stays with the port. When the log is back, the parked
    // port is decided again and comes through here once more.
    if (!pass.committed) {
        logFailed(m_log.errorString());
        park(port, PortView::State::WaitingForLog, m_summary.logProblem);
        return;
    }
    if (port.held) {
        m_rows[std::size_t(port.row)].state = Row::State::Open;
        port.claim.reset();
        port.held = false;
        port.row = -1;
    }
    noteClaims(pass, rows);
    if (const ClaimResult *claimed = pass.claimed()) {
        startPreparing(port, r, claimed->claim);
        return;
    }
    // One row was asked for and it was not claimed, so the last result is its refusal.
    const ClaimResult &refused = pass.results.last();
    setAside(port, PortView::State::NotPrepared,
             refused.status == ClaimResult::Status::Done
                 ? QStringLiteral("it holds serial %1, which is done by station %2").arg(serial, refused.station)
                 : QStringLiteral("it holds serial %1, which station %2 is preparing").arg(serial, refused.station));
}

// Finds a row for a beacon without identities: the one held for this port, else the first the log
// grants, else one held for a port still waiting. If that fails too, the port parks while other
// stations have rows and goes idle when none do.
void BatchRunner::takeFreshRow(Port &port) {
    if (port.held) {
        startPreparing(port, port.row, *port.claim);
        return;
    }
    for (;;) {
        // A pass that claims nothing has marked its rows done, held or taken until their retry
        // time, so the next pass looks further down the plan until candidates() comes back empty.
        const QList<int> rows = candidates(kCandidatesPerPass);
        if (rows.isEmpty()) {
            // A row held for a port whose next beacon has not come yet is taken over by a port that has one.
            for (const auto &other : m_ports) {
                // Only a Waiting port gives up its row; one in another phase may be about to use
                // it. The claim changes hands in memory, and the log needs no new one.
                if (other.get() == &port || !other->held || other->phase != Port::Phase::Waiting)
                    continue;
                const Claim claim = *other->claim;
                const int row = other->row;
                other->claim.reset();
                other->held = false;
                other->row = -1;
                PortView view = other->view;
                view.next.clear();
                setView(*other, view);
                startPreparing(port, row, claim);
                return;
            }
            QStringList holders;
            for (const Row &row : m_rows)
                if (row.state == Row::State::Elsewhere && !holders.contains(row.holder))
                    holders.append(row.holder);
            if (holders.isEmpty()) {
                // Every row is done, being prepared on another port, or tried in this run (a failed one waits for the
                // port it failed on): the beacon stays as it is.
                makeIdle(port, QStringLiteral("no rows left"));
                return;
            }
            // Parked rather than idle, since another station may fail and leave a row free. An
            // idle port would not be asked again in this run.
            park(port, PortView::State::WaitingForRow,
                 QStringLiteral("the rows left are being prepared by %1").arg(holders.join(QStringLiteral(", "))));
            scheduleRetry();
            return;
        }
        const ClaimPass pass = m_log.claimFirst(attemptsFor(port, rows));
        if (!pass.committed) {
            logFailed(m_log.errorString());
            park(port, PortView::State::WaitingForLog, m_summary.logProblem);
            return;
        }
        noteClaims(pass, rows);
        if (const ClaimResult *claimed = pass.claimed()) {
            // The pass ends with the row it claimed, so the last result gives its position. With
            // rows 4, 7 and 9, where 4 is taken and 7 is claimed, there are two results and
            // rows.at(1) is 7.
            startPreparing(port, rows.at(pass.results.size() - 1), claimed->claim);
            return;
        }
    }
}

// All of the port's state is set before the worker is called, because onFinished() relies on
// port.claim and port.row to know which attempt ended. The queued call copies its arguments, so
// the worker shares no row with this thread.
void BatchRunner::startPreparing(Port &port, int row, const Claim &claim) {
    m_rows[std::size_t(row)].state = Row::State::Claimed;
    port.claim = claim;
    port.row = row;
    port.held = false;
    port.used = true;
    port.phase = Port::Phase::Preparing;
    PortView view;
    view.state = PortView::State::Preparing;
    view.serial = m_rows[std::size_t(row)].plan.serial;
    view.step = BeaconStep::Looking;
    setView(port, view);
    QMetaObject::invokeMethod(port.worker, "prepare", Qt::QueuedConnection,
                              Q_ARG(PlanRow, m_rows[std::size_t(row)].plan), Q_ARG(BeaconLook, port.beacon),
                              Q_ARG(qint64, claim.seq));
}

// Closes an attempt in a fixed order: write the end and claim the next row, or fall back to the
// journal, then update the finished row, then tell the outside, and last release the port to wait.
// A result for a port without a claim is ignored.
void BatchRunner::onFinished(const BeaconResult &result) {
    Port *found = portNamed(result.port);
    if (!found || !found->claim)
        return;
    Port &port = *found;
    const int r = port.row;
    // A copy, since port.claim is reset and may hold the next row's claim before the journal needs
    // this one.
    const Claim claim = *port.claim;
    ++m_summary.attempted;
    if (result.done())
        ++m_summary.done;
    else
        ++m_summary.failed;
    const Attempt end = endOf(result, r);
    if (m_settings.hook)
        m_settings.hook(port.name, QStringLiteral("logging"));

    // The end, and the row for this port's next beacon, in one transaction: written before the port moves on, and
    // before the display says the beacon may be taken away. A row that failed before anything of it was written goes
    // to the next fresh beacon here again (plan order), so no other row is held for it.
    const int failures = m_rows[std::size_t(r)].failures + (result.done() ? 0 : 1);
    const bool freeAfterSwap = !result.done() && result.recordCrc.isEmpty() && failures < kFailuresPerRun;
    const bool another = !m_stop && !m_ending && !m_settings.once && !m_logAway && !m_gaveUp && !freeAfterSwap;
    // An empty list asks for no claim, and the transaction then writes just the end of this
    // attempt.
    const QList<int> next = another ? candidates(kCandidatesPerPass) : QList<int>{};
    port.phase = Port::Phase::Parked;
    const ClaimPass pass = m_log.endAndClaim(&claim, end, attemptsFor(port, next));
    port.claim.reset();
    port.row = -1;
    KeptIn kept = KeptIn::Log;
    if (pass.committed) {
        noteClaims(pass, next);
        if (const ClaimResult *claimed = pass.claimed()) {
            // The next row is claimed before its beacon exists here. held marks this, so that
            // takeFreshRow() uses it first and the end of the run gives it back.
            port.claim = claimed->claim;
            port.row = next.at(pass.results.size() - 1);
            port.held = true;
            m_rows[std::size_t(port.row)].state = Row::State::Claimed;
        }
    } else {
        logFailed(m_log.errorString());
        // The port finishes nothing further until the outcome is kept: on the station's disk, synced.
        JournalRecord record{m_log.address(), m_log.station(), claim, end};
        if (m_journal.append(record)) {
            kept = KeptIn::Journal;
            ++m_summary.keptInJournal;
        } else {
            kept = KeptIn::Nowhere;
            ++m_summary.notKept;
            BatchNotice notice{BatchNotice::Kind::OutcomeKeptNowhere};
            notice.serial = result.row.serial;
            notice.port = port.name;
            notice.detail = m_journal.errorString();
            Q_EMIT this->notice(notice);
            // This may already reach the loop's quit(), but exec() does not return before this
            // slot does, so the outcome below is still recorded in the rows and sent out.
            requestStop();
        }
    }
    // An outcome kept nowhere leaves the claim open in the log: the row stays with this beacon.
    if (kept == KeptIn::Nowhere)
        m_rows[std::size_t(r)].state = Row::State::Held;
    else
        m_rows[std::size_t(r)].state = result.done() ? Row::State::Done : Row::State::Tried;
    m_rows[std::size_t(r)].freeAfterSwap = freeAfterSwap && kept != KeptIn::Nowhere;
    m_rows[std::size_t(r)].failures = failures;
    // Tested for equality, not for at least, so that the notice comes with the failure that
    // reaches the limit.
    if (!result.done() && result.recordCrc.isEmpty() && failures == kFailuresPerRun) {
        BatchNotice notice{BatchNotice::Kind::NotOfferedAgain};
        notice.serial = result.row.serial;
        notice.planLine = result.row.line;
        notice.count = failures;
        Q_EMIT this->notice(notice);
    }
    if (result.done() && kept != KeptIn::Nowhere)
        m_rows[std::size_t(r)].holder = m_log.station();
    // Counted again because noteClaims() sent its counts while this row was still marked as
    // claimed.
    emitCounts();
    Q_EMIT beaconFinished(result, kept);

    // Links the failure to this port for offerFailedRowAgain(). The look after the attempt
    // replaces the one before it, because the attempt may have changed the beacon's identities.
    port.lastFailedRow = result.done() ? -1 : r;
    port.beacon = result.after;
    PortView view;
    view.state = result.done() ? PortView::State::Done : PortView::State::Failed;
    if (kept == KeptIn::Nowhere)
        view.state = PortView::State::NotLogged;
    view.serial = result.row.serial;
    view.reason = result.message;
    setView(port, view);
    if (m_settings.once || m_stop) {
        makeIdle(port, {});
        return;
    }
    awaitSwap(port);
    // Comes after awaitSwap(), which moves the port from Parked to Waiting. checkEnd() turns
    // parked ports idle when no work is left, and would do so to this one just before its wait was
    // posted.
    checkEnd();
}

// Decides what becomes of rows an earlier run left claimed. It runs once all ports have looked and
// again when the log is back; toldStillOpen keeps the second call from repeating its notices.
void BatchRunner::resolveLeftOpen() {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        if (!row.leftOpen)
            continue;
        // A beacon that holds the row's serial or own MMSI gets it back, on whichever port it is.
        bool onAPort = false;
        // A row whose beacon is connected keeps leftOpen, and resumeRow() takes it up when that
        // port is decided.
        for (const auto &port : m_ports) {
            const Decision decision =
                port->beacon.state == BeaconLook::State::Nothing ? Decision{} : match(port->beacon);
            if (decision.match == Match::Resume && decision.row == int(i))
                onAPort = true;
        }
        if (onAPort)
            continue;
        // Otherwise, when the run had begun to write the beacon's identity, the beacon that was on the port it was
        // claimed on may hold it, and that beacon is not on a port now: the row waits for it there. When nothing of
        // the row was sent, the next fresh beacon of that port takes it.
        Port *port = portNamed(row.leftOpen->port);
        if (port && !row.leftOpen->mayHaveWritten && !port->held && port->heldForBeacon < 0) {
            port->claim = *row.leftOpen;
            port->row = int(i);
            port->held = true;
            row.state = Row::State::Claimed;
            row.leftOpen.reset();
            ++m_summary.resumed;
            BatchNotice notice{BatchNotice::Kind::LeftOpenGoesOn};
            notice.serial = row.plan.serial;
            notice.planLine = row.plan.line;
            notice.port = port->name;
            Q_EMIT this->notice(notice);
            setView(*port, port->view);
            continue;
        }
        // A port can wait for one absent beacon and hold one row. If two rows were left open on
        // the same port and both may have been written, the first waits there and the second stays
        // open in the log.
        if (!port || port->heldForBeacon >= 0 || (!row.leftOpen->mayHaveWritten && port->held)) {
            if (row.toldStillOpen)
                continue;
            row.toldStillOpen = true;
            BatchNotice notice{BatchNotice::Kind::LeftOpenStaysOpen};
            notice.serial = row.plan.serial;
            notice.planLine = row.plan.line;
            notice.port = row.leftOpen->port;
            Q_EMIT this->notice(notice);
            continue;
        }
        // Only rows that may have been written get here, the others having been passed on or left
        // open above. From now on decide() turns fresh beacons away on this port until the row's
        // own beacon is back.
        port->heldForBeacon = int(i);
        if (row.toldStillOpen)
            continue;
        row.toldStillOpen = true;
        BatchNotice notice{BatchNotice::Kind::LeftOpenHeld};
        notice.serial = row.plan.serial;
        notice.planLine = row.plan.line;
        notice.port = port->name;
        Q_EMIT this->notice(notice);
    }
}

// Rows left open or held by their beacon do not count: they need one particular beacon that may
// never come, and would keep the run from ending.
bool BatchRunner::workLeft() const {
    // A row that failed before anything of it was written waits for a fresh beacon.
    for (const Row &row : m_rows)
        if ((row.state == Row::State::Open && !row.leftOpen) || row.state == Row::State::Elsewhere ||
            (row.state == Row::State::Tried && row.freeAfterSwap))
            return true;
    // So may the row of a beacon being prepared, should it fail so.
    for (const auto &port : m_ports)
        if (port->held || port->phase == Port::Phase::Preparing)
            return true;
    return false;
}

// Safe to call after any change, as it acts only when the run is ending. It may take several
// calls: the first raises the flags, and later ones, as ports finish or stop waiting, find them
// all idle and quit the loop.
void BatchRunner::checkEnd() {
    if (!m_started || !m_loop)
        return;
    bool busy = false;
    bool allIdle = true;
    for (const auto &port : m_ports) {
        busy = busy || port->phase == Port::Phase::Looking || port->phase == Port::Phase::Preparing;
        allIdle = allIdle && port->phase == Port::Phase::Idle;
    }
    // A run of one beacon per port ends when every port has had its turn, even with rows left.
    // Otherwise it ends when no row can be given out any more. A stop or a log given up ends both
    // kinds.
    const bool ending = m_stop || m_gaveUp || (m_settings.once ? allIdle : !workLeft());
    if (!ending)
        return;
    m_ending = true;
    // No new beacon starts: ports waiting for one give up, parked ones are done.
    for (const auto &port : m_ports) {
        port->stopWaiting = true;
        // Parked ports stay as they are while another port is looking or preparing; its end calls
        // this method again.
        if (port->phase == Port::Phase::Parked && !busy)
            port->phase = Port::Phase::Idle;
    }
    if (busy)
        return;
    for (const auto &port : m_ports)
        if (port->phase != Port::Phase::Idle)
            return;
    m_loop->quit();
}

// Only the first failure of an outage counts. Later ones return early, so they neither move the
// start time, from which the outage limit is measured, nor shorten the pause already reached.
void BatchRunner::logFailed(const QString &reason) {
    if (m_logAway)
        return;
    m_logAway = true;
    m_logAwaySince = m_clock.elapsed();
    m_summary.logProblem = reason;
    m_reconnectPause = m_settings.reconnectFirst;
    Q_EMIT logStateChanged(reason);
    m_reconnectTimer.start(m_reconnectPause);
}

void BatchRunner::tryReconnect() {
    if (!m_logAway)
        return;
    ProductionJournal::ReplayReport report;
    const bool reopened = m_log.reopen();
    // The log counts as back only when the journal has been replayed as well. Outcomes kept on
    // disk thus reach it before any port is allowed to claim again.
    const bool replayed = reopened && m_journal.replay(m_log, &report);
    if (replayed) {
        m_logAway = false;
        m_summary.logProblem.clear();
        m_summary.keptInJournal = 0;
        Q_EMIT logStateChanged({});
        BatchNotice notice{BatchNotice::Kind::LogBack};
        notice.count = report.written;
        Q_EMIT this->notice(notice);
        resolveLeftOpen();
        // Ports parked for a row are not touched here; the retry timer looks after them.
        for (const auto &port : m_ports)
            if (port->phase == Port::Phase::Parked && port->view.state == PortView::State::WaitingForLog)
                decide(*port);
        checkEnd();
        return;
    }
    m_summary.logProblem = reopened ? m_journal.errorString() : m_log.errorString();
    Q_EMIT logStateChanged(m_summary.logProblem);
    // While a beacon is being prepared the log is not given up, even past the limit or after a
    // stop, so its outcome still has a chance to reach the log.
    bool preparing = false;
    for (const auto &port : m_ports)
        preparing = preparing || port->phase == Port::Phase::Preparing;
    const bool tooLong = m_clock.elapsed() - m_logAwaySince >= m_settings.logOutageLimit.count();
    if (!preparing && (m_stop || tooLong)) {
        m_gaveUp = true;
        checkEnd();
        return;
    }
    // Doubles the pause up to the longest. Starting at 5 seconds with a longest pause of 60, the
    // tries are 5, 10, 20, 40, 60 and again 60 seconds apart.
    m_reconnectPause = std::min(m_reconnectPause * 2, m_settings.reconnectLongest);
    m_reconnectTimer.start(m_reconnectPause);
}

// Arms the timer for the row whose pause ends first. With retry times 5000 and 8000 and the clock
// at 4000, the wait is 1000 ms; a time already past gives 0, and no row taken elsewhere leaves the
// timer alone.
void BatchRunner::scheduleRetry() {
    qint64 earliest = -1;
    for (const Row &row : m_rows)
        if (row.state == Row::State::Elsewhere && (earliest < 0 || row.retryAt < earliest))
            earliest = row.retryAt;
    if (earliest < 0)
        return;
    const qint64 wait = std::max<qint64>(0, earliest - m_clock.elapsed());
    // One timer serves all ports, so a running one is only ever shortened: with 3000 ms left it is
    // restarted at 1000, with 500 left it runs on.
    if (!m_retryTimer.isActive() || m_retryTimer.remainingTime() > wait)
        m_retryTimer.start(int(wait));
}
