#pragma once

#include "codec/nmea_codec.h"
#include "identities/main_view.h"
#include "identities/scan_types.h"
#include "platform/message_capture.h"

#include <QString>

#include <functional>
#include <optional>

class Prompts;
class SerialPort;
class WindowTimer;

// What the main window hands to the firmware-update window.
struct BootLHandOff {
    bool DK_Update = false;
    QString COM_Nr; // the port's name: a device path on this system
    bool Admin = false;
    QString SWver;
};

// The outcome of checking one MMSI entry of the save form.
struct MmsiEntryCheck {
    enum class Result { Ok, NotANumber, OutOfRange };
    Result result = Result::Ok;
    QString padded;
    QString message() const;
};
MmsiEntryCheck checkMmsiEntry(const QString &text, bool emptyIsZero);

// The main window's work without its widgets: connection state, the timer-driven request scan that loads, saves and
// verifies the identities, the handling of the beacon's replies, the DK rewrite and the service-mode unlock.
class MainLogic {
public:
    struct Hooks {
        std::function<bool()> runPortDialog;                          // true when the user pressed OK
        std::function<void(const BootLHandOff &)> showFirmwareWindow; // modal; returns when it has closed
        std::function<QString()> askPassword;                         // shows the password dialog, returns its entry
        std::function<bool(const QString &)> checkPassword;           // compares with the service password
        std::function<void()> viewChanged;
        std::function<void(const QString &)> logAppended; // every line added to the log, as it is added
        std::function<void()> scanFinished;               // after every finish report
    };

    MainLogic(SerialPort &port, WindowTimer &scanTimer, Prompts &prompts);
    MainLogic(const MainLogic &) = delete;
    MainLogic &operator=(const MainLogic &) = delete;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    const MainView &view() const { return m_view; }

    // User input the window forwards.
    void setOwnMmsiText(const QString &text);
    void setShipCell(int row, const QString &text);

    // Event handlers, named after the window's.
    void FormShow();
    void SpeedButton_COM_PortClick();
    void Button_ConnectClick();
    void Button_SaveClick();
    void Button_DK_UpdateClick();
    void MenuItem_UpdateClick();
    void Button_ClearClick();
    void Edit_OwnMMSIClick();
    void VaCapture1Message(const QByteArray &data);
    void Timer_ScanTimer();

    void SendGetRequest(ScanItem item);
    void SendSetRequest(ScanItem item);
    void StopScan();
    void ClearDisplay();

    // State, for the window, the command-line tool and the tests.
    const ScanState &scanProc() const { return FScanProc; }
    const nmea::BeaconIdentities &orvane() const { return FOrvane; }
    bool dkUpdate() const { return F_DK_Update; }
    QString swVersion() const { return FSWversion; }
    bool admin() const { return FAdmin; }
    bool scanIdle() const { return FScanProc.Job.isEmpty() && !timerRunning(); }
    // True when the last job ended because an item went unanswered after its third send.
    bool lastJobAbandoned() const { return m_abandoned; }
    MessageCapture &capture() { return VaCapture1; }

private:
    static constexpr int kStartDelayMs = 100;
    static constexpr int kReplyTimeoutMs = 1000;
    static constexpr int kAfterReplyMs = 50;
    static constexpr int kSetToGetPauseMs = 300;
    static constexpr int kMaxTrials = 3;

    void startJob(ScanItemSet job, bool saving);
    void enterConnected();
    void enterDisconnected(bool keepOwnMmsi);
    void finishReport();
    void applyMmsiReply(const QStringList &fields);
    void applyNshidReply(const QStringList &fields);
    void rearmAfterReply();
    void sendBody(const QString &body);
    void log(const QString &line);
    void setProgress(int position);
    void onDeviceLost(const QString &reason);
    bool timerRunning() const;
    void changed();

    SerialPort &VaComm1;
    WindowTimer &Timer_Scan;
    Prompts &m_prompts;
    MessageCapture VaCapture1;
    Hooks m_hooks;
    MainView m_view;

    nmea::BeaconIdentities FOrvane;
    ScanState FScanProc;
    bool F_DK_Update = false;
    QString FSWversion;
    bool FAdmin = false;
    bool m_abandoned = false;
};
