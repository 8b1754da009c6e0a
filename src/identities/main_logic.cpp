#include "identities/main_logic.h"

#include "platform/guarded_call.h"
#include "platform/prompts.h"
#include "platform/serial_port.h"
#include "platform/window_timer.h"

namespace {

const QString kNoInformation = QStringLiteral("No information! Please check COM-Port.");
const QString kProgrammingSuccessful = QStringLiteral("Programming successful.");
const QString kProgrammingFailed = QStringLiteral("FAIL: Programming failed!");
const QString kMmsiProgrammingFailed = QStringLiteral("MMSI-Programming failed!");
const QString kCannotOpen = QStringLiteral("Cannot open COM-Port!");

constexpr int kSlotCount = 8;

bool isShipItem(ScanItem item) {
    return item >= REQ_SHIPID_0 && item <= REQ_SHIPID_7;
}

int slotOf(ScanItem item) {
    return item - REQ_SHIPID_0;
}

QString getBody(ScanItem item) {
    if (item == REQ_MMSI || item == REQ_DK_READ || item == REQ_DK_SETMMSI)
        return QStringLiteral("PZEO,GET,MMSI");
    if (isShipItem(item))
        return QStringLiteral("PZEO,GET,NSHID,") + QString::number(slotOf(item));
    return {};
}

} // namespace

QString MmsiEntryCheck::message() const {
    switch (result) {
    case Result::NotANumber:
        return QStringLiteral("MMSI is not a number !");
    case Result::OutOfRange:
        return QStringLiteral("MMSI is not in range [0..999999999] !");
    case Result::Ok:
        break;
    }
    return {};
}

MmsiEntryCheck checkMmsiEntry(const QString &text, bool emptyIsZero) {
    MmsiEntryCheck check;
    if (text.isEmpty() && emptyIsZero) {
        check.padded = nmea::padMmsi(QStringLiteral("0"));
        return check;
    }
    const auto value = nmea::textToInt32(text);
    if (!value) {
        check.result = MmsiEntryCheck::Result::NotANumber;
        return check;
    }
    if (*value < 0 || *value > 999999999) {
        check.result = MmsiEntryCheck::Result::OutOfRange;
        return check;
    }
    check.padded = nmea::padMmsi(text);
    return check;
}

MainLogic::MainLogic(SerialPort &port, WindowTimer &scanTimer, Prompts &prompts)
    : VaComm1(port), Timer_Scan(scanTimer), m_prompts(prompts) {
    // Window creation: the timer is off at 1000 ms, the File menu shows, service mode is locked.
    Timer_Scan.setEnabled(false);
    Timer_Scan.setInterval(kReplyTimeoutMs);
    Timer_Scan.setTickHandler([this] { guardedCall(m_prompts, [this] { Timer_ScanTimer(); }); });
    F_DK_Update = false;
    m_view.fileMenuVisible = true;
    FAdmin = false;

    VaCapture1.setMessageHandler(
        [this](const QByteArray &message) { guardedCall(m_prompts, [&] { VaCapture1Message(message); }); });
    VaComm1.setReceiveHandler([this](const QByteArray &bytes) { VaCapture1.feed(bytes); });
    VaComm1.setDeviceLostHandler([this](const QString &reason) { onDeviceLost(reason); });
}

void MainLogic::changed() {
    if (m_hooks.viewChanged)
        m_hooks.viewChanged();
}

bool MainLogic::timerRunning() const {
    return Timer_Scan.enabled();
}

void MainLogic::log(const QString &line) {
    m_view.log.append(line);
    if (m_hooks.logAppended)
        m_hooks.logAppended(line);
}

void MainLogic::setProgress(int position) {
    // The bar's range is 0..100; a position beyond it stays at the end.
    m_view.progress = qBound(0, position, 100);
}

void MainLogic::setOwnMmsiText(const QString &text) {
    m_view.ownMmsi = text;
}

void MainLogic::setShipCell(int row, const QString &text) {
    if (row >= 0 && row < kSlotCount)
        m_view.ships[static_cast<std::size_t>(row)] = text;
}

void MainLogic::FormShow() {
    VaCapture1.setTerminator(QByteArrayLiteral("\r\n"));
    changed();
}

void MainLogic::enterConnected() {
    m_view.panelLime = true;
    m_view.panelCaption = QStringLiteral("connected");
    m_view.updateMenuVisible = true;
    m_view.saveEnabled = true;
    m_view.loadEnabled = true;
}

void MainLogic::enterDisconnected(bool keepOwnMmsi) {
    m_view.portButtonCaption = QStringLiteral("Open COM");
    m_view.panelLime = false;
    m_view.panelCaption = QStringLiteral("disconnected");
    m_view.updateMenuVisible = false;
    if (!keepOwnMmsi)
        m_view.ownMmsi.clear();
    m_view.saveEnabled = false;
    m_view.loadEnabled = false;
    for (QString &cell : m_view.ships)
        cell.clear();
}

void MainLogic::SpeedButton_COM_PortClick() {
    if (VaComm1.isOpen()) {
        VaComm1.close();
        enterDisconnected(false);
        changed();
        return;
    }
    if (!m_hooks.runPortDialog || !m_hooks.runPortDialog())
        return;
    m_view.portButtonCaption = QStringLiteral("Close COM");
    changed();
    if (!VaComm1.open()) {
        m_prompts.messageBox(kCannotOpen);
        enterDisconnected(false);
    } else {
        enterConnected();
    }
    changed();
}

void MainLogic::onDeviceLost(const QString &reason) {
    // The port has closed itself; say so once and show the disconnected state. A running job ends at its limit.
    enterDisconnected(false);
    changed();
    m_prompts.messageBox(QStringLiteral("The COM-Port was lost (%1). Please check the connection.").arg(reason));
}

void MainLogic::ClearDisplay() {
    for (QString &cell : m_view.ships)
        cell.clear();
    m_view.ownMmsi.clear();
}

void MainLogic::startJob(ScanItemSet job, bool saving) {
    FScanProc.Job = job;
    FScanProc.Item = START;
    FScanProc.Trials = 0;
    FScanProc.Finished = false;
    FScanProc.Saving = saving;
    m_abandoned = false;
}

void MainLogic::Button_ConnectClick() {
    ClearDisplay();
    // A DK job that was replaced must not turn a later job into a firmware update.
    F_DK_Update = false;
    startJob(kLoadSet, false);
    setProgress(10);
    Timer_Scan.setInterval(kStartDelayMs);
    Timer_Scan.setEnabled(true);
    changed();
}

void MainLogic::Button_DK_UpdateClick() {
    ClearDisplay();
    F_DK_Update = true;
    startJob(ScanItemSet{REQ_DK_READ}, false);
    setProgress(10);
    Timer_Scan.setInterval(kStartDelayMs);
    Timer_Scan.setEnabled(true);
    changed();
}

void MainLogic::Button_SaveClick() {
    const MmsiEntryCheck own = checkMmsiEntry(m_view.ownMmsi, false);
    if (own.result != MmsiEntryCheck::Result::Ok) {
        m_prompts.errorBox(own.message());
        return;
    }
    FOrvane.own.text = own.padded;
    FOrvane.own.value = nmea::textToInt32(own.padded).value_or(0);
    m_view.ownMmsi = own.padded;
    changed();

    for (int row = 0; row < kSlotCount; ++row) {
        const MmsiEntryCheck cell = checkMmsiEntry(m_view.ships[static_cast<std::size_t>(row)], true);
        if (cell.result != MmsiEntryCheck::Result::Ok) {
            m_prompts.errorBox(cell.message());
            return;
        }
        FOrvane.ships[static_cast<std::size_t>(row)] =
            cell.padded == QLatin1String("000000000") ? QString() : cell.padded;
    }

    F_DK_Update = false;
    startJob(kSaveSet, true);
    FScanProc.Success = true;
    Timer_Scan.setInterval(kStartDelayMs);
    setProgress(10);
    ClearDisplay();
    Timer_Scan.setEnabled(true);
    changed();
}

void MainLogic::StopScan() {
    FScanProc.Job = ScanItemSet{};
    FScanProc.Finished = true;
    Timer_Scan.setInterval(kReplyTimeoutMs);
    Timer_Scan.setEnabled(false);
}

void MainLogic::Timer_ScanTimer() {
    Timer_Scan.setEnabled(false);

    if (FScanProc.Trials > 0 && FScanProc.Job.contains(FScanProc.Item) && FScanProc.Trials >= kMaxTrials) {
        FScanProc.Success = false;
        m_abandoned = true;
        StopScan();
    }

    if (FScanProc.Job.isEmpty()) {
        FScanProc.Finished = true;
        Timer_Scan.setEnabled(false);
        finishReport();
        return;
    }

    while (FScanProc.Item != NONE && !FScanProc.Job.contains(FScanProc.Item)) {
        FScanProc.Item = static_cast<ScanItem>(FScanProc.Item + 1);
        FScanProc.Trials = 0;
    }

    setProgress(m_view.progress + 10);

    if (FScanProc.Item == NONE) {
        StopScan();
        finishReport();
        return;
    }

    FScanProc.ItemSet = ScanItemSet{FScanProc.Item};
    if (FScanProc.Saving) {
        SendSetRequest(FScanProc.Item);
        changed();
        // The beacon needs time to store the value before it can be read back.
        m_prompts.pause(kSetToGetPauseMs);
    }
    SendGetRequest(FScanProc.Item);
    ++FScanProc.Trials;
    Timer_Scan.setInterval(kReplyTimeoutMs);
    Timer_Scan.setEnabled(true);
    changed();
}

void MainLogic::finishReport() {
    changed();
    bool handedOff = false;
    if (m_view.ownMmsi.isEmpty()) {
        m_prompts.messageBox(kNoInformation);
        setProgress(0);
        changed();
    }
    if (FScanProc.Saving && FScanProc.Success) {
        FScanProc.Saving = false;
        if (F_DK_Update) {
            log(kProgrammingSuccessful);
            log(QStringLiteral("Start Bootload."));
            changed();
            handedOff = true;
            MenuItem_UpdateClick();
            log(QStringLiteral("Bootload finished."));
            setProgress(100);
            changed();
        } else {
            m_prompts.messageBox(kProgrammingSuccessful);
        }
    }
    if (FScanProc.Saving && !FScanProc.Success) {
        FScanProc.Saving = false;
        m_prompts.messageBox(kProgrammingFailed);
    }
    // A DK job that ended without handing over must not make a later job or "Update" start a firmware update.
    if (!handedOff)
        F_DK_Update = false;
    changed();
    if (m_hooks.scanFinished)
        m_hooks.scanFinished();
}

void MainLogic::sendBody(const QString &body) {
    if (!VaComm1.isOpen())
        return;
    try {
        const QString sentence = nmea::addChecksum(body);
        VaComm1.write(nmea::toWire(sentence) + QByteArrayLiteral("\r\n"));
        log(QStringLiteral("--> ") + sentence);
    } catch (...) {
        // A failed write is left to the reply timeout.
    }
}

void MainLogic::SendGetRequest(ScanItem item) {
    sendBody(getBody(item));
}

void MainLogic::SendSetRequest(ScanItem item) {
    QString body;
    if (item == REQ_MMSI || item == REQ_DK_SETMMSI)
        body = nmea::buildSetMmsi(FOrvane);
    else if (isShipItem(item))
        body = nmea::buildSetShipId(FOrvane.ships, slotOf(item));
    sendBody(body);
}

void MainLogic::VaCapture1Message(const QByteArray &data) {
    QString sentence = nmea::fromWire(data);
    sentence.chop(1);
    log(sentence);
    changed();
    if (sentence.isEmpty())
        return;

    QStringList fields;
    const nmea::SentenceKind kind = nmea::split(sentence, fields);
    if (kind == nmea::SentenceKind::Mmsi) {
        nmea::MmsiRecord mmsi;
        if (!nmea::parseMmsi(fields, mmsi))
            return;
        applyMmsiReply(fields);
    } else if (kind == nmea::SentenceKind::ShipId) {
        applyNshidReply(fields);
    } else {
        return;
    }
    rearmAfterReply();
}

void MainLogic::applyMmsiReply(const QStringList &fields) {
    nmea::MmsiRecord mmsi;
    nmea::parseMmsi(fields, mmsi);
    m_view.ownMmsi = mmsi.text;
    FSWversion = fields.size() >= 5 ? fields.at(4) : QString();
    if (FScanProc.Saving && m_view.ownMmsi != FOrvane.own.text)
        FScanProc.Success = false;
    changed();

    if (FScanProc.Job.contains(REQ_DK_READ)) {
        FScanProc.Job.exclude(REQ_DK_READ);
        // Man-overboard devices carry MMSIs of the form 972xxxxxx.
        const QString rewritten = QStringLiteral("972") + m_view.ownMmsi.mid(3);
        m_view.ownMmsi = rewritten;
        FOrvane.own.text = rewritten;
        FScanProc.Job.include(REQ_DK_SETMMSI);
        FScanProc.Success = true;
        FScanProc.Saving = true;
        changed();
    } else if (FScanProc.Job.contains(REQ_DK_SETMMSI)) {
        FScanProc.Job.exclude(REQ_DK_SETMMSI);
        if (!FScanProc.Success)
            m_prompts.messageBox(kMmsiProgrammingFailed);
    } else {
        FScanProc.Job.exclude(REQ_MMSI);
    }
}

void MainLogic::applyNshidReply(const QStringList &fields) {
    std::int32_t slot = -1;
    QString text;
    nmea::parseShipId(fields, slot, text);
    if (slot < 0 || slot >= kSlotCount)
        return;
    if (text == QLatin1String("000000000"))
        text.clear();
    m_view.ships[static_cast<std::size_t>(slot)] = text;
    if (FScanProc.Saving && text != FOrvane.ships[static_cast<std::size_t>(slot)])
        FScanProc.Success = false;
    FScanProc.Job.exclude(static_cast<ScanItem>(REQ_SHIPID_0 + slot));
    changed();
}

void MainLogic::rearmAfterReply() {
    Timer_Scan.setEnabled(false);
    Timer_Scan.setInterval(kAfterReplyMs);
    Timer_Scan.setEnabled(true);
}

void MainLogic::MenuItem_UpdateClick() {
    BootLHandOff handOff;
    handOff.DK_Update = F_DK_Update;
    handOff.COM_Nr = VaComm1.portName();
    handOff.Admin = FAdmin;
    handOff.SWver = FSWversion;
    if (VaComm1.isOpen()) {
        VaComm1.close();
        enterDisconnected(F_DK_Update);
    }
    m_view.dkEnabled = true;
    changed();
    if (m_hooks.showFirmwareWindow)
        m_hooks.showFirmwareWindow(handOff);
    F_DK_Update = false;
    changed();
}

void MainLogic::Button_ClearClick() {
    m_view.log.clear();
    changed();
}

void MainLogic::Edit_OwnMMSIClick() {
    if (FAdmin)
        return;
    const QString entry = m_hooks.askPassword ? m_hooks.askPassword() : QString();
    if (!m_hooks.checkPassword || !m_hooks.checkPassword(entry))
        return;
    m_view.logVisible = true;
    m_view.clearVisible = true;
    m_view.ownMmsiReadOnly = false;
    m_view.fileMenuVisible = true;
    m_view.dkVisible = true;
    FAdmin = true;
    changed();
}
