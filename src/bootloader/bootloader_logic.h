#pragma once

#include "bootloader/bootloader_outcome.h"
#include "bootloader/bootloader_types.h"
#include "bootloader/bootloader_view.h"
#include "bootloader/firmware_hand_off.h"
#include "bootloader/production_record.h"
#include "bootloader/update_file.h"
#include "platform/message_capture.h"
#include "platform/prompts.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class SerialPort;
class WindowTimer;

// The work of the firmware-update window, free of widgets: the update file, the bootloader step machine and its
// reply dispatch, the device information and the production record. The window (or the command-line tool) calls the
// operations below, and shows `view()`; every job ends with one report.
//
// The step machine runs on the timer: 1000 ms to the reset command, 800 ms more to the bootload command (the beacon
// restarts in between), then a tick every 100 ms. After that the beacon sets the pace: its "Initialized", "Next" and
// "Repeat" send the next frame as soon as they arrive. After the last block the beacon must answer "Restarting"
// within 10 s of the frame having left the line, otherwise the user is warned that the update was not confirmed.
class BootloaderLogic {
public:
    using ViewChangedHandler = std::function<void()>;
    using ReportHandler = std::function<void(const BootloaderReport &)>;
    using ProgressHandler = std::function<void(const TransferProgress &)>;
    using LogHandler = std::function<void(const QString &)>;

    // When a frame that a reply asks for goes out.
    enum class Pacing {
        OnReply, // at once
        OnTick,  // at the next tick of the 100 ms timer; kept as the benchmark's reference
    };

    static constexpr int kInitialInterval = 1;
    static constexpr int kResetDelay = 1000;
    static constexpr int kBootloadDelay = 800;
    static constexpr int kPollInterval = 100;
    // Wait for "Restarting" after the last block has left the line.
    static constexpr qint64 kConfirmWaitMs = 10000;
    // A bootloader that keeps asking for the same frame will not take it: the transfer ends at this many "Repeat"
    // replies in a row.
    static constexpr int kMaxRepeatsInARow = 5;

    // `timer` is the window's step timer; it is set to 1 ms and off here. The port is bound to an own message capture
    // that cuts lines at LF.
    BootloaderLogic(SerialPort &port, WindowTimer &timer, Prompts &prompts, Clock &clock);
    ~BootloaderLogic();
    BootloaderLogic(const BootloaderLogic &) = delete;
    BootloaderLogic &operator=(const BootloaderLogic &) = delete;

    // What the main window hands over; one call before every showing.
    void apply(const FirmwareHandOff &handOff);
    const FirmwareHandOff &handOff() const { return m_handOff; }

    void setPacing(Pacing pacing) { m_pacing = pacing; }

    void setViewChangedHandler(ViewChangedHandler handler) { m_viewChanged = std::move(handler); }
    void setReportHandler(ReportHandler handler) { m_report = std::move(handler); }
    void setProgressHandler(ProgressHandler handler) { m_progressChanged = std::move(handler); }
    // Every log line as it is added (the view keeps only the last lines).
    void setLogHandler(LogHandler handler) { m_logAdded = std::move(handler); }

    // The program shows the window (not a restore from minimised): opens the port, sets up the Config grid, and
    // starts the update of a DK job.
    void onShown();
    // The window closes: ends whatever runs, closes the port.
    void onClosed();

    // "Open update file" with the dialog's answer (nothing: cancelled). True when the file was taken and its header
    // shown.
    bool chooseUpdateFile(const std::optional<QString> &path);
    // "About update": the header of the chosen file again.
    bool showUpdateHeader();
    // "Start Update".
    void startUpdate();
    // "Read Config".
    void readDeviceInfo();
    // "Now": today's date into the Config grid.
    void fillToday();
    // "Write Config"; refusals are reports, not exceptions.
    void writeProductionRecord();
    // What the user typed into column 1 of the Config grid.
    void setConfigValue(int row, const QString &text);

    // Ends a transfer: file released, step Idle, progress 0, timer off, port closed.
    void stopTransfer();
    bool transferRunning() const;

    // A tick of the step timer.
    void onTick();
    // One line the capture cut from the received bytes.
    void onReplyLine(const QByteArray &bytes);

    DeviceInfo deviceInfo() const { return m_device; }
    // The production record last built.
    ProductionRecord lastRecord() const { return m_record; }
    const BootloaderView &view() const { return m_view; }
    TransferProgress progress() const { return m_progress; }
    BootloaderStep step() const { return m_step; }
    ReplyMode replyMode() const { return m_replyMode; }
    // The update file of the running transfer (nothing between transfers).
    const UpdateFile *transferFile() const { return m_transfer.file.get(); }

private:
    void sendSentence(QStringView body);
    void handleUpdateReply(const QString &line);
    // True when the line held the six values.
    bool handleDeviceInfo(const QString &line);
    void handleConfigReply(const QString &line);
    void runStep();
    void actOnReply();

    bool loadTransferFile();
    void sendFirstPiece();
    void sendDataBlock();
    void acceptBlock();
    void awaitConfirmation(qint64 frameLength);
    void endNotConfirmed();
    void cancelAsCorrupted(BootloaderOutcome outcome);
    void writeConfigRecord();
    void finishConfigWrite();
    void onDeviceLost(const QString &reason);

    void log(const QString &line);
    void changed();
    void setProgressPosition(int position);
    void reportProgress();
    void startJob(BootloaderJob job);
    void endJobAs(BootloaderOutcome outcome, const QString &detail = {});
    void finishJob(const BootloaderReport &report);
    // The reset, the bootload command and the first reply, for an update or a record write.
    void startSequence(BootloaderStep resetStep);
    void takeInitialized();
    void showBox(const QString &text, Prompts::Icon icon);
    void refuseAsNotConnected(BootloaderJob job);
    void refuse(BootloaderJob job, Refusal refusal, const QString &detail);
    void refuseWithWarning(BootloaderJob job, Refusal refusal, QStringView text, const QString &detail = {});
    qint64 lineTimeMs(qint64 bytes) const;
    bool jobRuns(BootloaderJob kind) const;

    SerialPort &m_port;
    WindowTimer &m_timer;
    Prompts &m_prompts;
    Clock &m_clock;
    MessageCapture m_capture;

    FirmwareHandOff m_handOff;
    Pacing m_pacing = Pacing::OnReply;
    ReplyMode m_replyMode = ReplyMode::Update;
    DeviceInfo m_device;
    BootloaderView m_view;
    TransferProgress m_progress;

    // What a running transfer holds. It goes as a whole when the transfer ends.
    struct Transfer {
        // The update file, held (and locked) until the transfer ends; its content was read once.
        std::unique_ptr<UpdateFile> file;
        // The payload piece last sent.
        QByteArray block;
        // "Repeat" replies since the last new frame.
        int repeatsInARow = 0;
        // Set while the last block waits for "Restarting": the clock time after which it is not confirmed.
        std::optional<qint64> confirmDeadline;
    };

    // The job that runs and, once something has ended it, how; reported when stopTransfer has closed file and port.
    struct RunningJob {
        BootloaderJob kind;
        std::optional<BootloaderOutcome> endedAs;
        QString endDetail;
    };

    BootloaderStep m_step = BootloaderStep::Idle;
    Transfer m_transfer;
    ProductionRecord m_record;
    std::optional<RunningJob> m_job;

    ViewChangedHandler m_viewChanged;
    ReportHandler m_report;
    ProgressHandler m_progressChanged;
    LogHandler m_logAdded;
};
