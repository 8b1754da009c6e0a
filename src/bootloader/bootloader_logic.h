#pragma once

#include "bootloader/bootloader_outcome.h"
#include "bootloader/bootloader_run_state.h"
#include "bootloader/bootloader_types.h"
#include "bootloader/bootloader_view.h"
#include "platform/message_capture.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class Clock;
class Prompts;
class SerialPort;
class WindowTimer;

// The work of the firmware-update window, free of widgets: the update file, the bootloader step machine and its
// reply dispatch, the device information and the production record. The window (or the command-line tool) forwards
// clicks, ticks of `Timer_BootL` and received bytes here and shows `view()`.
//
// The step machine runs on the timer: 1000 ms to the reset command, 800 ms more to the bootload command, then a tick
// every 100 ms. The bootloader paces the transfer with "Next" and "Repeat"; after the last block the beacon must
// answer "Restarting" within 10 s of the frame having left the line, otherwise the user is warned that the update
// was not confirmed.
class BootLoaderLogic {
public:
    using ViewChangedHandler = std::function<void()>;
    using OutcomeHandler = std::function<void(BootLJob, BootLOutcome)>;
    using ProgressHandler = std::function<void(const BootLProgress &)>;

    static constexpr int kInitialInterval = 1;
    static constexpr int kResetDelay = 1000;
    static constexpr int kBootloadDelay = 800;
    static constexpr int kPollInterval = 100;
    // Wait for "Restarting" after the last block has left the line.
    static constexpr qint64 kConfirmWaitMs = 10000;
    static constexpr int kBitsPerByte = 10;

    // `timer` is `Timer_BootL`; it is set to 1 ms and off here. The port is bound to an own message capture that
    // cuts lines at LF.
    BootLoaderLogic(SerialPort &port, WindowTimer &timer, Prompts &prompts, Clock &clock);
    ~BootLoaderLogic();
    BootLoaderLogic(const BootLoaderLogic &) = delete;
    BootLoaderLogic &operator=(const BootLoaderLogic &) = delete;

    // Properties set by the main window before each showing.
    bool Admin() const { return FAdmin; }
    void setAdmin(bool admin) { FAdmin = admin; }
    QString SWver() const { return FSWver; }
    void setSWver(const QString &version) { FSWver = version; }
    // The serial device to open, e.g. /dev/ttyUSB0.
    QString COM_Nr() const { return FCOM_Nr; }
    void setCOM_Nr(const QString &portName) { FCOM_Nr = portName; }
    bool DK_Update() const { return FDK_Update; }
    void setDK_Update(bool start) { FDK_Update = start; }
    DeviceInfo Device() const { return FDevice; }
    void setDevice(const DeviceInfo &device) { FDevice = device; }

    const BootloaderExchange &bootL() const { return FBootL; }
    const BootLRunState &runState() const { return m_run; }
    const BootLView &view() const { return m_view; }
    BootLProgress progress() const { return m_progress; }

    void setViewChangedHandler(ViewChangedHandler handler) { m_viewChanged = std::move(handler); }
    void setOutcomeHandler(OutcomeHandler handler) { m_outcome = std::move(handler); }
    void setProgressHandler(ProgressHandler handler) { m_progressChanged = std::move(handler); }

    // What the user typed into column 1 of the Config grid.
    void setConfigValue(int row, const QString &text);

    // Window events.
    void FormShow();
    void FormClose();
    void BitBtnOpenCryptClick(const std::optional<QString> &path);
    void BitBtn_InfoClick();
    void BitBtn_SendClick();
    void Timer_BootLTimer();
    void VaCapture_BootLMessage(const QByteArray &line);
    void Button_NowClick();
    void BitBtn_ReadConfClick();
    // Throws HandlerError when row 0 is not an integer; the caller reports it (see guardedCall).
    void BitBtn_SendConfigClick();

    // Ends a transfer: file closed, step 0, progress 0, timer off, port closed.
    void status_reset();

private:
    void SendSentence(QStringView body);
    void HandleUpdateReply(const QString &line);
    // True when the line held the six values.
    bool HandleDeviceInfo(const QString &line);
    void HandleConfigReply(const QString &line);

    bool startTransfer();
    void sendFirstPiece();
    void sendDataBlock();
    void awaitConfirmation(qint64 frameLength);
    void endNotConfirmed();
    void writeConfigRecord();
    void finishConfigWrite();
    void onDeviceLost();

    void log(const QString &line);
    void changed();
    void setProgressPosition(int position);
    void startJob(BootLJob job);
    void finishJob(BootLJob job, BootLOutcome outcome);
    void refuse(BootLJob job, QStringView text);
    qint64 lineTimeMs(qint64 bytes) const;

    SerialPort &m_port;
    WindowTimer &Timer_BootL;
    Prompts &m_prompts;
    Clock &m_clock;
    MessageCapture VaCapture_BootL;

    bool FAdmin = false;
    QString FSWver;
    QString FCOM_Nr;
    BootloaderExchange FBootL;
    DeviceInfo FDevice;
    bool FDK_Update = false;

    BootLRunState m_run;
    BootLView m_view;
    BootLProgress m_progress;

    // Set while the last block waits for "Restarting": the clock time after which it is not confirmed.
    std::optional<qint64> m_confirmDeadline;
    std::optional<BootLJob> m_job;
    // How the running job ended, reported when status_reset has closed file and port.
    std::optional<BootLOutcome> m_endedAs;

    ViewChangedHandler m_viewChanged;
    OutcomeHandler m_outcome;
    ProgressHandler m_progressChanged;
};
