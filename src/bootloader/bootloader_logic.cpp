#include "bootloader/bootloader_logic.h"

#include "bootloader/bootloader_texts.h"
#include "codec/nmea_codec.h"
#include "platform/clock.h"
#include "platform/prompts.h"
#include "platform/serial_port.h"
#include "platform/window_timer.h"

#include <QCryptographicHash>

using namespace bootloader_text;

namespace {

constexpr int kRowHwRevision = 0;
constexpr int kRowSerial = 1;
constexpr int kRowModel = 2;
constexpr int kRowDate = 3;
constexpr int kRowCp = 4;
constexpr int kRowCrc = 5;
constexpr int kValueColumn = 1;

QString withoutLastCharacter(const QString &line) {
    return line.left(std::max<qsizetype>(0, line.size() - 1));
}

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
    return step == SendFirstPiece || step == SendNextBlock || step == ResendBlock || step == ConfigSendRecord;
}

} // namespace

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

BootloaderLogic::~BootloaderLogic() {
    m_timer.setTickHandler(nullptr);
    m_port.setReceiveHandler(nullptr);
    m_port.setDeviceLostHandler(nullptr);
}

void BootloaderLogic::apply(const FirmwareHandOff &handOff) {
    m_handOff = handOff;
}

void BootloaderLogic::setConfigValue(int row, const QString &text) {
    if (row >= 0 && row < BootloaderView::kConfigRows)
        m_view.configGrid[row][kValueColumn] = text;
}

// ---- showing and closing -------------------------------------------------------------------------------------------

void BootloaderLogic::onShown() {
    m_view.closeRequested = false;
    m_view.currentVersion = m_handOff.firmwareVersion;
    m_view.configTabVisible = m_handOff.serviceMode;
    m_capture.setTerminator(QByteArrayLiteral("\n"));
    m_port.setPortName(m_handOff.portName);
    changed();
    QString error;
    if (!m_port.open(&error)) {
        m_prompts.captionedBox(kCouldNotOpenPort.toString(), kCaptionError.toString(), Prompts::Icon::Error);
        m_view.closeRequested = true;
        changed();
        if (m_handOff.dkUpdate)
            finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted, Refusal::PortCannotOpen, error});
        return;
    }
    m_view.currentVersion = m_handOff.firmwareVersion;
    auto &grid = m_view.configGrid;
    for (int row = 0; row < BootloaderView::kConfigRows; ++row)
        grid[row][kValueColumn].clear();
    grid[kRowDate][kValueColumn] = productionDateText(m_clock.today());
    grid[kRowCp][kValueColumn] = QStringLiteral("0");
    changed();
    if (m_handOff.dkUpdate)
        startUpdate();
}

void BootloaderLogic::onClosed() {
    stopTransfer();
}

void BootloaderLogic::stopTransfer() {
    m_file.reset();
    m_step = BootloaderStep::Idle;
    m_confirmDeadline.reset();
    m_repeatsInARow = 0;
    setProgressPosition(0);
    m_timer.setEnabled(false);
    // The port's close() sends what was handed over first, so the last frame still reaches the beacon whole.
    if (m_port.isOpen())
        m_port.close();
    changed();
    if (m_job)
        finishJob({*m_job, m_endedAs.value_or(BootloaderOutcome::Aborted), Refusal::None, m_endDetail});
}

bool BootloaderLogic::transferRunning() const {
    return m_job == BootloaderJob::Update;
}

void BootloaderLogic::onDeviceLost(const QString &reason) {
    if (m_job)
        endJobAs(BootloaderOutcome::DeviceLost, reason);
    stopTransfer();
    log(kConnectionLost.toString());
    m_prompts.captionedBox(kConnectionLost.toString(), kCaptionError.toString(), Prompts::Icon::Error);
}

// ---- update file ---------------------------------------------------------------------------------------------------

bool BootloaderLogic::chooseUpdateFile(const std::optional<QString> &path) {
    if (!path)
        return false;
    m_view.updateFilePath = *path;
    m_view.currentVersion = m_handOff.firmwareVersion;
    changed();
    return showUpdateHeader();
}

bool BootloaderLogic::showUpdateHeader() {
    UpdateFile::OpenError error;
    const QString path = m_view.updateFilePath;
    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(path, &error);
    if (!scan) {
        log(kFileRefused.toString().arg(path, error.reason));
        m_prompts.captionedBox(kOpenUpdateFile.toString(), kCaptionWarning.toString(), Prompts::Icon::Warning);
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
    if (!m_port.isOpen()) {
        log(kConnectFirstLog.toString());
        m_prompts.warningDialog(kConnectFirstDialog.toString());
        finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted, Refusal::PortCannotOpen,
                   QStringLiteral("the port is not open")});
        return;
    }
    if (m_view.updateFilePath.isEmpty()) {
        log(kChooseFileFirst.toString());
        m_prompts.warningDialog(kChooseFileFirst.toString());
        finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted, Refusal::NoUpdateFile,
                   QStringLiteral("no update file was chosen")});
        return;
    }
    if (!loadTransferFile())
        return;
    m_step = BootloaderStep::SendReset;
    m_replyMode = ReplyMode::Update;
    m_timer.setInterval(kResetDelay);
    m_timer.setEnabled(true);
    log(kSendingInitstring.toString());
}

bool BootloaderLogic::loadTransferFile() {
    startJob(BootloaderJob::Update);
    m_file.reset();
    m_confirmDeadline.reset();
    m_repeatsInARow = 0;
    const QString path = m_view.updateFilePath;
    UpdateFile::OpenError error;
    m_file = UpdateFile::openExclusive(path, &error);
    if (!m_file) {
        m_step = BootloaderStep::Idle;
        log(kFailedToOpen.toString() + path);
        log(kFileRefused.toString().arg(path, error.reason));
        m_prompts.warningDialog(kOpenUpdateFile.toString());
        finishJob({BootloaderJob::Update, BootloaderOutcome::NotStarted,
                   error.badFile ? Refusal::BadUpdateFile : Refusal::NoUpdateFile, error.reason});
        return false;
    }
    m_view.progressMaximum = int(m_file->size() / UpdateFile::kProgressUnit);
    setProgressPosition(0);
    if (!m_file->skipHeader()) {
        refuseWithWarning(BootloaderJob::Update, Refusal::BadUpdateFile, kNoEndOfHeader);
        return false;
    }
    if (m_file->remaining() < UpdateFile::kFirstPieceSize) {
        refuseWithWarning(BootloaderJob::Update, Refusal::BadUpdateFile, kShortPayload);
        return false;
    }
    const QByteArray payload = m_file->payload();
    log(kPayloadLoaded.toString()
            .arg(payload.size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex())));
    m_progress = TransferProgress{0, 0, 0, payload.size()};
    reportProgress();
    return true;
}

void BootloaderLogic::onTick() {
    if (!m_port.isOpen())
        return;
    runStep();
}

void BootloaderLogic::runStep() {
    using enum BootloaderStep;
    switch (m_step) {
    case SendReset:
    case ConfigSendReset:
        sendSentence(kCmdReset);
        m_timer.setInterval(kBootloadDelay);
        m_step = m_step == SendReset ? SendBootload : ConfigSendBootload;
        break;
    case SendBootload:
    case ConfigSendBootload:
        sendSentence(kCmdBootload);
        m_timer.setInterval(kPollInterval);
        m_step = m_step == SendBootload ? AwaitInitialized : ConfigAwaitInitialized;
        break;
    case SendFirstPiece:
        sendFirstPiece();
        break;
    case InitializedTwice:
    case AwaitReply:
        if (m_confirmDeadline && m_clock.elapsedMs() >= *m_confirmDeadline)
            endNotConfirmed();
        break;
    case SendNextBlock:
        if (m_file) {
            m_block = m_file->readBlock();
            m_repeatsInARow = 0;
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

void BootloaderLogic::actOnReply() {
    // The beacon has asked for its next frame: it goes out now rather than at the next tick.
    if (m_pacing == Pacing::OnReply && m_port.isOpen() && sendsRequestedFrame(m_step))
        runStep();
}

void BootloaderLogic::sendFirstPiece() {
    if (!m_file)
        return;
    m_block = m_file->readFirstPiece();
    m_repeatsInARow = 0;
    m_step = BootloaderStep::AwaitReply;
    log(kSendIvAndHeader.toString());
    m_port.write(frame(kKeyDataStart, m_block));
    m_progress.bytesSent = m_file->position() - m_file->payloadOffset();
    reportProgress();
}

void BootloaderLogic::sendDataBlock() {
    if (!m_file)
        return;
    setProgressPosition(m_view.progressPosition + int(m_block.size() / UpdateFile::kProgressUnit));
    m_step = BootloaderStep::AwaitReply;
    log(kSendDataBlock.toString());
    const QByteArray dataNext = frame(kKeyDataNext, m_block);
    m_port.write(dataNext);
    ++m_progress.blocksSent;
    m_progress.bytesSent = m_file->position() - m_file->payloadOffset();
    reportProgress();
    if (m_file->atEnd()) {
        log(kTransmissionFinished.toString());
        awaitConfirmation(dataNext.size());
    }
}

void BootloaderLogic::acceptBlock() {
    if (m_job == BootloaderJob::Update && m_step == BootloaderStep::AwaitReply) {
        ++m_progress.blocksAccepted;
        reportProgress();
    }
}

void BootloaderLogic::awaitConfirmation(qint64 frameLength) {
    // The port stays open: the beacon answers "Restarting" once it holds the whole image, which it can only do after
    // the frame has crossed the line.
    m_confirmDeadline = m_clock.elapsedMs() + lineTimeMs(frameLength) + kConfirmWaitMs;
}

void BootloaderLogic::endNotConfirmed() {
    m_confirmDeadline.reset();
    if (m_job == BootloaderJob::Update)
        endJobAs(BootloaderOutcome::NotConfirmed);
    log(kNotConfirmed.toString());
    m_prompts.captionedBox(kNotConfirmed.toString(), kCaptionWarning.toString(), Prompts::Icon::Warning);
    m_step = BootloaderStep::EndTransfer;
}

void BootloaderLogic::cancelAsCorrupted(BootloaderOutcome outcome) {
    m_confirmDeadline.reset();
    if (m_job == BootloaderJob::Update)
        endJobAs(outcome);
    log(kDataCorruptedLog.toString());
    m_prompts.captionedBox(kDataCorruptedBox.toString(), kCaptionError.toString(), Prompts::Icon::Error);
    m_step = BootloaderStep::EndTransfer;
}

qint64 BootloaderLogic::lineTimeMs(qint64 bytes) const {
    const qint64 baud = m_port.settings().baudRate;
    if (baud <= 0)
        return 0;
    return (bytes * kBitsPerByte * 1000 + baud - 1) / baud;
}

void BootloaderLogic::sendSentence(QStringView body) {
    const QString sentence = nmea::addChecksum(body.toString()) + QStringLiteral("\r\n");
    log(kSentPrefix.toString() + sentence);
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
        if (QStringView(line).mid(6, 7) == kDeviceInfoTag) {
            const bool taken = handleDeviceInfo(line);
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
    m_prompts.processPendingEventsOnce();
    if (line.startsWith(kReplyInitialized)) {
        log(kGotInitSequence.toString());
        m_step = stepAfterInitialized(m_step);
    }
    if (line.startsWith(kReplyError))
        cancelAsCorrupted(BootloaderOutcome::BeaconError);
    if (line.startsWith(kReplyNext)) {
        // Behind the last block there is nothing left to send: the beacon should have restarted.
        if (m_confirmDeadline) {
            endNotConfirmed();
        } else {
            acceptBlock();
            m_step = BootloaderStep::SendNextBlock;
        }
    }
    if (line.startsWith(kReplyRepeat)) {
        ++m_repeatsInARow;
        if (m_repeatsInARow < kMaxRepeatsInARow) {
            m_step = BootloaderStep::ResendBlock;
        } else if (m_repeatsInARow == kMaxRepeatsInARow) {
            log(kTooManyRepeats.toString().arg(m_repeatsInARow));
            cancelAsCorrupted(BootloaderOutcome::TooManyRepeats);
        }
        // Beyond that the transfer has been given up; more of the same changes nothing.
    }
    if (line.startsWith(kReplyRestarting) && restartingCounts(m_step)) {
        m_confirmDeadline.reset();
        if (m_job == BootloaderJob::Update)
            endJobAs(BootloaderOutcome::Confirmed);
        m_prompts.captionedBox(kUpdateFinished.toString(), kCaptionInformation.toString(), Prompts::Icon::Information);
        m_step = BootloaderStep::EndTransfer;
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
    m_replyMode = ReplyMode::AwaitDeviceInfo;
    if (m_port.isOpen())
        startJob(BootloaderJob::DeviceInfo);
    sendSentence(kCmdReset);
    if (!m_port.isOpen())
        refuse(BootloaderJob::DeviceInfo, Refusal::PortCannotOpen, QStringLiteral("the port is not open"));
}

bool BootloaderLogic::handleDeviceInfo(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    QStringList fields;
    nmea::split(line, fields);
    if (fields.size() < 9)
        return false;
    m_device = DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)};
    const QStringList shown{m_device.partNo, m_device.hwRev, m_device.blVer,
                            m_device.swVer,  m_device.date,  m_device.serial};
    m_prompts.captionedBox(shown.join(QStringLiteral("\r\n")), kCaptionDeviceInfo.toString(), Prompts::Icon::None);
    const std::array<QString, 4> rows = productionFieldsFromDevice(m_device);
    for (int row = 0; row < int(rows.size()); ++row)
        m_view.configGrid[row][kValueColumn] = rows[row];
    changed();
    return true;
}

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
    m_record = *buildProductionRecord(entries);
    m_view.configGrid[kRowCrc][kValueColumn] = productionCrcText(m_record.crc);
    log(kConfStringPrefix.toString() + QString::fromLatin1(productionRecordBytes(m_record).toHex().toUpper()));
    if (!m_port.isOpen()) {
        log(kConnectFirstLog.toString());
        m_prompts.warningDialog(kConnectFirstDialog.toString());
        refuse(BootloaderJob::ConfigWrite, Refusal::PortCannotOpen, QStringLiteral("the port is not open"));
        return;
    }
    startJob(BootloaderJob::ConfigWrite);
    m_replyMode = ReplyMode::ConfigWrite;
    m_step = BootloaderStep::ConfigSendReset;
    m_timer.setInterval(kResetDelay);
    m_timer.setEnabled(true);
    log(kSendingInitstring.toString());
}

void BootloaderLogic::writeConfigRecord() {
    m_port.write(frame(kKeyConfigStart, productionRecordBytes(m_record)));
    log(kConfigStartLog.toString());
    m_step = BootloaderStep::ConfigFinish;
}

void BootloaderLogic::finishConfigWrite() {
    m_timer.setEnabled(false);
    m_step = BootloaderStep::ConfigFinished;
    m_prompts.captionedBox(kConfigFinished.toString(), kCaptionInformation.toString(), Prompts::Icon::Information);
    m_replyMode = ReplyMode::Ignore;
    finishJob({BootloaderJob::ConfigWrite, BootloaderOutcome::Confirmed});
}

void BootloaderLogic::handleConfigReply(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    if (line.startsWith(kReplyInitialized)) {
        log(kGotInitSequence.toString());
        m_step = stepAfterInitialized(m_step);
        actOnReply();
    }
}

// ---- helpers -------------------------------------------------------------------------------------------------------

void BootloaderLogic::refuse(BootloaderJob job, Refusal refusal, const QString &detail) {
    finishJob({job, BootloaderOutcome::NotStarted, refusal, detail});
}

void BootloaderLogic::refuseWithWarning(BootloaderJob job, Refusal refusal, QStringView text, const QString &detail) {
    if (job == BootloaderJob::Update) {
        m_file.reset();
        m_step = BootloaderStep::Idle;
    }
    log(text.toString());
    m_prompts.warningDialog(text.toString());
    refuse(job, refusal, detail.isEmpty() ? text.toString() : detail);
}

void BootloaderLogic::log(const QString &line) {
    m_view.log.append(line);
    ++m_view.logTotal;
    if (m_view.log.size() > BootloaderView::kMaxLogLines)
        m_view.log.remove(0, m_view.log.size() - BootloaderView::kMaxLogLines);
    if (m_logAdded)
        m_logAdded(line);
    changed();
}

void BootloaderLogic::changed() {
    if (m_viewChanged)
        m_viewChanged();
}

void BootloaderLogic::setProgressPosition(int position) {
    // A progress bar keeps its position within its range.
    m_view.progressPosition = std::clamp(position, 0, std::max(0, m_view.progressMaximum));
    changed();
}

void BootloaderLogic::reportProgress() {
    if (m_progressChanged)
        m_progressChanged(m_progress);
}

void BootloaderLogic::startJob(BootloaderJob job) {
    if (m_job && *m_job != job)
        finishJob({*m_job, BootloaderOutcome::Aborted});
    m_job = job;
    m_endedAs.reset();
    m_endDetail.clear();
}

void BootloaderLogic::endJobAs(BootloaderOutcome outcome, const QString &detail) {
    m_endedAs = outcome;
    m_endDetail = detail;
}

void BootloaderLogic::finishJob(const BootloaderReport &report) {
    if (m_job == report.job) {
        m_job.reset();
        m_endedAs.reset();
        m_endDetail.clear();
    }
    if (m_report)
        m_report(report);
}
