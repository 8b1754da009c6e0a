#pragma once

#include "station/beacon_result.h"
#include "station/port_worker.h"
#include "station/production_journal.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ProductionLog;
class QEventLoop;
class QThread;

// How a run goes beyond its plan and ports.
struct RunnerSettings {
    // Prepare the beacons connected at the start, one per port, then end.
    bool once = false;
    // Go into every attempt's rows: the plan file's SHA-256, and the update file as given, the version its header
    // names and its SHA-256 (all empty: no update file).
    QString planSha256;
    QString firmwareFile;
    QString firmwareVersion;
    QString firmwareSha256;
    // The preparers can update firmware: a beacon found in its bootloader can be prepared.
    bool canUpdate = false;
    // Where the outcomes go that the log cannot take.
    QString journalPath;
    // This run's id (StationHome::RunLock), carried by its claims: a batch of the same station started beside it
    // leaves them alone.
    QString runId;
    // A row another station holds is tried again after this pause, and up to as long again drawn at random, so that
    // two stations going through one plan do not keep asking for the same rows at the same moments.
    std::chrono::milliseconds takenPause{2000};
    // While the log cannot be written: the first try to open it again, and the longest pause between two tries.
    std::chrono::milliseconds reconnectFirst{1000};
    std::chrono::milliseconds reconnectLongest{15000};
    // The run ends (exit 3) when the log has stayed away this long and no beacon is being prepared.
    std::chrono::milliseconds logOutageLimit{10 * 60 * 1000};
    // Notes, durably, that a claim's attempt begins to write a beacon's identity (StationHome::noteWriting); called
    // from the ports' threads. A run killed after it leaves a claim whose beacon may hold the row.
    PortWorker::WritingNote noteWriting;
    // Called at named points of a run, for tests that end the process there: "logging" before a beacon's end is
    // written.
    std::function<void(const QString &port, const QString &point)> hook;
};

// What the live display shows for one port.
struct PortView {
    enum class State {
        Looking,       // reading what the beacon holds
        Preparing,     // `step`, with block progress while updating
        Done,          // the beacon is done: remove it
        Failed,        // the beacon failed (`reason`): set it aside
        NotPrepared,   // the beacon was not given a row (`reason`): set it aside
        NoBeacon,      // nothing answers: connect a beacon
        WaitingForLog, // a beacon is there, but the log cannot be written
        WaitingForRow, // a beacon is there; the rows left are held by other stations (`reason`)
        // The port's row of an earlier run may be in the beacon that was on it: that beacon is to be connected again,
        // or declared scrapped (`reason`); no other beacon is prepared here meanwhile.
        HeldForBeacon,
        NotLogged, // the beacon's outcome is neither in the log nor in the journal: it stays on the port
        Finished,  // nothing more for this port
    };
    State state = State::Looking;
    QString serial; // of the beacon on the port: the row it is prepared for, or as read from it
    BeaconStep step = BeaconStep::Looking;
    int blocksSent = 0;
    int blocksTotal = 0;
    QString reason;
    // Done, Failed, NotPrepared: the beacon has been taken away since (the port went quiet).
    bool beaconGone = false;
    // The serial this port prepares next: the row it holds for the next beacon, or the row whose attempt failed here
    // before anything of it was written, which the next fresh beacon gets again (empty: none yet).
    QString next;

    bool operator==(const PortView &) const = default;
};

// Something the operator is told above the ports' lines, with the values it names.
struct BatchNotice {
    enum class Kind {
        LeftOpenNotInPlan, // `serial`, `ownMmsi`: an attempt an earlier run left open is no row of this plan
        SetAside,          // `port`: its beacon (`serial`, `ownMmsi`; empty: not known) is not prepared (`detail`)
        // `serial`, `planLine`: goes to no fresh beacon; `detail`: which beacon holds it, `holderSerial`: the serial
        // that beacon is declared scrapped by
        HeldByItsBeacon,
        LeftOpenPreparedAgain, // `port`: its beacon holds `serial`, which an earlier run was preparing
        OutcomeKeptNowhere,    // `serial` on `port`: neither the log nor the journal (`detail`) took its outcome
        LeftOpenGoesOn,    // `serial`, `planLine`: nothing of it was written; the next fresh beacon on `port` takes it
        LeftOpenStaysOpen, // `serial`, `planLine`: left open on `port`, which is not in this batch
        LeftOpenHeld,      // `serial`, `planLine`: may be in the beacon that was on `port`
        LogBack,           // the log can be written again; `count` outcomes from the journal are in it now
        // `serial`, `planLine`: its attempt failed on `port` before anything of it was written, and that beacon has
        // been swapped: a fresh beacon may take the row again in this run
        OfferedAgain,
        // `serial`, `planLine`: failed on `count` beacons in this run, each before anything of it was written; it is
        // not offered again before the next run
        NotOfferedAgain,
    };
    BatchNotice() = default;
    explicit BatchNotice(Kind of) : kind(of) {}

    Kind kind = Kind::LogBack;
    QString port;
    QString serial;
    QString ownMmsi;
    QString detail;
    QString holderSerial;
    int planLine = 0;
    int count = 0;

    bool operator==(const BatchNotice &) const = default;
};

struct BatchCounts {
    int done = 0;      // beacons done in this run
    int failed = 0;    // beacons whose attempt failed in this run
    int remaining = 0; // rows of the plan not done yet (also those being prepared)
    bool operator==(const BatchCounts &) const = default;
};

struct BatchSummary {
    int attempted = 0; // beacons prepared in this run, done or not
    int done = 0;
    int failed = 0;
    // Beacons not given a row: in their bootloader without an update file, or holding another row's identity.
    int setAside = 0;
    int keptInJournal = 0; // outcomes the log refused, kept in the journal
    int notKept = 0;       // outcomes that neither the log nor the journal took: only on the screen
    // Attempts an earlier run left open, taken up again: on the beacon that holds the row, or on the next fresh beacon
    // of the port they were claimed on.
    int resumed = 0;
    int stillOpen = 0;    // attempts left open by an earlier run on a port not in this batch (or busy with another)
    int held = 0;         // rows that may be in a beacon that is not on a port: that beacon, or a scrap row, is due
    int noBeacon = 0;     // --once: ports where no beacon answered
    int remaining = 0;    // rows of the plan not done when the run ended
    bool stopped = false; // Ctrl-C
    // The run ended while the log could not be written; outcomes wait in the journal.
    bool logAway = false;
    QString logProblem;

    bool allDone() const {
        return failed == 0 && setAside == 0 && noBeacon == 0 && stillOpen == 0 && held == 0 && notKept == 0 &&
               !logAway && !stopped;
    }
};

// Prepares plan rows on several ports at once. Each port has its own thread with its own event loop and its own
// preparer; this object stays in the calling thread and owns the only connection to the production log.
//
// A port looks at its beacon first (own MMSI, serial of its record). A beacon that holds a plan row's serial or own
// MMSI gets that row back, or is waited on as finished when the row is done; one that holds another identity the log
// knows is set aside, never given a second one; a fresh beacon takes the first open row. Before anything is written
// into a beacon, the row is claimed in the log; the attempt ends with its outcome, and in the same transaction the
// port claims the row for its next beacon (one commit per beacon). Rows are dealt as ports become free, not in advance.
// An outcome the log cannot take goes into the journal; while the log is away no beacon is started, and it is opened
// again with a growing pause. Claims an earlier run left open are resumed on the beacon that holds their row, or
// taken up on the next fresh beacon of the port they were claimed on when no port holds their beacon.
class BatchRunner : public QObject {
    Q_OBJECT
public:
    BatchRunner(ProductionLog &log, const QStringList &ports, PortWorker::Factory factory, RunnerSettings settings = {},
                QObject *parent = nullptr);
    ~BatchRunner() override;

    // `plan`: every row of the plan in its order; `done`: what the log holds as done; `openClaims`: this station's
    // claims without an end. Returns when the run is over: no row is left for it (every row done, or held by a beacon
    // it failed in), every port had its beacon with --once, the run was stopped, or the log stayed away too long.
    //
    // A row whose attempt failed is offered again once the beacon it failed in has been swapped on its port (the port
    // went quiet and answers again, or another own MMSI answers that is not the row's): through a claim, so that the
    // log decides, and a row whose production record went into that beacon stays with it. The beacon that failed,
    // answering again without a quiet moment, is not prepared again. A row that failed before anything of it was
    // written is still to be done: the run waits for the swap (not so with --once).
    BatchSummary run(const QList<PlanRow> &plan, const QList<DoneIdentity> &done = {},
                     const QList<Claim> &openClaims = {});

    // No new beacons: ports waiting for one give up, beacons being prepared are finished and logged.
    void requestStop();
    // No new beacons, and the beacons being prepared are stopped where they are (and logged as such).
    void requestAbort();

Q_SIGNALS:
    void portChanged(const QString &port, const PortView &view);
    void countsChanged(const BatchCounts &counts);
    // After its outcome was kept.
    void beaconFinished(const BeaconResult &result, KeptIn kept);
    // Something for the operator above the ports' lines.
    void notice(const BatchNotice &notice);
    // The log cannot be written (`reason`), or is back (empty reason).
    void logStateChanged(const QString &reason);

private:
    struct Row {
        PlanRow plan;
        // Held: a beacon may hold the row (an attempt that wrote into it ended without Done, or an earlier run left
        // it open): only that beacon takes it, until it is declared scrapped.
        enum class State { Open, Claimed, Tried, Done, Elsewhere, Held } state = State::Open;
        QString holder;                // Elsewhere: the station that holds it; Done: the station that did it
        qint64 retryAt = 0;            // Elsewhere: when it may be tried again (m_clock)
        std::optional<Claim> leftOpen; // a claim of an earlier run of this station, not resolved yet
        bool toldStillOpen = false;    // leftOpen: the operator was told it stays open
        bool toldHeld = false;         // Held: the operator was told which beacon holds it
        // Tried: the attempt failed before its production record was sent, so no beacon holds anything of it and a
        // fresh beacon may take it once the failed one is swapped.
        bool freeAfterSwap = false;
        int failures = 0; // attempts of this run that ended without Done
    };
    struct Port {
        QString name;
        QThread *thread = nullptr;
        PortWorker *worker = nullptr;
        std::atomic_bool stopWaiting{false};
        enum class Phase { Looking, Preparing, Waiting, Parked, Idle } phase = Phase::Idle;
        BeaconLook beacon;
        // The claim of the beacon being prepared, or the one held for the next beacon (`held`).
        std::optional<Claim> claim;
        int row = -1;
        bool held = false;
        bool used = false; // --once: the port has had its beacon
        // The row whose attempt failed last on this port, and whether the port went quiet before its beacon now.
        int lastFailedRow = -1;
        bool cameBackQuiet = true;
        // The row an earlier run left open on this port, which may be in the beacon that was here: fresh beacons
        // wait until that one is connected again (or it is declared scrapped and the batch run again).
        int heldForBeacon = -1;
        PortView view;
        bool viewShown = false;
    };
    enum class Match { Fresh, Resume, Finished, SetAside, Unknown };
    struct Decision {
        Match match = Match::Fresh;
        int row = -1;
        QString reason;
    };

    void startLook(Port &port);
    void onLooked(const QString &port, const BeaconLook &look, bool afterQuiet);
    void onProgress(const QString &port, const BeaconProgress &progress);
    void onFinished(const BeaconResult &result);
    void onStoppedWaiting(const QString &port);
    void offerFailedRowAgain(Port &port, bool afterQuiet);

    void decide(Port &port);
    Decision match(const BeaconLook &look);
    void resumeRow(Port &port, int row);
    void takeFreshRow(Port &port);
    void startPreparing(Port &port, int row, const Claim &claim);
    void setAside(Port &port, PortView::State state, const QString &reason);
    void awaitSwap(Port &port);
    void park(Port &port, PortView::State state, const QString &reason);
    void makeIdle(Port &port, const QString &why);

    Attempt attemptFor(const Port &port, int row) const;
    Attempt endOf(const BeaconResult &result, int row) const;
    QList<int> candidates(int max) const;
    QList<Attempt> attemptsFor(const Port &port, const QList<int> &rows) const;
    // Takes what a claim pass found into the rows; the claimed one is the caller's.
    void noteClaims(const ClaimPass &pass, const QList<int> &rows);
    void releaseHeld(Port &port, const QString &why);
    void resolveLeftOpen();
    bool workLeft() const;
    void checkEnd();
    void setView(Port &port, PortView view);
    void emitCounts();

    void logFailed(const QString &reason);
    void tryReconnect();
    void scheduleRetry();

    int rowOfSerial(const QString &serial) const;
    int rowOfOwnMmsi(const QString &ownMmsi) const;
    Port *portNamed(const QString &name);

    ProductionLog &m_log;
    PortWorker::Factory m_factory;
    RunnerSettings m_settings;
    ProductionJournal m_journal;
    std::vector<std::unique_ptr<Port>> m_ports;
    std::vector<Row> m_rows;
    QHash<QString, int> m_rowBySerial;
    QHash<QString, int> m_rowByOwnMmsi;
    bool m_started = false; // every port has looked once
    bool m_stop = false;
    bool m_ending = false;
    bool m_logAway = false;
    bool m_gaveUp = false;
    qint64 m_logAwaySince = 0;
    std::chrono::milliseconds m_reconnectPause{0};
    QElapsedTimer m_clock;
    QTimer m_reconnectTimer;
    QTimer m_retryTimer;
    BatchSummary m_summary;
    QEventLoop *m_loop = nullptr;
};

Q_DECLARE_METATYPE(PortView)
Q_DECLARE_METATYPE(BatchCounts)
Q_DECLARE_METATYPE(BatchNotice)
