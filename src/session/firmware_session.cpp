#include "session/firmware_session.h"

#include "codec/nmea_codec.h"
#include "platform/clock.h"
#include "platform/timer.h"

#include <QCryptographicHash>

#include <algorithm>
#include <array>

using Notice = firmware_event::Notice;
using Result = FirmwareOutcome::Result;

namespace {

// Sent to the beacon both to start an update or a record write and to have it send its device information.
constexpr QStringView kResetCommand = u"PZEO,SET,RESET";

// The bootloader's replies, told apart by their beginning.
enum class Reply { Initialized, Error, Next, Repeat, Restarting, Other };

struct ReplyBeginning {
    QStringView text;
    Reply reply;
};

// Three entries include the checksum, so a line with other checksum digits falls through to Other.
// Error and Repeat stop before it and match whatever follows. No entry is the beginning of
// another, so their order does not matter.
constexpr std::array<ReplyBeginning, 5> kReplyBeginnings{{
    {u"$PZEO,BOO,Initialized*0E", Reply::Initialized},
    {u"$PZEO,BOO,Error", Reply::Error},
    {u"$PZEO,BOO,Next*65", Reply::Next},
    {u"$PZEO,BOO,Repeat", Reply::Repeat},
    {u"$PZEO,BOO,Restarting*75", Reply::Restarting},
}};

Reply classifyReply(QStringView line) {
    for (const ReplyBeginning &beginning : kReplyBeginnings) {
        if (line.startsWith(beginning.text))
            return beginning.reply;
    }
    return Reply::Other;
}

// An empty line stays empty: size 0 gives max(0, -1) = 0.
QString withoutLastCharacter(const QString &line) {
    return line.left(std::max<qsizetype>(0, line.size() - 1));
}

// Keyword and payload are joined with no separator, length or terminator: "DataNext" with an empty
// payload is a frame of just 8 bytes.
QByteArray frame(QStringView keyword, const QByteArray &payload) {
    return keyword.toLatin1() + payload;
}

// The step the exchange moves to on `event` from `step`: every change of step is here. The beacon's "Initialized"
// moves the machine one step on from wherever it stands: from waiting to sending the first piece (or the record), and
// at any other step on to the next one, as the beacon has always been answered.
BootloaderStep stepAfter(BootloaderStep step, StepEvent event) {
    using enum BootloaderStep;
    switch (event) {
    case StepEvent::UpdateStarted:
        return SendReset;
    case StepEvent::RecordWriteStarted:
        return ConfigSendReset;
    case StepEvent::ResetSent:
        // Sent at SendReset or ConfigSendReset only.
        return step == SendReset ? SendBootload : ConfigSendBootload;
    case StepEvent::BootloadSent:
        // Sent at SendBootload or ConfigSendBootload only.
        return step == SendBootload ? AwaitInitialized : ConfigAwaitInitialized;
    case StepEvent::FrameSent:
        return AwaitReply;
    case StepEvent::NextAsked:
        return SendNextBlock;
    case StepEvent::RepeatAsked:
        return ResendBlock;
    case StepEvent::TransferSettled:
        return EndTransfer;
    case StepEvent::RecordSent:
        return ConfigFinish;
    case StepEvent::RecordWriteEnded:
        return ConfigFinished;
    case StepEvent::Stopped:
        return Idle;
    case StepEvent::Initialized:
        break;
    }
    switch (step) {
    case Idle:
        return SendReset;
    case SendReset:
        return SendBootload;
    case SendBootload:
        return AwaitInitialized;
    case AwaitInitialized:
        return SendFirstPiece;
    case SendFirstPiece:
        return InitializedTwice;
    case InitializedTwice:
        return AwaitReply;
    case AwaitReply:
        return SendNextBlock;
    case SendNextBlock:
        return ResendBlock;
    case ResendBlock:
        return EndTransfer;
    case EndTransfer:
    case AfterEnd:
        return AfterEnd;
    case ConfigSendReset:
        return ConfigSendBootload;
    case ConfigSendBootload:
        return ConfigAwaitInitialized;
    case ConfigAwaitInitialized:
        return ConfigSendRecord;
    case ConfigSendRecord:
        return ConfigFinish;
    case ConfigFinish:
    case ConfigFinished:
        return ConfigFinished;
    }
    return step;
}

// The steps that send a frame the beacon has just asked for.
bool sendsRequestedFrame(BootloaderStep step) {
    using enum BootloaderStep;
    // The reset and bootload steps are left out because the timer must space them; sending them on
    // a reply would cut short the beacon's restart time.
    return step == SendFirstPiece || step == SendNextBlock || step == ResendBlock || step == ConfigSendRecord;
}

} // namespace

FirmwareSession::FirmwareSession(SerialPort &port, Timer &timer, Clock &clock)
    : m_port(port), m_timer(timer), m_clock(clock), m_capture(QByteArrayLiteral("\n")) {
    // The timer is switched off before its interval and handler are set, so no tick reaches a
    // half-built session.
    m_timer.setEnabled(false);
    m_timer.setInterval(kInitialInterval);
    m_timer.setTickHandler([this] { onTick(); });
    m_port.setSettings(SerialSettings{});
    m_port.setReceiveHandler([this](const QByteArray &bytes) { onReceived(bytes); });
    m_port.setDeviceLostHandler([this](const QString &reason) { onDeviceLost(reason); });
    m_capture.setMessageHandler([this](const QByteArray &line) { onReplyLine(line); });
    m_capture.setMessagesPerFeed(kMaxLinesPerDelivery);
}

// The port and timer are held by reference and their handlers capture this, so the handlers are
// removed before the session goes. The port is not closed here, and a running job gets no
// JobEnded.
FirmwareSession::~FirmwareSession() {
    m_timer.setEnabled(false);
    m_timer.setTickHandler(nullptr);
    m_port.setReceiveHandler(nullptr);
    m_port.setDeviceLostHandler(nullptr);
}

// A job whose result is already recorded still counts as running until finishJob() clears it.
std::optional<FirmwareJob> FirmwareSession::runningJob() const {
    if (!m_job)
        return std::nullopt;
    return m_job->kind;
}

bool FirmwareSession::isOpen() const {
    return m_port.isOpen();
}

QString FirmwareSession::portName() const {
    return m_port.portName();
}

// ---- port ----------------------------------------------------------------------------------------------------------

bool FirmwareSession::open(const QString &portName, QString *error) {
    if (m_port.isOpen())
        return true;
    m_port.setPortName(portName);
    // Collected locally because the notice needs the reason even when the caller passes no error
    // pointer.
    QString reason;
    if (!m_port.open(&reason)) {
        notify(Notice{Notice::Kind::CannotOpenPort, reason});
        if (error)
            *error = reason;
        return false;
    }
    return true;
}

void FirmwareSession::close() {
    stopTransfer();
}

void FirmwareSession::stopTransfer() {
    m_transfer = {};
    moveStep(StepEvent::Stopped);
    m_timer.setEnabled(false);
    // The port's close() sends what was handed over first, so the last frame still reaches the beacon whole.
    if (m_port.isOpen())
        m_port.close();
    if (m_job)
        finishJob({m_job->kind, m_job->endedAs.value_or(Result::Aborted), Refusal::None, m_job->endDetail});
}

bool FirmwareSession::transferRunning() const {
    return jobRuns(FirmwareJob::Update);
}

void FirmwareSession::onDeviceLost(const QString &reason) {
    // Must come before stopTransfer(), which would otherwise report the job as Aborted and lose
    // the reason.
    if (m_job)
        endJobAs(Result::DeviceLost, reason);
    stopTransfer();
    log(QStringLiteral("Connection to the beacon lost."));
    notify(Notice{Notice::Kind::ConnectionLost, reason});
}

void FirmwareSession::stop(SessionStop why) {
    // With no job running the port is left open, unlike close().
    if (!m_job)
        return;
    endJobAs(why == SessionStop::TimeLimit ? Result::TimeLimit : Result::Stopped);
    // Replies still on their way must not move the machine once the job has been ended.
    m_replyMode = ReplyMode::Ignore;
    if (m_job->kind == FirmwareJob::ReadDeviceInfo) {
        // Nothing of the bootloader runs: the port stays open for the next request.
        finishJob({m_job->kind, *m_job->endedAs, Refusal::None, m_job->endDetail});
        return;
    }
    stopTransfer();
}

// ---- firmware transfer ---------------------------------------------------------------------------------------------

void FirmwareSession::update(const UpdateImage &image) {
    if (!m_port.isOpen()) {
        refuseAsNotConnected(FirmwareJob::Update);
        return;
    }
    startJob(FirmwareJob::Update);
    m_transfer = {};
    m_transfer.image = image;
    UpdateImage &file = *m_transfer.image;
    const auto refuseFile = [this](Refusal refusal) {
        m_transfer = {};
        moveStep(StepEvent::Stopped);
        refuse(FirmwareJob::Update, refusal, QString());
        notify(Notice{Notice::Kind::BadUpdateFile, QString(), refusal});
    };
    if (!file.skipHeader()) {
        refuseFile(Refusal::NoEndOfHeader);
        return;
    }
    if (file.remaining() < UpdateImage::kFirstPieceSize) {
        refuseFile(Refusal::ShortPayload);
        return;
    }
    const QByteArray payload = file.payload();
    log(QStringLiteral("Firmware payload: %1 bytes, SHA-256 %2")
            .arg(payload.size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex())));
    m_progress = TransferProgress{0, 0, 0, payload.size(), 0};
    reportProgress();
    m_replyMode = ReplyMode::Update;
    startSequence(StepEvent::UpdateStarted);
    // The beacon restarts before it can answer.
    advanced(kResetDelay + kBootloadDelay);
}

void FirmwareSession::askBootloader() {
    if (!m_port.isOpen()) {
        refuseAsNotConnected(FirmwareJob::AskBootloader);
        return;
    }
    startJob(FirmwareJob::AskBootloader);
    m_transfer = {};
    m_replyMode = ReplyMode::Update;
    startSequence(StepEvent::UpdateStarted);
    // The beacon restarts before it can answer.
    advanced(kResetDelay + kBootloadDelay);
}

void FirmwareSession::onTick() {
    if (m_port.isOpen())
        runStep();
    // Computed after the step because the step may change the interval. A reset sent at 1000 ms
    // sets 800 ms, so the next tick is noted for 1800 ms.
    m_nextTickAt = m_clock.elapsedMs() + m_timer.interval();
}

void FirmwareSession::runStep() {
    using enum BootloaderStep;
    switch (m_step) {
    case SendReset:
    case ConfigSendReset:
        sendSentence(kResetCommand);
        m_timer.setInterval(kBootloadDelay);
        moveStep(StepEvent::ResetSent);
        break;
    case SendBootload:
    case ConfigSendBootload:
        sendSentence(u"PZEO,BOO,ZEbootload");
        m_timer.setInterval(kPollInterval);
        moveStep(StepEvent::BootloadSent);
        break;
    case SendFirstPiece:
        sendFirstPiece();
        break;
    case InitializedTwice:
    case AwaitReply:
        if (m_transfer.confirmDeadline && m_clock.elapsedMs() >= *m_transfer.confirmDeadline)
            endNotConfirmed();
        break;
    case SendNextBlock:
        if (m_transfer.image) {
            m_transfer.block = m_transfer.image->readBlock();
            m_transfer.firstPiece = false;
            m_transfer.repeatsInARow = 0;
            sendDataBlock();
        }
        break;
    case ResendBlock:
        sendDataBlock();
        break;
    case EndTransfer:
        stopTransfer();
        break;
    case ConfigSendRecord:
        writeConfigRecord();
        break;
    case ConfigFinish:
        finishConfigWrite();
        break;
    case Idle:
    case AwaitInitialized:
    case AfterEnd:
    case ConfigAwaitInitialized:
    case ConfigFinished:
        break;
    }
}

// With Pacing::OnTick the step is left for the next tick. Sending a frame also changes the step,
// so the following tick does not send the same frame again.
void FirmwareSession::actOnReply() {
    // The beacon has asked for its next frame: it goes out now rather than at the next tick.
    if (m_pacing == Pacing::OnReply && m_port.isOpen() && sendsRequestedFrame(m_step))
        runStep();
}

void FirmwareSession::sendFirstPiece() {
    if (!m_transfer.image)
        return;
    UpdateImage &image = *m_transfer.image;
    m_transfer.block = image.readFirstPiece();
    m_transfer.firstPiece = true;
    m_transfer.repeatsInARow = 0;
    moveStep(StepEvent::FrameSent);
    log(QStringLiteral("--> send IV and header"));
    m_port.write(frame(u"DataStart", m_transfer.block));
    m_progress.bytesSent = image.position() - image.payloadOffset();
    m_progress.lastFrameBytes = m_transfer.block.size();
    reportProgress();
}

void FirmwareSession::sendDataBlock() {
    if (!m_transfer.image)
        return;
    UpdateImage &image = *m_transfer.image;
    moveStep(StepEvent::FrameSent);
    log(QStringLiteral("--> send data block"));
    const QByteArray dataNext = frame(u"DataNext", m_transfer.block);
    m_port.write(dataNext);
    ++m_progress.blocksSent;
    m_progress.bytesSent = image.position() - image.payloadOffset();
    m_progress.lastFrameBytes = m_transfer.block.size();
    reportProgress();
    // A payload of the first piece alone is at its end after it; the beacon still asks for the (empty) block behind.
    if (image.atEnd() && !m_transfer.firstPiece) {
        log(QStringLiteral("Transmission finished"));
        awaitConfirmation(dataNext.size());
    }
}

// The step test keeps a second "Next" from counting twice before the next block is out. The first
// piece counts as accepted though not in blocksSent: with two blocks behind it and no repeats, two
// "Next" replies and the final "Restarting" leave both counts at 2.
void FirmwareSession::acceptBlock() {
    if (jobRuns(FirmwareJob::Update) && m_step == BootloaderStep::AwaitReply) {
        ++m_progress.blocksAccepted;
        reportProgress();
        advanced();
    }
}

void FirmwareSession::awaitConfirmation(qint64 frameLength) {
    // The port stays open: the beacon answers "Restarting" once it holds the whole image, which it can only do after
    // the frame has crossed the line.
    const qint64 wait = lineTimeMs(frameLength) + kConfirmWaitMs;
    // At 19200 baud and 10 bits per byte, a 960-byte frame takes 500 ms, so the deadline lies
    // 10500 ms ahead. The same span is published as allowance, so that a job runner's limit does
    // not end the job first.
    m_transfer.confirmDeadline = m_clock.elapsedMs() + wait;
    advanced(wait);
}

void FirmwareSession::endNotConfirmed() {
    log(QStringLiteral("The beacon did not confirm the update. Please check the firmware version."));
    settleTransfer(Result::NotConfirmed, Notice::Kind::NotConfirmed);
}

void FirmwareSession::cancelAsCorrupted(Result result) {
    log(QStringLiteral("Data corrupted - Cancel."));
    settleTransfer(result, Notice::Kind::DataCorrupted);
}

void FirmwareSession::settleTransfer(Result result, Notice::Kind notice) {
    // The outcome is final before anyone is told, and no limit runs on it: a box left open while the ticks go on
    // changes it no more. The job ends as settled when the port has closed, at the next tick.
    m_transfer.confirmDeadline.reset();
    moveStep(StepEvent::TransferSettled);
    if (jobRuns(FirmwareJob::Update)) {
        endJobAs(result);
        m_events.publish(firmware_event::Settled{*m_job->endedAs});
    }
    notify(Notice{notice});
}

qint64 FirmwareSession::lineTimeMs(qint64 bytes) const {
    const SerialSettings line = m_port.settings();
    const qint64 baud = line.baudRate;
    if (baud <= 0)
        return 0;
    // Adding baud - 1 rounds up: one byte of 10 bits at 19200 baud gives (10000 + 19199) / 19200 =
    // 1 ms rather than 0.
    return (bytes * line.bitsPerByte() * 1000 + baud - 1) / baud;
}

void FirmwareSession::sendSentence(QStringView body) {
    // Nothing is logged as sent that did not go out.
    if (!m_port.isOpen())
        return;
    // CR LF is appended after the checksum has been made, so it is not covered by it.
    const QString sentence = nmea::addChecksum(body.toString()) + QStringLiteral("\r\n");
    log(QStringLiteral("-->") + sentence);
    m_port.write(nmea::toWire(sentence));
}

// ---- received lines ------------------------------------------------------------------------------------------------

void FirmwareSession::onReceived(const QByteArray &bytes) {
    if (const qint64 dropped = m_capture.feed(bytes); dropped > 0)
        log(received_lines::droppedLine(dropped));
}

void FirmwareSession::onReplyLine(const QByteArray &bytes) {
    const QString line = nmea::fromWire(bytes);
    switch (m_replyMode) {
    case ReplyMode::Update:
        handleUpdateReply(line);
        break;
    case ReplyMode::ConfigWrite:
        handleConfigReply(line);
        break;
    case ReplyMode::AwaitDeviceInfo:
        if (QStringView(line).mid(6, 7) == u"BOO,DEV") {
            const bool taken = handleDeviceInfo(line);
            m_replyMode = ReplyMode::Ignore;
            // The job has ended before its information is shown in a box.
            finishJob({FirmwareJob::ReadDeviceInfo, taken ? Result::Confirmed : Result::Unreadable});
            if (taken)
                m_events.publish(firmware_event::DeviceInfoRead{m_device});
        }
        break;
    case ReplyMode::Ignore:
        break;
    }
}

void FirmwareSession::handleUpdateReply(const QString &line) {
    log(withoutLastCharacter(line));
    // A tick that is already due runs before the line is acted on, as it always has: a frame the beacon asked for on
    // the tick goes out before a later reply moves the machine on.
    if (m_timer.enabled() && m_clock.elapsedMs() >= m_nextTickAt)
        onTick();
    switch (classifyReply(line)) {
    case Reply::Initialized:
        if (jobRuns(FirmwareJob::AskBootloader) && m_step == BootloaderStep::AwaitInitialized) {
            // The bootloader listens; nothing is sent to it.
            log(QStringLiteral("Got init sequence."));
            m_timer.setEnabled(false);
            moveStep(StepEvent::Stopped);
            m_replyMode = ReplyMode::Ignore;
            finishJob({FirmwareJob::AskBootloader, Result::Confirmed});
            return;
        }
        takeInitialized();
        if (jobRuns(FirmwareJob::Update))
            advanced();
        break;
    case Reply::Error:
        if (!transferSettled())
            cancelAsCorrupted(Result::BeaconError);
        break;
    case Reply::Next:
        if (transferSettled())
            break;
        // Behind the last block there is nothing left to send: the beacon should have restarted.
        if (m_transfer.confirmDeadline) {
            endNotConfirmed();
        } else {
            acceptBlock();
            moveStep(StepEvent::NextAsked);
        }
        break;
    case Reply::Repeat:
        if (transferSettled())
            break;
        ++m_transfer.repeatsInARow;
        if (m_transfer.repeatsInARow < kMaxRepeatsInARow) {
            moveStep(StepEvent::RepeatAsked);
        } else if (m_transfer.repeatsInARow == kMaxRepeatsInARow) {
            log(QStringLiteral("The beacon asked %1 times in a row for the same frame again - Cancel.")
                    .arg(m_transfer.repeatsInARow));
            cancelAsCorrupted(Result::TooManyRepeats);
        }
        // Beyond that the transfer has been given up; more of the same changes nothing.
        break;
    case Reply::Restarting:
        // The beacon holds the whole image only once the last block has gone out; a restart before that leaves it in
        // its bootloader with part of the image.
        if (!jobRuns(FirmwareJob::Update) || m_job->endedAs)
            break;
        if (m_transfer.confirmDeadline) {
            settleTransfer(Result::Confirmed, Notice::Kind::UpdateFinished);
        } else if (m_transfer.image && m_step != BootloaderStep::SendReset && m_step != BootloaderStep::SendBootload) {
            log(QStringLiteral("The beacon restarted before it had the whole firmware."));
            settleTransfer(Result::RestartedEarly, Notice::Kind::RestartedEarly);
        }
        break;
    case Reply::Other:
        break;
    }
    actOnReply();
}

// ---- production record ---------------------------------------------------------------------------------------------

void FirmwareSession::readDeviceInfo() {
    if (!m_serviceMode) {
        refuse(FirmwareJob::ReadDeviceInfo, Refusal::NotInServiceMode, QStringLiteral("service mode is off"));
        return;
    }
    if (!m_port.isOpen()) {
        refuseAsNotConnected(FirmwareJob::ReadDeviceInfo);
        return;
    }
    m_replyMode = ReplyMode::AwaitDeviceInfo;
    startJob(FirmwareJob::ReadDeviceInfo);
    // No timer is armed for this request: without an answer, the job lasts until it is stopped,
    // the port closes or another kind of job replaces it.
    sendSentence(kResetCommand);
}

bool FirmwareSession::handleDeviceInfo(const QString &line) {
    log(withoutLastCharacter(line));
    QStringList fields;
    nmea::split(line, fields);
    if (fields.size() < 9)
        return false;
    m_device = DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)};
    return true;
}

void FirmwareSession::writeRecord(const ProductionEntries &entries) {
    if (!m_serviceMode) {
        refuse(FirmwareJob::WriteRecord, Refusal::NotInServiceMode, QStringLiteral("service mode is off"));
        return;
    }
    if (const std::optional<ProductionEntryProblem> problem = checkProductionEntries(entries)) {
        refuse(FirmwareJob::WriteRecord, Refusal::InvalidRecordField, problem->message);
        notify(Notice{Notice::Kind::InvalidRecordEntry, problem->message, Refusal::InvalidRecordField,
                      problem->kind == ProductionEntryProblem::Kind::NotAnInteger});
        return;
    }
    m_record = *buildProductionRecord(entries);
    m_events.publish(firmware_event::RecordBuilt{m_record});
    log(QStringLiteral("-> Conf-String = ") + QString::fromLatin1(productionRecordBytes(m_record).toHex().toUpper()));
    if (!m_port.isOpen()) {
        refuseAsNotConnected(FirmwareJob::WriteRecord);
        return;
    }
    startJob(FirmwareJob::WriteRecord);
    m_replyMode = ReplyMode::ConfigWrite;
    startSequence(StepEvent::RecordWriteStarted);
    advanced(kResetDelay + kBootloadDelay);
}

void FirmwareSession::writeConfigRecord() {
    m_port.write(frame(u"ConfigStart", productionRecordBytes(m_record)));
    log(QStringLiteral("ConfigStart\r\n"));
    moveStep(StepEvent::RecordSent);
}

void FirmwareSession::finishConfigWrite() {
    m_timer.setEnabled(false);
    moveStep(StepEvent::RecordWriteEnded);
    m_replyMode = ReplyMode::Ignore;
    finishJob({FirmwareJob::WriteRecord, Result::Confirmed});
    notify(Notice{Notice::Kind::RecordWritten});
}

// Lines other than "Initialized" are logged and change nothing, so an "Error" from the bootloader
// does not end a record write.
void FirmwareSession::handleConfigReply(const QString &line) {
    log(withoutLastCharacter(line));
    if (classifyReply(line) == Reply::Initialized) {
        takeInitialized();
        if (jobRuns(FirmwareJob::WriteRecord))
            advanced();
        actOnReply();
    }
}

// ---- helpers -------------------------------------------------------------------------------------------------------

void FirmwareSession::moveStep(StepEvent event) {
    m_step = stepAfter(m_step, event);
}

void FirmwareSession::startSequence(StepEvent start) {
    moveStep(start);
    m_timer.setInterval(kResetDelay);
    m_timer.setEnabled(true);
    m_nextTickAt = m_clock.elapsedMs() + kResetDelay;
    log(QStringLiteral("Sending Initstring."));
}

void FirmwareSession::takeInitialized() {
    log(QStringLiteral("Got init sequence."));
    moveStep(StepEvent::Initialized);
}

void FirmwareSession::refuseAsNotConnected(FirmwareJob job) {
    refuse(job, Refusal::PortNotOpen, QStringLiteral("the port is not open"));
    notify(Notice{Notice::Kind::NotConnected, QString(), Refusal::PortNotOpen});
}

// Publishes an outcome even though no job may have started, so each refused request is still
// answered by a JobEnded.
void FirmwareSession::refuse(FirmwareJob job, Refusal refusal, const QString &detail) {
    finishJob({job, Result::NotStarted, refusal, detail});
}

void FirmwareSession::log(const QString &line) {
    m_events.publish(firmware_event::TrafficLine{line});
}

void FirmwareSession::notify(Notice notice) {
    m_events.publish(notice);
}

void FirmwareSession::advanced(qint64 allowanceMs) {
    m_events.publish(firmware_event::Advanced{allowanceMs});
}

bool FirmwareSession::transferSettled() const {
    return m_step == BootloaderStep::EndTransfer && (!m_job || m_job->endedAs);
}

bool FirmwareSession::jobRuns(FirmwareJob kind) const {
    return m_job && m_job->kind == kind;
}

void FirmwareSession::reportProgress() {
    m_events.publish(firmware_event::Progressed{m_progress});
}

void FirmwareSession::startJob(FirmwareJob job) {
    // A request of the same kind takes the running job's place without a JobEnded for the earlier
    // one.
    if (m_job && m_job->kind != job)
        finishJob({m_job->kind, Result::Aborted});
    m_job = RunningJob{job, std::nullopt, QString()};
}

void FirmwareSession::endJobAs(Result result, const QString &detail) {
    // The first end that happened is the one reported.
    if (!m_job || m_job->endedAs)
        return;
    m_job->endedAs = result;
    m_job->endDetail = detail;
}

void FirmwareSession::finishJob(const FirmwareOutcome &outcome) {
    // Cleared before publishing, so a listener sees busy() as false and a job it starts is not
    // wiped afterwards. A refusal for another kind leaves the running job alone.
    if (jobRuns(outcome.job))
        m_job.reset();
    m_events.publish(firmware_event::JobEnded{outcome});
}
