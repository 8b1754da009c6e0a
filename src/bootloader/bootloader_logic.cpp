#include "bootloader/bootloader_logic.h"

#include "bootloader/bootloader_texts.h"
#include "bootloader/handler_error.h"
#include "codec/nmea_codec.h"
#include "platform/clock.h"
#include "platform/prompts.h"
#include "platform/serial_port.h"
#include "platform/window_timer.h"

using namespace BootLText;

namespace {

constexpr int kRowHwRevision = 0;
constexpr int kRowDate = 3;
constexpr int kRowCp = 4;
constexpr int kRowCrc = 5;
constexpr int kValueColumn = 1;

// Grid rows 1 to 3 and how many characters the record takes from each.
struct TextRow {
    int row;
    qsizetype length;
};
constexpr std::array<TextRow, 3> kTextRows = {{
    {1, ProductionRecord::kSerialLength},
    {2, ProductionRecord::kModelLength},
    {3, ProductionRecord::kDateLength},
}};

QString withoutLastCharacter(const QString &line) {
    return line.left(std::max<qsizetype>(0, line.size() - 1));
}

QByteArray frame(QStringView keyword, const QByteArray &payload) {
    return keyword.toLatin1() + payload;
}

} // namespace

BootLoaderLogic::BootLoaderLogic(SerialPort &port, WindowTimer &timer, Prompts &prompts, Clock &clock)
    : m_port(port), Timer_BootL(timer), m_prompts(prompts), m_clock(clock), VaCapture_BootL(QByteArrayLiteral("\n")) {
    Timer_BootL.setEnabled(false);
    Timer_BootL.setInterval(kInitialInterval);
    Timer_BootL.setTickHandler([this] { Timer_BootLTimer(); });
    m_port.setSettings(SerialSettings{});
    m_port.setReceiveHandler([this](const QByteArray &bytes) { VaCapture_BootL.feed(bytes); });
    m_port.setDeviceLostHandler([this](const QString &) { onDeviceLost(); });
    VaCapture_BootL.setMessageHandler([this](const QByteArray &line) { VaCapture_BootLMessage(line); });
    for (int row = 0; row < BootLView::kConfigRows; ++row)
        m_view.StringGrid_Config[row][0] = kConfigLabels[row].toString();
}

BootLoaderLogic::~BootLoaderLogic() {
    Timer_BootL.setTickHandler(nullptr);
    m_port.setReceiveHandler(nullptr);
    m_port.setDeviceLostHandler(nullptr);
}

void BootLoaderLogic::setConfigValue(int row, const QString &text) {
    if (row >= 0 && row < BootLView::kConfigRows)
        m_view.StringGrid_Config[row][kValueColumn] = text;
}

// ---- showing and closing -------------------------------------------------------------------------------------------

void BootLoaderLogic::FormShow() {
    m_view.closeRequested = false;
    m_view.Panel_SW_old = FSWver;
    m_view.configTabVisible = FAdmin;
    VaCapture_BootL.setTerminator(QByteArrayLiteral("\n"));
    m_port.setPortName(FCOM_Nr);
    changed();
    if (!m_port.open()) {
        m_prompts.captionedBox(kCouldNotOpenPort.toString(), kCaptionError.toString(), Prompts::Icon::Error);
        m_view.closeRequested = true;
        changed();
        if (FDK_Update)
            finishJob(BootLJob::Update, BootLOutcome::NotStarted);
        return;
    }
    m_view.Panel_SW_old = FSWver;
    auto &grid = m_view.StringGrid_Config;
    for (int row = 0; row < BootLView::kConfigRows; ++row)
        grid[row][kValueColumn].clear();
    grid[kRowDate][kValueColumn] = productionDateText(m_clock.today());
    grid[kRowCp][kValueColumn] = QStringLiteral("0");
    changed();
    if (FDK_Update)
        BitBtn_SendClick();
}

void BootLoaderLogic::FormClose() {
    status_reset();
}

void BootLoaderLogic::status_reset() {
    m_run.BootLFile.reset();
    m_run.BootLStep = 0;
    m_confirmDeadline.reset();
    setProgressPosition(0);
    Timer_BootL.setEnabled(false);
    // The port's close() sends what was handed over first, so the last frame still reaches the beacon whole.
    if (m_port.isOpen())
        m_port.close();
    changed();
    if (m_job)
        finishJob(*m_job, m_endedAs.value_or(BootLOutcome::Aborted));
}

void BootLoaderLogic::onDeviceLost() {
    if (m_job)
        m_endedAs = BootLOutcome::DeviceLost;
    status_reset();
    log(kConnectionLost.toString());
    m_prompts.captionedBox(kConnectionLost.toString(), kCaptionError.toString(), Prompts::Icon::Error);
}

// ---- update file ---------------------------------------------------------------------------------------------------

void BootLoaderLogic::BitBtnOpenCryptClick(const std::optional<QString> &path) {
    if (!path)
        return;
    m_view.Edit_Crypt = *path;
    m_view.Panel_SW_old = FSWver;
    changed();
    BitBtn_InfoClick();
}

void BootLoaderLogic::BitBtn_InfoClick() {
    const std::optional<UpdateFile::HeaderScan> scan = UpdateFile::scanHeader(m_view.Edit_Crypt);
    if (!scan) {
        m_prompts.captionedBox(kOpenUpdateFile.toString(), kCaptionWarning.toString(), Prompts::Icon::Warning);
        return;
    }
    m_view.Memo_Update = scan->text;
    if (scan->version)
        m_view.Panel_SW_new = *scan->version;
    changed();
}

// ---- firmware transfer ---------------------------------------------------------------------------------------------

void BootLoaderLogic::BitBtn_SendClick() {
    if (!m_port.isOpen()) {
        log(kConnectFirstLog.toString());
        m_prompts.warningDialog(kConnectFirstDialog.toString());
        finishJob(BootLJob::Update, BootLOutcome::NotStarted);
        return;
    }
    if (m_view.Edit_Crypt.isEmpty()) {
        log(kChooseFileFirst.toString());
        m_prompts.warningDialog(kChooseFileFirst.toString());
        finishJob(BootLJob::Update, BootLOutcome::NotStarted);
        return;
    }
    if (!startTransfer())
        return;
    m_run.BootLStep = 1;
    FBootL.Status = BL_DO_BOOTLOAD;
    Timer_BootL.setInterval(kResetDelay);
    Timer_BootL.setEnabled(true);
    log(kSendingInitstring.toString());
}

bool BootLoaderLogic::startTransfer() {
    startJob(BootLJob::Update);
    m_run.BootLFile.reset();
    m_confirmDeadline.reset();
    const QString path = m_view.Edit_Crypt;
    m_run.BootLFile = UpdateFile::openExclusive(path);
    if (!m_run.BootLFile) {
        m_run.BootLStep = 0;
        log(kFailedToOpen.toString() + path);
        m_prompts.warningDialog(kOpenUpdateFile.toString());
        finishJob(BootLJob::Update, BootLOutcome::NotStarted);
        return false;
    }
    m_view.progressMaximum = int(m_run.BootLFile->size() / UpdateFile::kProgressUnit);
    setProgressPosition(0);
    if (!m_run.BootLFile->skipHeader()) {
        refuse(BootLJob::Update, kNoEndOfHeader);
        return false;
    }
    if (m_run.BootLFile->remaining() < UpdateFile::kFirstPieceSize) {
        refuse(BootLJob::Update, kShortPayload);
        return false;
    }
    m_progress = BootLProgress{0, 0, m_run.BootLFile->remaining()};
    if (m_progressChanged)
        m_progressChanged(m_progress);
    return true;
}

void BootLoaderLogic::Timer_BootLTimer() {
    if (!m_port.isOpen())
        return;
    int &step = m_run.BootLStep;
    switch (step) {
    case 1:
    case 50:
        SendSentence(kCmdReset);
        Timer_BootL.setInterval(kBootloadDelay);
        ++step;
        break;
    case 2:
    case 51:
        SendSentence(kCmdBootload);
        Timer_BootL.setInterval(kPollInterval);
        ++step;
        break;
    case 4:
        sendFirstPiece();
        break;
    case 5:
    case 6:
        if (m_confirmDeadline && m_clock.elapsedMs() >= *m_confirmDeadline)
            endNotConfirmed();
        break;
    case 7:
        if (m_run.BootLFile) {
            m_run.BootLBlock = m_run.BootLFile->readBlock();
            sendDataBlock();
        }
        break;
    case 8:
        sendDataBlock();
        break;
    case 9:
        status_reset();
        break;
    case 53:
        writeConfigRecord();
        break;
    case 54:
        finishConfigWrite();
        break;
    default:
        break;
    }
}

void BootLoaderLogic::sendFirstPiece() {
    if (!m_run.BootLFile)
        return;
    m_run.BootLBlock = m_run.BootLFile->readFirstPiece();
    m_run.BootLStep = 6;
    log(kSendIvAndHeader.toString());
    m_port.write(frame(kKeyDataStart, m_run.BootLBlock));
    m_progress.bytesSent = m_run.BootLFile->position() - m_run.BootLFile->payloadOffset();
    if (m_progressChanged)
        m_progressChanged(m_progress);
}

void BootLoaderLogic::sendDataBlock() {
    if (!m_run.BootLFile)
        return;
    setProgressPosition(m_view.progressPosition + int(m_run.BootLBlock.size() / UpdateFile::kProgressUnit));
    m_run.BootLStep = 6;
    log(kSendDataBlock.toString());
    const QByteArray dataNext = frame(kKeyDataNext, m_run.BootLBlock);
    m_port.write(dataNext);
    ++m_progress.blocksSent;
    m_progress.bytesSent = m_run.BootLFile->position() - m_run.BootLFile->payloadOffset();
    if (m_progressChanged)
        m_progressChanged(m_progress);
    if (m_run.BootLFile->atEnd()) {
        log(kTransmissionFinished.toString());
        awaitConfirmation(dataNext.size());
    }
}

void BootLoaderLogic::awaitConfirmation(qint64 frameLength) {
    // The port stays open: the beacon answers "Restarting" once it holds the whole image, which it can only do after
    // the frame has crossed the line.
    m_confirmDeadline = m_clock.elapsedMs() + lineTimeMs(frameLength) + kConfirmWaitMs;
}

void BootLoaderLogic::endNotConfirmed() {
    m_confirmDeadline.reset();
    if (m_job == BootLJob::Update)
        m_endedAs = BootLOutcome::NotConfirmed;
    log(kNotConfirmed.toString());
    m_prompts.captionedBox(kNotConfirmed.toString(), kCaptionWarning.toString(), Prompts::Icon::Warning);
    m_run.BootLStep = 9;
}

qint64 BootLoaderLogic::lineTimeMs(qint64 bytes) const {
    const qint64 baud = m_port.settings().baudRate;
    if (baud <= 0)
        return 0;
    return (bytes * kBitsPerByte * 1000 + baud - 1) / baud;
}

void BootLoaderLogic::SendSentence(QStringView body) {
    const QString sentence = nmea::addChecksum(body.toString()) + QStringLiteral("\r\n");
    log(kSentPrefix.toString() + sentence);
    m_port.write(nmea::toWire(sentence));
}

// ---- received lines ------------------------------------------------------------------------------------------------

void BootLoaderLogic::VaCapture_BootLMessage(const QByteArray &bytes) {
    const QString line = nmea::fromWire(bytes);
    switch (FBootL.Status) {
    case BL_DO_BOOTLOAD:
        HandleUpdateReply(line);
        break;
    case BL_DO_CONFIG:
        HandleConfigReply(line);
        break;
    case BL_REQ_SYSTEM:
        if (QStringView(line).mid(6, 7) == kDeviceInfoTag) {
            const bool taken = HandleDeviceInfo(line);
            FBootL.Status = BL_NONE;
            finishJob(BootLJob::DeviceInfo, taken ? BootLOutcome::Confirmed : BootLOutcome::Unreadable);
        }
        break;
    case BL_NONE:
        break;
    }
}

void BootLoaderLogic::HandleUpdateReply(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    int &step = m_run.BootLStep;
    if (line.startsWith(kReplyInitialized)) {
        log(kGotInitSequence.toString());
        ++step;
    }
    if (line.startsWith(kReplyError)) {
        m_confirmDeadline.reset();
        if (m_job == BootLJob::Update)
            m_endedAs = BootLOutcome::BeaconError;
        log(kDataCorruptedLog.toString());
        m_prompts.captionedBox(kDataCorruptedBox.toString(), kCaptionError.toString(), Prompts::Icon::Error);
        step = 9;
    }
    if (line.startsWith(kReplyNext)) {
        // Behind the last block there is nothing left to send: the beacon should have restarted.
        if (m_confirmDeadline)
            endNotConfirmed();
        else
            step = 7;
    }
    if (line.startsWith(kReplyRepeat))
        step = 8;
    if (line.startsWith(kReplyRestarting) && step < 10) {
        m_confirmDeadline.reset();
        if (m_job == BootLJob::Update)
            m_endedAs = BootLOutcome::Confirmed;
        m_prompts.captionedBox(kUpdateFinished.toString(), kCaptionInformation.toString(), Prompts::Icon::Information);
        step = 9;
    }
}

// ---- production record ---------------------------------------------------------------------------------------------

void BootLoaderLogic::Button_NowClick() {
    m_view.StringGrid_Config[kRowDate][kValueColumn] = productionDateText(m_clock.today());
    changed();
}

void BootLoaderLogic::BitBtn_ReadConfClick() {
    FBootL.Status = BL_REQ_SYSTEM;
    if (m_port.isOpen())
        startJob(BootLJob::DeviceInfo);
    SendSentence(kCmdReset);
    if (!m_port.isOpen())
        finishJob(BootLJob::DeviceInfo, BootLOutcome::NotStarted);
}

bool BootLoaderLogic::HandleDeviceInfo(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    QStringList fields;
    nmea::split(line, fields);
    if (fields.size() < 9)
        return false;
    FDevice = DeviceInfo{fields.at(3), fields.at(4), fields.at(5), fields.at(6), fields.at(7), fields.at(8)};
    const QStringList shown{FDevice.PartNo, FDevice.HWrev, FDevice.BLver, FDevice.SWver, FDevice.Datum, FDevice.SNR};
    m_prompts.captionedBox(shown.join(QStringLiteral("\r\n")), kCaptionDeviceInfo.toString(), Prompts::Icon::None);
    const std::array<QString, 4> rows = productionFieldsFromDevice(FDevice);
    for (int row = 0; row < int(rows.size()); ++row)
        m_view.StringGrid_Config[row][kValueColumn] = rows[row];
    changed();
    return true;
}

void BootLoaderLogic::BitBtn_SendConfigClick() {
    const auto &grid = m_view.StringGrid_Config;
    const QString hwText = grid[kRowHwRevision][kValueColumn];
    const std::optional<std::int32_t> hwRevision = nmea::textToInt32(hwText);
    if (!hwRevision)
        throw HandlerError(QStringLiteral("'%1' is not a valid integer value").arg(hwText));
    // The record has no rule for missing characters, so a short row is refused rather than padded.
    for (const TextRow &textRow : kTextRows) {
        if (grid[textRow.row][kValueColumn].size() < textRow.length) {
            const QString text =
                QStringLiteral("%1 needs %2 characters.")
                    .arg(grid[textRow.row][0].isEmpty() ? kConfigLabels[textRow.row].toString() : grid[textRow.row][0])
                    .arg(textRow.length);
            log(text);
            m_prompts.warningDialog(text);
            finishJob(BootLJob::ConfigWrite, BootLOutcome::NotStarted);
            return;
        }
    }
    m_run.BootLConfig =
        buildProductionRecord(*hwRevision, grid[1][kValueColumn], grid[2][kValueColumn], grid[3][kValueColumn]);
    m_view.StringGrid_Config[kRowCrc][kValueColumn] = productionCrcText(m_run.BootLConfig.CRC32);
    log(kConfStringPrefix.toString() + QString::fromLatin1(productionRecordBytes(m_run.BootLConfig).toHex().toUpper()));
    if (!m_port.isOpen()) {
        log(kConnectFirstLog.toString());
        m_prompts.warningDialog(kConnectFirstDialog.toString());
        finishJob(BootLJob::ConfigWrite, BootLOutcome::NotStarted);
        return;
    }
    startJob(BootLJob::ConfigWrite);
    FBootL.Status = BL_DO_CONFIG;
    m_run.BootLStep = 50;
    Timer_BootL.setInterval(kResetDelay);
    Timer_BootL.setEnabled(true);
    log(kSendingInitstring.toString());
}

void BootLoaderLogic::writeConfigRecord() {
    m_port.write(frame(kKeyConfigStart, productionRecordBytes(m_run.BootLConfig)));
    log(kConfigStartLog.toString());
    m_run.BootLStep = 54;
}

void BootLoaderLogic::finishConfigWrite() {
    Timer_BootL.setEnabled(false);
    m_prompts.captionedBox(kConfigFinished.toString(), kCaptionInformation.toString(), Prompts::Icon::Information);
    FBootL.Status = BL_NONE;
    finishJob(BootLJob::ConfigWrite, BootLOutcome::Confirmed);
}

void BootLoaderLogic::HandleConfigReply(const QString &line) {
    log(withoutLastCharacter(line));
    m_prompts.processPendingEventsOnce();
    if (line.startsWith(kReplyInitialized)) {
        log(kGotInitSequence.toString());
        ++m_run.BootLStep;
    }
}

// ---- helpers -------------------------------------------------------------------------------------------------------

void BootLoaderLogic::refuse(BootLJob job, QStringView text) {
    m_run.BootLFile.reset();
    m_run.BootLStep = 0;
    log(text.toString());
    m_prompts.warningDialog(text.toString());
    finishJob(job, BootLOutcome::NotStarted);
}

void BootLoaderLogic::log(const QString &line) {
    m_view.Memo_Log.append(line);
    changed();
}

void BootLoaderLogic::changed() {
    if (m_viewChanged)
        m_viewChanged();
}

void BootLoaderLogic::setProgressPosition(int position) {
    // A progress bar keeps its position within its range.
    m_view.progressPosition = std::clamp(position, 0, std::max(0, m_view.progressMaximum));
    changed();
}

void BootLoaderLogic::startJob(BootLJob job) {
    if (m_job && *m_job != job)
        finishJob(*m_job, BootLOutcome::Aborted);
    m_job = job;
    m_endedAs.reset();
}

void BootLoaderLogic::finishJob(BootLJob job, BootLOutcome outcome) {
    if (m_job == job) {
        m_job.reset();
        m_endedAs.reset();
    }
    if (m_outcome)
        m_outcome(job, outcome);
}
