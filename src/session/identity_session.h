#pragma once

#include "codec/nmea_codec.h"
#include "platform/message_capture.h"
#include "platform/serial_port.h"
#include "session/event_stream.h"
#include "session/identity_outcome.h"
#include "session/received_lines.h"
#include "session/scan_types.h"
#include "session/session_stop.h"

#include <QString>

#include <optional>
#include <variant>

class Clock;
class Timer;

// What the identity session reports, in the order it happens.
namespace identity_event {

// A line for the traffic log: a sentence sent ("--> " and the sentence), a line received, or a step of the DK job.
struct TrafficLine {
    QString text;
};

// Something a person at a window is told in a box; the desktop words it, other clients act on the outcome instead.
struct Notice {
    enum class Kind {
        CannotOpenPort,        // detail: the system's reason
        PortLost,              // detail: the system's reason
        InvalidEntry,          // entryProblem: what is wrong with the entry
        NoInformation,         // a job ended with no own MMSI shown
        ProgrammingSuccessful, // a Save ended with every read-back equal
        ProgrammingFailed,     // a Save ended with a read-back that differed
        DkWriteFailed,         // the DK job's own MMSI read back differently
    };
    Kind kind;
    QString detail = {};
    mmsi::EntryCheck::Result entryProblem = mmsi::EntryCheck::Result::Ok;
    // InvalidEntry: the entry refused. ProgrammingFailed: the first identity read back differently, what was written
    // and what the beacon reported.
    std::optional<ScanItem> item = std::nullopt;
    QString expected = {};
    QString actual = {};
};

// The position of the progress bar, 0 to 100.
struct ProgressChanged {
    int percent;
};

// shown() or firmwareVersion() changed: a reply set one identity (`item`: ScanItem::Mmsi for the own MMSI, also when
// the DK job rewrites it, or the ship item of a slot), or a job or the closed port cleared them all (no item). A
// client that shows the identities in fields the user edits overwrites only the field a reply set.
struct ShownChanged {
    std::optional<ScanItem> item = std::nullopt;
};

// The port opened, closed, or was lost.
struct ConnectionChanged {
    bool open;
};

// The beacon answered what a job waits for. The next answer may take `allowanceMs` on top of a job runner's limit.
struct Advanced {
    qint64 allowanceMs;
};

struct JobEnded {
    IdentityOutcome outcome;
};

} // namespace identity_event

using IdentityEvent = std::variant<identity_event::TrafficLine, identity_event::Notice, identity_event::ProgressChanged,
                                   identity_event::ShownChanged, identity_event::ConnectionChanged,
                                   identity_event::Advanced, identity_event::JobEnded>;

// The beacon's identities over one serial port: open and close, the timer-driven request scan that loads, saves and
// verifies the nine identities, the handling of the beacon's replies, the DK rewrite of the own MMSI, and whether
// service mode is unlocked. It takes typed requests and reports everything through events(): log lines, notices,
// progress, the identities as the beacon reports them, and one JobEnded per job. It never blocks and never waits
// in a loop: every wait is a state with the timer on the injected clock.
//
// The scan: each tick sends the lowest pending item's request and waits kReplyTimeoutMs for the answer; an answer
// removes the item and the next request follows kAfterReplyMs later. An item still pending at a tick is sent again;
// after its third send the job is given up. A written identity is read back kSetToGetPauseMs after its SET; what
// arrives during that pause is handled after the GET has gone out, in the order it came.
class IdentitySession {
public:
    using Event = IdentityEvent;
    using Outcome = IdentityOutcome;

    // At most this many received lines are handled per delivery from the port (and held during a read-back pause);
    // the rest of a flood is dropped with one log line, so that it costs bounded time and memory.
    static constexpr int kMaxLinesPerDelivery = received_lines::kPerDelivery;

    IdentitySession(SerialPort &port, Timer &timer, Clock &clock);
    ~IdentitySession();
    IdentitySession(const IdentitySession &) = delete;
    IdentitySession &operator=(const IdentitySession &) = delete;

    EventStream<IdentityEvent> &events() { return m_events; }

    // Opens the port with the given settings. Success, or PortCannotOpen with the system's reason (after the notice);
    // both also as JobEnded. A port that is open already stays as it is (Success, not reported).
    IdentityOutcome open(const QString &portName, const SerialSettings &settings);
    // Closes the port and clears the shown identities. A running job goes on without sending and ends at its limit.
    void close();
    bool isOpen() const;
    QString portName() const;
    SerialSettings settings() const;

    // Reads the nine identities. A request replaces a running job, which ends as Replaced.
    void load();
    // Checks and converts the entries, then writes each as nine digits and reads it back. An entry that is no MMSI
    // ends the job at once as InvalidEntry, with nothing sent.
    void save(const IdentityEntries &entries);
    // The DK job: reads the own MMSI, rewrites it into the 972 range and writes it with read-back. Needs service mode,
    // an update file that can be sent (checked before anything is sent), and the beacon reporting the own MMSI the
    // user confirmed (checked before its SET).
    void rewriteForDk(const DkRewriteRequest &request);
    // Asks for the own MMSI once and waits one reply timeout: the question of the port finder. Success with the
    // answer in shown(), or NoAnswer.
    void probe();
    // Ends the running job now; its JobEnded says Stopped or TimeLimit. Nothing when idle.
    void stop(SessionStop why);

    void unlockServiceMode();
    bool serviceMode() const { return m_serviceMode; }

    // What the beacon reported last for the nine identities, as received (cleared when a job starts or the port
    // closes); the own MMSI holds the DK job's rewrite once it is made.
    const nmea::BeaconIdentities &shown() const { return m_shown; }
    // From the last own-MMSI reply.
    QString firmwareVersion() const { return m_firmwareVersion; }
    int progress() const { return m_progress; }
    bool busy() const { return m_job.has_value(); }
    std::optional<IdentityJob> runningJob() const { return m_job; }
    const ScanState &scanState() const { return m_scan; }
    ScanPhase phase() const { return m_phase; }
    // The values the running or last Save (or DK write) writes and compares with.
    const nmea::BeaconIdentities &identitiesToWrite() const { return m_toWrite; }
    // True while no job runs and the scan timer is off.
    bool idle() const;

    // The longest a job may run: its start delay, three sends of every item it can request, each waited for a full
    // reply timeout (after the pause when writing), and a margin. Past it the job ends as unanswered even while
    // replies keep arriving.
    static qint64 timeLimitMs(IdentityJob job);

    // One received message (its last character is the CR; held while a read-back is due, as the port's are), and one
    // tick of the scan timer. Public for tests that feed them directly; the port and the timer call them otherwise.
    void onReplyLine(const QByteArray &data);
    void onScanTick();

private:
    void onReceived(const QByteArray &bytes);
    void takeLine(const QByteArray &data);
    void releaseHeldLines();
    void onDeviceLost(const QString &reason);

    // The one place where the scan changes phase; it arms or stops the timer as the phase needs.
    void enterPhase(ScanPhase next);
    void startJob(IdentityJob kind, ScanItemSet job, bool saving);
    void replaceRunningJob();
    void finishReport();
    void abandonJob();
    bool pastDeadline() const;
    IdentityOutcome outcomeOf(IdentityJob job, IdentityOutcome::Result result) const;
    IdentityOutcome jobOutcome() const;

    void applyMmsiReply(const QStringList &fields);
    void applyNshidReply(const QStringList &fields);
    void noteReadBack(ScanItem item, const QString &expected, const QString &actual);
    void rearmAfterReply();
    void sendGetRequest(ScanItem item);
    void sendSetRequest(ScanItem item);
    void sendBody(const QString &body);
    void stopScan();
    void clearShown();
    void advanced();

    void log(const QString &line);
    void notify(identity_event::Notice notice);
    void setProgress(int percent);
    void shownChanged(std::optional<ScanItem> item = std::nullopt);

    SerialPort &m_port;
    Timer &m_scanTimer;
    Clock &m_clock;
    MessageCapture m_capture;
    EventStream<IdentityEvent> m_events;

    nmea::BeaconIdentities m_shown;
    QString m_firmwareVersion;
    int m_progress = 0;
    bool m_serviceMode = false;

    nmea::BeaconIdentities m_toWrite;
    ScanState m_scan;

    // The job running, and what its outcome needs beyond the scan state.
    std::optional<IdentityJob> m_job;
    // Set when the job was given up: the item that got no answer.
    std::optional<ScanItem> m_unanswered;
    std::optional<ScanItem> m_mismatchItem;
    QString m_mismatchExpected;
    QString m_mismatchActual;
    std::optional<QString> m_notNineDigits;
    // The DK job: the own MMSI confirmed, and the one the beacon reported instead.
    std::optional<QString> m_dkConfirmedOwn;
    std::optional<QString> m_otherBeacon;
    int m_maxTrials = scan_timing::kMaxTrials;
    ScanItemSet m_written;
    ScanItemSet m_verified;
    // A job ends by this time at the latest, even while replies keep the timer from ticking.
    qint64 m_deadline = 0;

    ScanPhase m_phase = ScanPhase::Idle;
    // Lines that arrive during a read-back pause, handled once its GET has gone out.
    QList<QByteArray> m_held;
    // Lines held back during a read-back pause and dropped there.
    qint64 m_droppedLines = 0;
};
