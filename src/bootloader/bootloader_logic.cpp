/*
 * Talks to the beacon's bootloader over a serial port to send a firmware update, write the
 * production record or read the device information. The first two are step sequences: timer ticks
 * run the current step in runStep(), and received lines, cut by m_capture and routed by
 * m_replyMode, move m_step on. Depending on m_pacing, a requested frame goes out with the reply
 * itself or at the next tick. The window reads its state from m_view after changed(), and each
 * job's outcome leaves through finishJob(). onShown() opens the port that all of this needs, and
 * stopTransfer() closes it.
 */
#include "bootloader/bootloader_logic.h"

#include "bootloader/bootloader_texts.h"
#include "codec/nmea_codec.h"
#include "platform/clock.h"
#include "platform/prompts.h"
#include "platform/serial_port.h"
#include "platform/traffic_log.h"
#include "platform/window_timer.h"

#include <QCryptographicHash>

using namespace bootloader_text;

namespace {

// Row numbers of the Config grid; they must keep the order of kConfigLabels, which fills column 0
// by the same index.
constexpr int kRowHwRevision = 0;
constexpr int kRowSerial = 1;
constexpr int kRowModel = 2;
constexpr int kRowDate = 3;
constexpr int kRowCp = 4;
constexpr int kRowCrc = 5;
constexpr int kValueColumn = 1;

// Labels of the Config grid's column 0, rows 0 to 5.
constexpr std::array<QStringView, BootloaderView::kConfigRows> kConfigLabels = {
    u"Hardware-Revision", u"Serial-Number", u"Model-Number", u"Date of production", u"CP (not available)", u"CRC-32",
};

// Sent to the beacon both to start an update or a record write and to have it send its device information.
constexpr QStringView kResetCommand = u"PZEO,SET,RESET";
constexpr QStringView kOpenUpdateFile = u"Please open update file!";

// The bootloader's replies, told apart by their beginning.
enum class Reply { Initialized, Error, Next, Repeat, Restarting, Other };

struct ReplyBeginning {
    QStringView text;
    Reply reply;
};

// Entries with a checksum match only with that checksum: "$PZEO,BOO,Next*64" counts as Other.
// Error and Repeat match whatever follows the word. No entry is the beginning of another, so their
// order does not matter.
constexpr std::array<ReplyBeginning, 5> kReplyBeginnings{{
    {u"$PZEO,BOO,Initialized*0E", Reply::Initialized},
    {u"$PZEO,BOO,Error", Reply::Error},
    {u"$PZEO,BOO,Next*65", Reply::Next},
    {u"$PZEO,BOO,Repeat", Reply::Repeat},
    {u"$PZEO,BOO,Restarting*75", Reply::Restarting},
}};

// The window's boxes carry the caption that goes with their icon.
QString captionFor(Prompts::Icon icon) {
    switch (icon) {
    case Prompts::Icon::Error:
        return QStringLiteral("ERROR");
    case Prompts::Icon::Warning:
        return QStringLiteral("Warning");
    case Prompts::Icon::Information:
        return QStringLiteral("Information");
    case Prompts::Icon::None:
        break;
    }
    return {};
}

Reply classifyReply(QStringView line) {
    for (const ReplyBeginning &beginning : kReplyBeginnings) {
        if (line.startsWith(beginning.text))
            return beginning.reply;
    }
    return Reply::Other;
}

// An empty line stays empty: 0 - 1 is raised to 0 before the cut.
QString withoutLastCharacter(const QString &line) {
    return line.left(std::max<qsizetype>(0, line.size() - 1));
}

// Nothing separates keyword and payload, and no length or checksum is added: "DataNext" with a
// full block of 1552 bytes makes a frame of 1560.
QByteArray frame(QStringView keyword, const QByteArray &payload) {
    return keyword.toLatin1() + payload;
}

// The beacon's "Initialized" moves the machine one step on from wherever it stands: from waiting to sending the
// first piece (or the record), and at any other step on to the next one, as the beacon has always been answered.
BootloaderStep stepAfterInitialized(BootloaderStep step) {
    using enum BootloaderStep;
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
        // An Initialized that arrives while a frame is unanswered leads to the next block, but
        // unlike Next it does not count a block as accepted.
        return SendNextBlock;
    case SendNextBlock:
        return ResendBlock;
    case ResendBlock:
        return EndTransfer;
    case EndTransfer:
    case AfterEnd:
        // The end steps lead to themselves, so a late Initialized cannot start the sequence over.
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

// "Restarting" counts while the machine is within a firmware update, not after its end nor during a record write.
bool restartingCounts(BootloaderStep step) {
    using enum BootloaderStep;
    switch (step) {
    case Idle:
    case SendReset:
    case SendBootload:
    case AwaitInitialized:
    case SendFirstPiece:
    case InitializedTwice:
    case AwaitReply:
    case SendNextBlock:
    case ResendBlock:
    case EndTransfer:
        return true;
    default:
        return false;
    }
}

// The steps that send a frame the beacon has just asked for.
bool sendsRequestedFrame(BootloaderStep step) {
    using enum BootloaderStep;
    // The reset and bootload steps are left out because they must keep their timer delays, and the
    // closing steps because they answer no request.
    return step == SendFirstPiece || step == SendNextBlock || step == ResendBlock || step == ConfigSendRecord;
}

} // namespace

// Received bytes go from the port into m_capture, which hands each complete line to onReplyLine().
// The timer stays off until startSequence() turns it on.
BootloaderLogic::BootloaderLogic(SerialPort &port, WindowTimer &timer, Prompts &prompts, Clock &clock)
    : m_port(port), m_timer(timer), m_prompts(prompts), m_clock(clock), m_capture(QByteArrayLiteral("\n")) {
    m_timer.setEnabled(false);
    m_timer.setInterval(kInitialInterval);
    m_timer.setTickHandler([this] { onTick(); });
    m_port.setSettings(SerialSettings{});
    m_port.setReceiveHandler([this](const QByteArray &bytes) { m_capture.feed(bytes); });
    m_port.setDeviceLostHandler([this](const QString &reason) { onDeviceLost(reason); });
    m_capture.setMessageHandler([this](const QByteArray &line) { onReplyLine(line); });
    for (int row = 0; row < BootloaderView::kConfigRows; ++row)
        m_view.configGrid[row][0] = kConfigLabels[row].toString();
}

// Port and timer are only referenced here and may live on, so their handlers, which capture this
// object, are removed. The handler in m_capture goes with its owner.
BootloaderLogic::~BootloaderLogic() {
    m_timer.setTickHandler(nullptr);
    m_port.setReceiveHandler(nullptr);
    m_port.setDeviceLostHandler(nullptr);
}

// Only stores the hand-off. onShown() takes port name, version and dkUpdate from it, so it must be
// applied before the window is shown; serviceMode is also checked at each device-information read
// and record write.
void BootloaderLogic::apply(const FirmwareHandOff &handOff) {
    m_handOff = handOff;
}

// Rows outside 0 to 5 are ignored. The label column cannot be reached from here, and changed() is
// not called.
void BootloaderLogic::setConfigValue(int row, const QString &text) {
    if (row >= 0 && row < BootloaderView::kConfigRows)
        m_view.configGrid[row][kValueColumn] = text;
}

// ---- showing and closing -------------------------------------------------------------------------------------------

void BootloaderLogic::onShown() {
    // The flag may still be set from an earlier showing whose port did not open.
    m_view.closeRequested = false;
    m_view.currentVersion = m_handOff.firmwareVersion;
    m_view.configTabVisible = m_handOff.serviceMode;
    m_capture.setTerminator(QByteArrayLiteral("\n"));
    m_port.setPortName(m_handOff.portName);
    changed();
    QString error;
    if (!m_port.open(&error)) {
        showBox(QStringLiteral("Could not open COM-Port for bootloader."), Prompts::Icon::Error);
        m_view.closeRequested = true;
        changed();
        // Only an update that was to start by itself has a job to report as not started; otherwise
        // the box is all there is.
        if (m_handOff.dkUpdate)
            finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted, Refusal::PortCannotOpen, error});
        return;
    }
    m_view.currentVersion = m_handOff.firmwareVersion;
    auto &grid = m_view.configGrid;
    // Values typed or read during an earlier showing are dropped; the labels in column 0 stay.
    for (int row = 0; row < BootloaderView::kConfigRows; ++row)
        grid[row][kValueColumn].clear();
    grid[kRowDate][kValueColumn] = productionDateText(m_clock.today());
    grid[kRowCp][kValueColumn] = QStringLiteral("0");
    changed();
    // The update file must have been chosen by now, or startUpdate() refuses with NoUpdateFile.
    if (m_handOff.dkUpdate)
        startUpdate();
}

void BootloaderLogic::onClosed() {
    stopTransfer();
}

// Common end of a transfer, whether it finished, was cancelled or the window closed. With no job
// running it only resets the state and closes the port. The report comes last, so its receiver
// finds the machine idle and the port closed.
void BootloaderLogic::stopTransfer() {
    m_transfer = {};
    m_step = BootloaderStep::Idle;
    setProgressPosition(0);
    m_timer.setEnabled(false);
    // The port's close() sends what was handed over first, so the last frame still reaches the beacon whole.
    if (m_port.isOpen())
        m_port.close();
    changed();
    // An outcome noted earlier by endJobAs() is reported here, for example Confirmed after
    // "Restarting". A job stopped before any outcome was noted counts as Aborted.
    if (m_job)
        finishJob({m_job->kind, m_job->endedAs.value_or(BootloaderOutcome::Aborted), Refusal::None, m_job->endDetail});
}

// True from the loading of the file until the job is reported, so the wait for the beacon's
// confirmation is included.
bool BootloaderLogic::transferRunning() const {
    return jobRuns(BootloaderJob::Update);
}

void BootloaderLogic::onDeviceLost(const QString &reason) {
    // Must come before stopTransfer(), which reports the job and would otherwise call it Aborted.
    if (m_job)
        endJobAs(BootloaderOutcome::DeviceLost, reason);
    stopTransfer();
    log(kConnectionLost.toString());
    showBox(kConnectionLost.toString(), Prompts::Icon::Error);
}

// ---- update file ---------------------------------------------------------------------------------------------------

bool BootloaderLogic::chooseUpdateFile(const std::optional<QString> &path) {
    // Without a path the file, header and versions shown so far stay as they are.
    if (!path)
        return false;
    // The path is kept even if the header cannot be read; the return value tells whether it could.
    m_view.updateFilePath = *path;
    m_view.currentVersion = m_handOff.firmwareVersion;
    changed();
    return showUpdateHeader();
}

bool BootloaderLogic::showUpdateHeader() {
    UpdateFile::OpenError error;
    const QString path = m_view.updateFilePath;
    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(path, &error);
    // This also happens while a transfer holds the same file, since a file opened exclusively
    // cannot be scanned.
    if (!scan) {
        log(kFileRefused.toString().arg(path, error.reason));
        showBox(kOpenUpdateFile.toString(), Prompts::Icon::Warning);
        return false;
    }
    m_view.updateHeader = scan->text;
    if (scan->version)
        m_view.newVersion = *scan->version;
    changed();
    return true;
}

// ---- firmware transfer ---------------------------------------------------------------------------------------------

void BootloaderLogic::startUpdate() {
    // The checks go from port to path to file contents, and each refusal sends its own NotStarted
    // report, so the caller need not add one.
    if (!m_port.isOpen()) {
        refuseAsNotConnected(BootloaderJob::Update);
        return;
    }
    if (m_view.updateFilePath.isEmpty()) {
        const QString chooseFileFirst = QStringLiteral("Please choose \"Update file\" first.");
        log(chooseFileFirst);
        m_prompts.warningDialog(chooseFileFirst);
        finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted, Refusal::NoUpdateFile,
                   QStringLiteral("no update file was chosen")});
        return;
    }
    if (!loadTransferFile())
        return;
    // Set before the sequence starts, so that the first answers already reach handleUpdateReply().
    m_replyMode = ReplyMode::Update;
    startSequence(BootloaderStep::SendReset);
}

// Opens the file, places it behind the header and checks that enough payload is left. On false the
// job has already been reported and the step is Idle.
bool BootloaderLogic::loadTransferFile() {
    startJob(BootloaderJob::Update);
    // openExclusive() runs before its result replaces the old file, so a file still held from an
    // earlier transfer has to be let go first.
    m_transfer = {};
    const QString path = m_view.updateFilePath;
    UpdateFile::OpenError error;
    m_transfer.file = UpdateFile::openExclusive(path, &error);
    if (!m_transfer.file) {
        m_step = BootloaderStep::Idle;
        log(QStringLiteral("Failed to open ") + path);
        log(kFileRefused.toString().arg(path, error.reason));
        m_prompts.warningDialog(kOpenUpdateFile.toString());
        finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted,
                   error.badFile ? Refusal::BadUpdateFile : Refusal::NoUpdateFile, error.reason});
        return false;
    }
    // The range covers the whole file, header included, in whole progress units. It must be set
    // before the position, which is clamped to it.
    m_view.progressMaximum = int(m_transfer.file->size() / UpdateFile::kProgressUnit);
    setProgressPosition(0);
    if (!m_transfer.file->skipHeader()) {
        refuseWithWarning(BootloaderJob::Update, Refusal::BadUpdateFile, kNoEndOfHeader);
        return false;
    }
    // The first piece is 32 bytes: a payload of 31 is refused here, while one of exactly 32
    // passes.
    if (m_transfer.file->remaining() < UpdateFile::kFirstPieceSize) {
        refuseWithWarning(BootloaderJob::Update, Refusal::BadUpdateFile, kShortPayload);
        return false;
    }
    const QByteArray payload = m_transfer.file->payload();
    log(QStringLiteral("Firmware payload: %1 bytes, SHA-256 %2")
            .arg(payload.size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex())));
    // The counters start at 0; the last value is the payload size, without the header, against
    // which bytesSent is measured.
    m_progress = TransferProgress{0, 0, 0, payload.size()};
    reportProgress();
    return true;
}

void BootloaderLogic::onTick() {
    if (!m_port.isOpen())
        return;
    runStep();
}

// Carries out the current step. Sending steps set the step that follows; waiting steps do nothing
// on a tick and are moved on by replies, except that a passed confirmation deadline ends the
// transfer.
void BootloaderLogic::runStep() {
    using enum BootloaderStep;
    switch (m_step) {
    case SendReset:
    case ConfigSendReset:
        sendSentence(kResetCommand);
        // The new interval is the pause before the bootload sentence, which the next step sends.
        m_timer.setInterval(kBootloadDelay);
        // Update and record write send the same two sentences but keep separate steps, so that
        // Initialized later leads to the first piece in one and to the record in the other.
        m_step = m_step == SendReset ? SendBootload : ConfigSendBootload;
        break;
    case SendBootload:
    case ConfigSendBootload:
        sendSentence(u"PZEO,BOO,ZEbootload");
        m_timer.setInterval(kPollInterval);
        m_step = m_step == SendBootload ? AwaitInitialized : ConfigAwaitInitialized;
        break;
    case SendFirstPiece:
        sendFirstPiece();
        break;
    case InitializedTwice:
    case AwaitReply:
        // The deadline exists only once the last block is out; before that this step sets no time
        // limit.
        if (m_transfer.confirmDeadline && m_clock.elapsedMs() >= *m_transfer.confirmDeadline)
            endNotConfirmed();
        break;
    case SendNextBlock:
        if (m_transfer.file) {
            // The block is kept in m_transfer so that ResendBlock can send the same bytes without
            // moving the file position. A new block also starts a new count of repeats.
            m_transfer.block = m_transfer.file->readBlock();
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

// Called after a reply has set m_step. With any other pacing the frame waits for the next tick.
// The port is checked because handling the reply may have closed it.
void BootloaderLogic::actOnReply() {
    // The beacon has asked for its next frame: it goes out now rather than at the next tick.
    if (m_pacing == Pacing::OnReply && m_port.isOpen() && sendsRequestedFrame(m_step))
        runStep();
}

void BootloaderLogic::sendFirstPiece() {
    if (!m_transfer.file)
        return;
    m_transfer.block = m_transfer.file->readFirstPiece();
    m_transfer.repeatsInARow = 0;
    m_step = BootloaderStep::AwaitReply;
    log(QStringLiteral("--> send IV and header"));
    m_port.write(frame(u"DataStart", m_transfer.block));
    // Measured from the end of the header, so it is 32 after the first piece.
    m_progress.bytesSent = m_transfer.file->position() - m_transfer.file->payloadOffset();
    reportProgress();
}

// Sends the block held in m_transfer, be it just read or asked for again, then waits for the
// reply.
void BootloaderLogic::sendDataBlock() {
    if (!m_transfer.file)
        return;
    setProgressPosition(m_view.progressPosition + int(m_transfer.block.size() / UpdateFile::kProgressUnit));
    m_step = BootloaderStep::AwaitReply;
    log(QStringLiteral("--> send data block"));
    const QByteArray dataNext = frame(u"DataNext", m_transfer.block);
    m_port.write(dataNext);
    // A repeat counts as another block sent, while bytesSent stays put because the file position
    // has not moved. With one full block behind the first piece, bytesSent is 32 + 1552 = 1584.
    ++m_progress.blocksSent;
    m_progress.bytesSent = m_transfer.file->position() - m_transfer.file->payloadOffset();
    reportProgress();
    // Also true when the last block is repeated, so each repeat of it starts the confirmation wait
    // afresh.
    if (m_transfer.file->atEnd()) {
        log(QStringLiteral("Transmission finished"));
        awaitConfirmation(dataNext.size());
    }
}

// Counts only while a frame awaits its answer: a second Next that arrives before the next block
// goes out finds another step and adds nothing. It must therefore run before the step is changed.
void BootloaderLogic::acceptBlock() {
    if (jobRuns(BootloaderJob::Update) && m_step == BootloaderStep::AwaitReply) {
        ++m_progress.blocksAccepted;
        reportProgress();
    }
}

void BootloaderLogic::awaitConfirmation(qint64 frameLength) {
    // The port stays open: the beacon answers "Restarting" once it holds the whole image, which it can only do after
    // the frame has crossed the line.
    m_transfer.confirmDeadline = m_clock.elapsedMs() + lineTimeMs(frameLength) + kConfirmWaitMs;
}

// Reached when the deadline passes, or when the beacon asks for more after the last block. The
// deadline is cleared first, so that no tick can end the transfer a second time. The outcome is
// only noted here; the EndTransfer step closes the port and reports it.
void BootloaderLogic::endNotConfirmed() {
    m_transfer.confirmDeadline.reset();
    if (jobRuns(BootloaderJob::Update))
        endJobAs(BootloaderOutcome::NotConfirmed);
    const QString notConfirmed =
        QStringLiteral("The beacon did not confirm the update. Please check the firmware version.");
    log(notConfirmed);
    showBox(notConfirmed, Prompts::Icon::Warning);
    m_step = BootloaderStep::EndTransfer;
}

// The log line and box are the same for each cause; the outcome passed in tells a beacon error
// from too many repeats in the report.
void BootloaderLogic::cancelAsCorrupted(BootloaderOutcome outcome) {
    m_transfer.confirmDeadline.reset();
    if (jobRuns(BootloaderJob::Update))
        endJobAs(outcome);
    log(QStringLiteral("Data corrupted - Cancel."));
    showBox(QStringLiteral("Data currupted - Cancel"), Prompts::Icon::Error);
    m_step = BootloaderStep::EndTransfer;
}

// Time the bytes need on the line, rounded up so that the wait is never too short. At 115200 baud
// and 10 bits per byte, 1560 bytes take 135.4 ms, which gives 136. A baud rate of 0 or less gives
// 0 instead of a division by zero.
qint64 BootloaderLogic::lineTimeMs(qint64 bytes) const {
    const SerialSettings line = m_port.settings();
    const qint64 baud = line.baudRate;
    if (baud <= 0)
        return 0;
    return (bytes * line.bitsPerByte() * 1000 + baud - 1) / baud;
}

// The line ending is added after the checksum and is not covered by it.
void BootloaderLogic::sendSentence(QStringView body) {
    const QString sentence = nmea::addChecksum(body.toString()) + QStringLiteral("\r\n");
    log(QStringLiteral("-->") + sentence);
    m_port.write(nmea::toWire(sentence));
}

// ---- received lines ------------------------------------------------------------------------------------------------

void BootloaderLogic::onReplyLine(const QByteArray &bytes) {
    const QString line = nmea::fromWire(bytes);
    switch (m_replyMode) {
    case ReplyMode::Update:
        handleUpdateReply(line);
        break;
    case ReplyMode::ConfigWrite:
        handleConfigReply(line);
        break;
    case ReplyMode::AwaitDeviceInfo:
        // "$PZEO," takes up the first 6 characters, so the 7 behind it name the message. Other
        // lines are passed over and the wait goes on.
        if (QStringView(line).mid(6, 7) == u"BOO,DEV") {
            const bool taken = handleDeviceInfo(line);
            // One device-information line ends the wait, even if it cannot be read; later lines
            // are ignored until another job sets the mode.
            m_replyMode = ReplyMode::Ignore;
            finishJob(
                {BootloaderJob::DeviceInfo, taken ? BootloaderOutcome::Confirmed : BootloaderOutcome::Unreadable});
        }
        break;
    case ReplyMode::Ignore:
        break;
    }
}

void BootloaderLogic::handleUpdateReply(const QString &line) {
    log(withoutLastCharacter(line));
    // Handlers run in here may stop the transfer or close the port, so m_step is looked at only
    // afterwards.
    m_prompts.processPendingEventsOnce();
    switch (classifyReply(line)) {
    case Reply::Initialized:
        takeInitialized();
        break;
    case Reply::Error:
        cancelAsCorrupted(BootloaderOutcome::BeaconError);
        break;
    case Reply::Next:
        // Behind the last block there is nothing left to send: the beacon should have restarted.
        if (m_transfer.confirmDeadline) {
            endNotConfirmed();
        } else {
            // The block is counted while the step is still AwaitReply; with the next line first,
            // acceptBlock() would count nothing.
            acceptBlock();
            m_step = BootloaderStep::SendNextBlock;
        }
        break;
    case Reply::Repeat:
        // Counts requests for the same frame, as each newly read one sets it back to 0. With a
        // limit of 3, the first two requests would resend and the third would cancel.
        ++m_transfer.repeatsInARow;
        if (m_transfer.repeatsInARow < kMaxRepeatsInARow) {
            m_step = BootloaderStep::ResendBlock;
        } else if (m_transfer.repeatsInARow == kMaxRepeatsInARow) {
            log(QStringLiteral("The beacon asked %1 times in a row for the same frame again - Cancel.")
                    .arg(m_transfer.repeatsInARow));
            cancelAsCorrupted(BootloaderOutcome::TooManyRepeats);
        }
        // Beyond that the transfer has been given up; more of the same changes nothing.
        break;
    case Reply::Restarting:
        // A Restarting outside an update must not show a success box or set a record write to
        // EndTransfer.
        if (!restartingCounts(m_step))
            break;
        m_transfer.confirmDeadline.reset();
        // The outcome is noted now, but the report goes out only when the EndTransfer step has
        // closed the port.
        if (jobRuns(BootloaderJob::Update))
            endJobAs(BootloaderOutcome::Confirmed);
        showBox(QStringLiteral("Update successfully finished."), Prompts::Icon::Information);
        m_step = BootloaderStep::EndTransfer;
        break;
    case Reply::Other:
        break;
    }
    actOnReply();
}

// ---- production record ---------------------------------------------------------------------------------------------

void BootloaderLogic::fillToday() {
    m_view.configGrid[kRowDate][kValueColumn] = productionDateText(m_clock.today());
    changed();
}

void BootloaderLogic::readDeviceInfo() {
    if (!m_handOff.serviceMode) {
        refuse(BootloaderJob::DeviceInfo, Refusal::NotInServiceMode, QStringLiteral("service mode is off"));
        return;
    }
    // No step sequence is needed: the reset alone makes the beacon send its information, and this
    // mode lets onReplyLine() pick that line out.
    m_replyMode = ReplyMode::AwaitDeviceInfo;
    if (m_port.isOpen())
        startJob(BootloaderJob::DeviceInfo);
    sendSentence(kResetCommand);
    if (!m_port.isOpen())
        refuse(BootloaderJob::DeviceInfo, Refusal::PortCannotOpen, QStringLiteral("the port is not open"));
}

bool BootloaderLogic::handleDeviceInfo(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    QStringList fields;
    nmea::split(line, fields);
    // Fields 3 to 8 are used, so nine are needed; a line with eight is reported as Unreadable and
    // leaves grid and m_device alone.
    if (fields.size() < 9)
        return false;
    m_device = DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)};
    const QStringList shown{m_device.partNo, m_device.hwRev, m_device.blVer,
                            m_device.swVer,  m_device.date,  m_device.serial};
    m_prompts.captionedBox(shown.join(QStringLiteral("\r\n")), QStringLiteral("Device-Information"),
                           Prompts::Icon::None);
    const std::array<QString, 4> rows = productionFieldsFromDevice(m_device);
    // Fills rows 0 to 3 only; the CP and CRC rows keep their values.
    for (int row = 0; row < int(rows.size()); ++row)
        m_view.configGrid[row][kValueColumn] = rows[row];
    changed();
    return true;
}

// Checks service mode, then the entries, then the port. A refused entry leaves m_record and the
// displayed CRC as they were.
void BootloaderLogic::writeProductionRecord() {
    if (!m_handOff.serviceMode) {
        refuse(BootloaderJob::ConfigWrite, Refusal::NotInServiceMode, QStringLiteral("service mode is off"));
        return;
    }
    const auto &grid = m_view.configGrid;
    const ProductionEntries entries{grid[kRowHwRevision][kValueColumn], grid[kRowSerial][kValueColumn],
                                    grid[kRowModel][kValueColumn], grid[kRowDate][kValueColumn]};
    if (const std::optional<ProductionEntryProblem> problem = checkProductionEntries(entries)) {
        // A revision that is no number is reported as the window system reports a failed conversion; every other
        // entry the record cannot hold as typed is named in a warning and the log.
        if (problem->kind == ProductionEntryProblem::Kind::NotAnInteger) {
            m_prompts.unhandledError(problem->message);
            refuse(BootloaderJob::ConfigWrite, Refusal::InvalidRecordField, problem->message);
        } else {
            refuseWithWarning(BootloaderJob::ConfigWrite, Refusal::InvalidRecordField, problem->message);
        }
        return;
    }
    // The check above found no problem, which is what allows taking the result without testing it.
    // Record, CRC and log line come before the port check, so they appear even when nothing can be
    // sent.
    m_record = *buildProductionRecord(entries);
    m_view.configGrid[kRowCrc][kValueColumn] = productionCrcText(m_record.crc);
    log(QStringLiteral("-> Conf-String = ") + QString::fromLatin1(productionRecordBytes(m_record).toHex().toUpper()));
    if (!m_port.isOpen()) {
        refuseAsNotConnected(BootloaderJob::ConfigWrite);
        return;
    }
    startJob(BootloaderJob::ConfigWrite);
    m_replyMode = ReplyMode::ConfigWrite;
    startSequence(BootloaderStep::ConfigSendReset);
}

void BootloaderLogic::writeConfigRecord() {
    m_port.write(frame(u"ConfigStart", productionRecordBytes(m_record)));
    log(QStringLiteral("ConfigStart\r\n"));
    // The record needs no reply to move on: the next tick runs ConfigFinish.
    m_step = BootloaderStep::ConfigFinish;
}

void BootloaderLogic::finishConfigWrite() {
    // Unlike stopTransfer(), this leaves the port open, so the timer has to be stopped here or it
    // would keep ticking with nothing to do.
    m_timer.setEnabled(false);
    m_step = BootloaderStep::ConfigFinished;
    showBox(QStringLiteral("Config successfully finished."), Prompts::Icon::Information);
    m_replyMode = ReplyMode::Ignore;
    finishJob({BootloaderJob::ConfigWrite, BootloaderOutcome::Confirmed});
}

void BootloaderLogic::handleConfigReply(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    // Only Initialized moves a record write on; other lines are just logged.
    if (classifyReply(line) == Reply::Initialized) {
        takeInitialized();
        actOnReply();
    }
}

// ---- helpers -------------------------------------------------------------------------------------------------------

void BootloaderLogic::startSequence(BootloaderStep resetStep) {
    m_step = resetStep;
    // Nothing is sent yet: the reset sentence goes out at the first tick, once this delay has
    // passed.
    m_timer.setInterval(kResetDelay);
    m_timer.setEnabled(true);
    log(QStringLiteral("Sending Initstring."));
}

void BootloaderLogic::takeInitialized() {
    log(QStringLiteral("Got init sequence."));
    m_step = stepAfterInitialized(m_step);
}

void BootloaderLogic::showBox(const QString &text, Prompts::Icon icon) {
    m_prompts.captionedBox(text, captionFor(icon), icon);
}

void BootloaderLogic::refuseAsNotConnected(BootloaderJob job) {
    log(QStringLiteral("Please press \"Connect\" to COM-Port first."));
    m_prompts.warningDialog(QStringLiteral("Close this window and then \"Connect\" to COM-Port first."));
    refuse(job, Refusal::PortCannotOpen, QStringLiteral("the port is not open"));
}

// Also reports jobs that never started, since finishJob() needs no running job to send a report.
void BootloaderLogic::refuse(BootloaderJob job, Refusal refusal, const QString &detail) {
    finishJob({job, BootloaderOutcome::NotStarted, refusal, detail});
}

void BootloaderLogic::refuseWithWarning(BootloaderJob job, Refusal refusal, QStringView text, const QString &detail) {
    // Lets go of a file already opened, before the warning appears. Refusing a record write leaves
    // the transfer state alone.
    if (job == BootloaderJob::Update) {
        m_transfer = {};
        m_step = BootloaderStep::Idle;
    }
    log(text.toString());
    m_prompts.warningDialog(text.toString());
    // Without a detail of its own, the report carries the text shown to the user.
    refuse(job, refusal, detail.isEmpty() ? text.toString() : detail);
}

// Stores the line in the view, hands it to the log callback if one is set, and then calls
// changed(). View changes made just before a log call therefore need no changed() of their own.
void BootloaderLogic::log(const QString &line) {
    appendToTrafficLog(m_view.log, line);
    ++m_view.logTotal;
    if (m_logAdded)
        m_logAdded(line);
    changed();
}

bool BootloaderLogic::jobRuns(BootloaderJob kind) const {
    return m_job && m_job->kind == kind;
}

void BootloaderLogic::changed() {
    if (m_viewChanged)
        m_viewChanged();
}

// With a maximum of 100, position 103 becomes 100. The upper bound is kept at 0 or more because
// std::clamp needs it not to be below the lower one.
void BootloaderLogic::setProgressPosition(int position) {
    // A progress bar keeps its position within its range.
    m_view.progressPosition = std::clamp(position, 0, std::max(0, m_view.progressMaximum));
    changed();
}

void BootloaderLogic::reportProgress() {
    if (m_progressChanged)
        m_progressChanged(m_progress);
}

// A running job of another kind is first reported as Aborted, as when a record write begins during
// a device-information read. One of the same kind is replaced without a report.
void BootloaderLogic::startJob(BootloaderJob job) {
    if (m_job && m_job->kind != job)
        finishJob({m_job->kind, BootloaderOutcome::Aborted});
    m_job = RunningJob{job, std::nullopt, QString()};
}

// Notes how the job ended without reporting it; stopTransfer() does that later. A second call
// replaces the noted outcome.
void BootloaderLogic::endJobAs(BootloaderOutcome outcome, const QString &detail) {
    if (!m_job)
        return;
    m_job->endedAs = outcome;
    m_job->endDetail = detail;
}

void BootloaderLogic::finishJob(const BootloaderReport &report) {
    // The job is cleared before the callback runs, so a receiver that starts a new job does not
    // have it wiped afterwards. A running job of another kind stays.
    if (jobRuns(report.job))
        m_job.reset();
    if (m_report)
        m_report(report);
}
