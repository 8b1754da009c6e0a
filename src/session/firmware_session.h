#pragma once

#include "platform/message_capture.h"
#include "platform/serial_port.h"
#include "session/event_stream.h"
#include "session/firmware_outcome.h"
#include "session/firmware_types.h"
#include "session/production_record.h"
#include "session/received_lines.h"
#include "session/session_stop.h"
#include "session/update_image.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

class Clock;
class Timer;

// What the firmware session reports, in the order it happens.
namespace firmware_event {

// A log line: a sentence sent ("-->" and the sentence with its CR LF), a line received (without its last
// character), or a step of the exchange.
struct TrafficLine {
    QString text;
};

// Something a person at a window is told in a box; the desktop words it, other clients act on the outcome instead.
struct Notice {
    enum class Kind {
        CannotOpenPort,     // detail: the system's reason
        NotConnected,       // a job was asked for while the port is closed
        DataCorrupted,      // the bootloader answered "Error", or asked for the same frame too often
        UpdateFinished,     // "Restarting" after the last block
        RestartedEarly,     // "Restarting" before the last block went out
        NotConfirmed,       // no "Restarting" after the last block
        ConnectionLost,     // the port's device went away
        RecordWritten,      // the production record went out
        BadUpdateFile,      // refusal: NoEndOfHeader or ShortPayload
        InvalidRecordEntry, // detail: the message naming the row; `notAnInteger` for a revision that is no number
    };
    Kind kind;
    QString detail = {};
    Refusal refusal = Refusal::None;
    bool notAnInteger = false;
};

struct Progressed {
    TransferProgress progress;
};

// The beacon's device information arrived (its six fields).
struct DeviceInfoRead {
    DeviceInfo info;
};

// The production record was built from the entries, before it is sent.
struct RecordBuilt {
    ProductionRecord record;
};

// The beacon answered what a job waits for. The next answer may take `allowanceMs` on top of a job runner's limit.
struct Advanced {
    qint64 allowanceMs;
};

struct JobEnded {
    FirmwareOutcome outcome;
};

// How the running job ends is known; its JobEnded follows once the port has closed, and nothing changes it meanwhile.
struct Settled {
    FirmwareOutcome::Result settledAs;
};

} // namespace firmware_event

using FirmwareEvent = std::variant<firmware_event::TrafficLine, firmware_event::Notice, firmware_event::Progressed,
                                   firmware_event::DeviceInfoRead, firmware_event::RecordBuilt,
                                   firmware_event::Advanced, firmware_event::JobEnded, firmware_event::Settled>;

// The beacon's bootloader over one serial port: the firmware transfer, the device information and the production
// record. It takes typed requests and reports everything through events(); it never blocks and never waits in a
// loop: every wait is a state with the timer on the injected clock.
//
// The step machine runs on the timer: 1000 ms to the reset command, 800 ms more to the bootload command (the beacon
// restarts in between), then a tick every 100 ms. After that the beacon sets the pace: its "Initialized", "Next" and
// "Repeat" send the next frame as soon as they arrive. After the last block the beacon must answer "Restarting"
// within 10 s of the frame having left the line, otherwise the update ends as not confirmed.
class FirmwareSession {
public:
    using Event = FirmwareEvent;
    using Outcome = FirmwareOutcome;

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
    // At most this many received lines are handled per delivery from the port; the rest of a flood is dropped with
    // one log line, so that it costs bounded time and memory.
    static constexpr int kMaxLinesPerDelivery = received_lines::kPerDelivery;

    // `timer` is the step timer; it is set to 1 ms and off here. Lines are cut at LF.
    FirmwareSession(SerialPort &port, Timer &timer, Clock &clock);
    ~FirmwareSession();
    FirmwareSession(const FirmwareSession &) = delete;
    FirmwareSession &operator=(const FirmwareSession &) = delete;

    EventStream<FirmwareEvent> &events() { return m_events; }

    void setPacing(Pacing pacing) { m_pacing = pacing; }
    // The device information and the production record need service mode.
    void setServiceMode(bool on) { m_serviceMode = on; }
    bool serviceMode() const { return m_serviceMode; }

    // Opens the port at the bootloader's line settings (19200 8N1); false with the system's reason (after the
    // notice). A port that is open already stays as it is.
    bool open(const QString &portName, QString *error = nullptr);
    // Ends whatever runs (Aborted) and closes the port; what was handed over still goes out first.
    void close();
    bool isOpen() const;
    QString portName() const;

    // Sends the image's payload through the bootloader. A request ends a running job of another kind as Aborted.
    void update(const UpdateImage &image);
    // Asks the beacon for its device information.
    void readDeviceInfo();
    // Checks the entries, builds the record and writes it through the bootloader; refusals end the job at once.
    void writeRecord(const ProductionEntries &entries);
    // The start of an update without the update: the reset, the bootload command, and the bootloader's
    // "Initialized", which ends the job as Confirmed. Nothing is written; the beacon is left in its bootloader, which
    // then waits for a transfer as after any bootload command. Without an answer the job runner's limit ends it. A
    // beacon that answers no identity request but this is one that an interrupted update left in its bootloader.
    void askBootloader();
    // Ends the running job now; its JobEnded says Stopped or TimeLimit. A transfer ends with the port closed.
    void stop(SessionStop why);

    bool busy() const { return m_job.has_value(); }
    std::optional<FirmwareJob> runningJob() const;
    bool transferRunning() const;
    DeviceInfo deviceInfo() const { return m_device; }
    // The production record last built.
    ProductionRecord lastRecord() const { return m_record; }
    TransferProgress progress() const { return m_progress; }
    BootloaderStep step() const { return m_step; }
    ReplyMode replyMode() const { return m_replyMode; }
    // The image of the running transfer (nothing between transfers).
    const UpdateImage *transferImage() const { return m_transfer.image ? &*m_transfer.image : nullptr; }

    // A tick of the step timer, and one line the capture cut from the received bytes. Public for tests that feed
    // them directly; the timer and the port call them otherwise.
    void onTick();
    void onReplyLine(const QByteArray &bytes);

private:
    void onReceived(const QByteArray &bytes);
    void sendSentence(QStringView body);
    void handleUpdateReply(const QString &line);
    // True when the line held the six values.
    bool handleDeviceInfo(const QString &line);
    void handleConfigReply(const QString &line);
    void runStep();
    void actOnReply();

    void sendFirstPiece();
    void sendDataBlock();
    void acceptBlock();
    void awaitConfirmation(qint64 frameLength);
    void endNotConfirmed();
    void cancelAsCorrupted(FirmwareOutcome::Result result);
    // Ends the update job as `result`, then gives the notice; the port closes at the next tick.
    void settleTransfer(FirmwareOutcome::Result result, firmware_event::Notice::Kind notice);
    // The update's outcome is known and the port closes at the next tick: replies change nothing more.
    bool transferSettled() const;
    void writeConfigRecord();
    void finishConfigWrite();
    void onDeviceLost(const QString &reason);
    void stopTransfer();

    void log(const QString &line);
    void notify(firmware_event::Notice notice);
    void advanced(qint64 allowanceMs = 0);
    void reportProgress();
    void startJob(FirmwareJob job);
    void endJobAs(FirmwareOutcome::Result result, const QString &detail = {});
    void finishJob(const FirmwareOutcome &outcome);
    // The one place where the step changes (through stepAfter).
    void moveStep(StepEvent event);
    // The reset, the bootload command and the first reply, for an update (UpdateStarted) or a record write
    // (RecordWriteStarted).
    void startSequence(StepEvent start);
    void takeInitialized();
    void refuse(FirmwareJob job, Refusal refusal, const QString &detail);
    void refuseAsNotConnected(FirmwareJob job);
    qint64 lineTimeMs(qint64 bytes) const;
    bool jobRuns(FirmwareJob kind) const;

    SerialPort &m_port;
    Timer &m_timer;
    Clock &m_clock;
    MessageCapture m_capture;
    EventStream<FirmwareEvent> m_events;

    Pacing m_pacing = Pacing::OnReply;
    bool m_serviceMode = false;
    ReplyMode m_replyMode = ReplyMode::Update;
    DeviceInfo m_device;
    TransferProgress m_progress;

    // What a running transfer holds. It goes as a whole when the transfer ends.
    struct Transfer {
        std::optional<UpdateImage> image;
        // The payload piece last sent.
        QByteArray block;
        // The piece is the first one: sent again behind "DataNext" after a "Repeat", it is no data block and not
        // followed by the end test.
        bool firstPiece = false;
        // "Repeat" replies since the last new frame.
        int repeatsInARow = 0;
        // Set while the last block waits for "Restarting": the clock time after which it is not confirmed.
        std::optional<qint64> confirmDeadline;
    };

    // The job that runs and, once something has ended it, how; reported when the transfer has stopped.
    struct RunningJob {
        FirmwareJob kind;
        std::optional<FirmwareOutcome::Result> endedAs;
        QString endDetail;
    };

    BootloaderStep m_step = BootloaderStep::Idle;
    Transfer m_transfer;
    ProductionRecord m_record;
    std::optional<RunningJob> m_job;
    // When the step timer ticks next, as far as the session armed it.
    qint64 m_nextTickAt = 0;
};
