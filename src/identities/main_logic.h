#pragma once

#include "codec/nmea_codec.h"
#include "identities/identity_outcome.h"
#include "identities/main_view.h"
#include "identities/scan_types.h"
#include "platform/message_capture.h"
#include "platform/serial_port.h"

#include <QString>

#include <functional>
#include <optional>

class Clock;
class Prompts;
class WindowTimer;

// The main window's work without its widgets: the connection, the timer-driven request scan that loads, saves and
// verifies the identities, the handling of the beacon's replies, the DK rewrite and service mode. The window (or the
// command-line tool) runs its dialogs itself and calls these operations with the result; the logic shows the boxes
// through Prompts and reports how every job ended through the outcome handler.
class MainLogic {
public:
    using OutcomeHandler = std::function<void(const IdentityOutcome &)>;
    using ViewChangedHandler = std::function<void()>;
    using LogHandler = std::function<void(const QString &)>;
    // Runs one event that reaches the logic from its port or timer; the window passes the wrapper its handlers run
    // in, so that an error escaping a tick or a reply is reported the same way as one escaping a button.
    using EventWrapper = std::function<void(const std::function<void()> &)>;

    MainLogic(SerialPort &port, WindowTimer &scanTimer, Prompts &prompts, Clock &clock);
    ~MainLogic();
    MainLogic(const MainLogic &) = delete;
    MainLogic &operator=(const MainLogic &) = delete;

    void setOutcomeHandler(OutcomeHandler handler) { m_outcomeHandler = std::move(handler); }
    void setViewChangedHandler(ViewChangedHandler handler) { m_viewChanged = std::move(handler); }
    // Every line added to the traffic log, as it is added.
    void setLogHandler(LogHandler handler) { m_logAppended = std::move(handler); }
    void setEventWrapper(EventWrapper wrapper) { m_eventWrapper = std::move(wrapper); }

    // The window has been shown: replies are cut at CR LF from now on.
    void windowShown();

    // Opens the port with the settings chosen in the port dialog. Success, or PortCannotOpen after the box; both are
    // also reported. A port that is open already stays as it is (Success, not reported).
    IdentityOutcome openPort(const QString &portName, const SerialSettings &settings);
    // Closes the port and locks service mode again. A running job goes on without sending and ends at its limit.
    void closePort();
    bool portOpen() const;

    // The "Load" button.
    void load();
    // The "Save" button with the form's texts: each entry is checked, converted and written as nine digits.
    void save(const IdentityEntries &entries);
    // The "DK-Update" button.
    void startDkUpdate();
    // After the password dialog: the window (or the command-line tool) has checked the entry itself. True when
    // service mode is unlocked (also when it already was).
    bool unlockServiceMode(bool passwordAccepted);
    bool serviceMode() const { return m_serviceMode; }
    // "File" > "Update": closes the port (the own MMSI stays shown during a DK job) and returns what the
    // firmware-update window needs. The caller shows that window and calls firmwareWindowClosed() afterwards.
    FirmwareHandOff handOverToFirmwareWindow();
    void firmwareWindowClosed();
    // The "Clear" button.
    void clearLog();

    // What the user types into the own-MMSI field and the grid, so the view keeps it.
    void setOwnMmsiText(const QString &text);
    void setShipCell(int row, const QString &text);

    // One captured message (its last character is the CR), and one tick of the scan timer.
    void onReplyLine(const QByteArray &data);
    void onScanTick();

    const MainView &view() const { return m_view; }
    const ScanState &scanState() const { return m_scan; }
    // The values the running or last Save (or DK write) writes and compares with.
    const nmea::BeaconIdentities &identitiesToWrite() const { return m_toWrite; }
    // Set by the DK job until the firmware-update window it opens has closed.
    bool dkUpdatePending() const { return m_dkUpdate; }
    // From the last own-MMSI reply.
    QString firmwareVersion() const { return m_firmwareVersion; }
    bool scanIdle() const;

    // The longest a job may run: its start delay, three sends of every item it can request, each waited for a full
    // reply timeout (after the pause when writing), and a margin. Past it the job ends as unanswered even while
    // replies keep arriving.
    static qint64 timeLimitMs(IdentityJob job);

private:
    void runEvent(const std::function<void()> &event);
    void startJob(IdentityJob kind, ScanItemSet job, bool saving);
    void enterConnected();
    void enterDisconnected(bool keepOwnMmsi);
    void setServiceMode(bool on);
    void onDeviceLost(const QString &reason);
    void finishReport();
    void abandonJob();
    bool pastDeadline() const;
    IdentityOutcome outcomeOf(IdentityJob job, IdentityOutcome::Result result) const;
    IdentityOutcome jobOutcome() const;
    void report(const IdentityOutcome &outcome);
    void applyMmsiReply(const QStringList &fields);
    void applyNshidReply(const QStringList &fields);
    void noteReadBack(ScanItem item, const QString &expected, const QString &actual);
    void rearmAfterReply();
    void sendGetRequest(ScanItem item);
    void sendSetRequest(ScanItem item);
    void sendBody(const QString &body);
    void stopScan();
    void clearDisplay();
    void log(const QString &line);
    void setProgress(int position);
    void changed();

    SerialPort &m_port;
    WindowTimer &m_scanTimer;
    Prompts &m_prompts;
    Clock &m_clock;
    MessageCapture m_capture;
    OutcomeHandler m_outcomeHandler;
    ViewChangedHandler m_viewChanged;
    LogHandler m_logAppended;
    EventWrapper m_eventWrapper;
    MainView m_view;

    nmea::BeaconIdentities m_toWrite;
    ScanState m_scan;
    bool m_dkUpdate = false;
    QString m_firmwareVersion;
    bool m_serviceMode = false;

    // The job running or last run, and what the outcome needs beyond the scan state.
    std::optional<IdentityJob> m_job;
    bool m_abandoned = false;
    std::optional<ScanItem> m_unanswered;
    std::optional<ScanItem> m_mismatchItem;
    QString m_mismatchExpected;
    QString m_mismatchActual;
    std::optional<QString> m_notNineDigits;
    // A job ends by this time at the latest, even while replies keep the timer from ticking.
    qint64 m_deadline = 0;
    // The DK job has handed over and its firmware-update window has not closed yet.
    bool m_dkHandOffOpen = false;
};
