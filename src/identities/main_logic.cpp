/*
 * Reads and writes a beacon's own MMSI and its ship slots over a serial port, driven by one timer.
 * load(), save() and startDkUpdate() fill a set of pending items and arm the timer; onScanTick()
 * sends the request for the next pending item, and onReplyLine() takes answered items out of the
 * set and re-arms the timer. When the set is empty, or trials or time run out, finishReport()
 * shows the boxes and reports the outcome. m_view is both what the window displays and the source
 * of the identities in an outcome, so the order of clearing and reporting matters.
 */
#include "identities/main_logic.h"

#include "identities/identity_texts.h"
#include "identities/scan_types.h"
#include "platform/clock.h"
#include "platform/prompts.h"
#include "platform/traffic_log.h"
#include "platform/window_timer.h"

#include <QRegularExpression>

using namespace identity_text;
using namespace scan_timing;

namespace {

constexpr QStringView kProgrammingSuccessful = u"Programming successful.";

// The DK items ask the same question as the plain own-MMSI item; they differ in what
// applyMmsiReply() does with the reply. Slots count from 0 on the line, so "ShipID #3" is asked
// for as "PZEO,GET,NSHID,2".
QString getBody(ScanItem item) {
    if (item == ScanItem::Mmsi || item == ScanItem::DkRead || item == ScanItem::DkSetMmsi)
        return QStringLiteral("PZEO,GET,MMSI");
    if (isShipItem(item))
        return QStringLiteral("PZEO,GET,NSHID,") + QString::number(slotOf(item));
    return {};
}

bool isNineDigits(const QString &text) {
    static const QRegularExpression nineDigits(QStringLiteral("^[0-9]{9}$"));
    return nineDigits.match(text).hasMatch();
}

// How long a job may take before it is ended as unanswered, whatever arrives meanwhile: the start delay, the budget
// of every item it can request, and one reply timeout of margin for late timers.
qint64 jobTimeLimitMs(IdentityJob job) {
    qint64 items = 0;
    switch (job) {
    case IdentityJob::Load:
        items = kLoadSet.size() * itemBudgetMs(false);
        break;
    case IdentityJob::Save:
        items = kSaveSet.size() * itemBudgetMs(true);
        break;
    case IdentityJob::DkUpdate:
        // DkRead is a plain read and DkSetMmsi a write with read-back, hence one budget of each
        // kind.
        items = itemBudgetMs(false) + itemBudgetMs(true);
        break;
    case IdentityJob::OpenPort:
        break;
    }
    return kStartDelayMs + items + kReplyTimeoutMs;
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

MmsiEntryCheck checkMmsiEntry(const QString &text, bool shipSlot) {
    MmsiEntryCheck check;
    // An empty ship cell is valid and leaves padded empty, which stands for the empty slot. An
    // empty own MMSI gets no such exemption and goes on to the number conversion.
    if (text.isEmpty() && shipSlot)
        return check;
    const auto value = nmea::textToInt32(text);
    if (!value) {
        check.result = MmsiEntryCheck::Result::NotANumber;
        return check;
    }
    if (*value < 0 || *value > 999999999) {
        check.result = MmsiEntryCheck::Result::OutOfRange;
        return check;
    }
    // The number is what was checked, so the number is what is written: " +1234" and "0000001234" alike.
    if (*value == 0 && shipSlot)
        return check;
    // 1234 becomes "000001234". A 0 gets here only as the own MMSI and becomes "000000000"; in a
    // ship slot it has already returned as the empty slot.
    check.padded = QStringLiteral("%1").arg(*value, 9, 10, QLatin1Char('0'));
    return check;
}

QString identityFieldName(ScanItem item) {
    if (isShipItem(item))
        return QStringLiteral("ShipID #%1").arg(slotOf(item) + 1);
    return QStringLiteral("Own MMSI");
}

qint64 MainLogic::timeLimitMs(IdentityJob job) {
    return jobTimeLimitMs(job);
}

MainLogic::MainLogic(SerialPort &port, WindowTimer &scanTimer, Prompts &prompts, Clock &clock)
    : m_port(port), m_scanTimer(scanTimer), m_prompts(prompts), m_clock(clock) {
    // Window creation: the timer is off at 1000 ms, the File menu shows, service mode is locked.
    m_scanTimer.setEnabled(false);
    m_scanTimer.setInterval(kReplyTimeoutMs);
    // Timer ticks, complete reply lines and device losses all enter through runEvent(), so that
    // one wrapper can surround whatever the outside world triggers.
    m_scanTimer.setTickHandler([this] { runEvent([this] { onScanTick(); }); });
    m_view.fileMenuVisible = true;

    m_capture.setMessageHandler(
        [this](const QByteArray &message) { runEvent([this, &message] { onReplyLine(message); }); });
    m_port.setReceiveHandler([this](const QByteArray &bytes) { m_capture.feed(bytes); });
    m_port.setDeviceLostHandler([this](const QString &reason) { runEvent([this, &reason] { onDeviceLost(reason); }); });
}

MainLogic::~MainLogic() {
    // The port and the timer may outlive this object by a moment; nothing of theirs may call into it any more.
    m_port.setReceiveHandler({});
    m_port.setDeviceLostHandler({});
    m_scanTimer.setEnabled(false);
    m_scanTimer.setTickHandler({});
}

// The events capture their arguments by reference, so a wrapper has to run the event before it
// returns; one that queued it would leave it with dangling references.
void MainLogic::runEvent(const std::function<void()> &event) {
    if (m_eventWrapper)
        m_eventWrapper(event);
    else
        event();
}

void MainLogic::changed() {
    if (m_viewChanged)
        m_viewChanged();
}

// Both conditions are needed: after the last reply the set is already empty, but the timer still
// has a tick to deliver that reports the end of the job.
bool MainLogic::scanIdle() const {
    return m_scan.job.isEmpty() && !m_scanTimer.enabled();
}

bool MainLogic::portOpen() const {
    return m_port.isOpen();
}

void MainLogic::log(const QString &line) {
    appendToTrafficLog(m_view.log, line);
    ++m_view.logLinesAdded;
    if (m_logAppended)
        m_logAppended(line);
}

void MainLogic::setProgress(int position) {
    // The bar's range is 0..100; a position beyond it stays at the end.
    m_view.progress = qBound(0, position, 100);
}

void MainLogic::setOwnMmsiText(const QString &text) {
    m_view.ownMmsi = text;
}

void MainLogic::setShipCell(int row, const QString &text) {
    if (row >= 0 && row < nmea::kShipSlotCount)
        m_view.ships[static_cast<std::size_t>(row)] = text;
}

void MainLogic::windowShown() {
    m_capture.setTerminator(QByteArrayLiteral("\r\n"));
    changed();
}

void MainLogic::report(const IdentityOutcome &outcome) {
    if (m_outcomeHandler)
        m_outcomeHandler(outcome);
}

// The identities are copied from the view as it stands at the call. Call this before the view is
// cleared if the outcome is to carry the values that were read.
IdentityOutcome MainLogic::outcomeOf(IdentityJob job, IdentityOutcome::Result result) const {
    IdentityOutcome outcome;
    outcome.job = job;
    outcome.result = result;
    outcome.identities.own.text = m_view.ownMmsi;
    outcome.identities.own.value = nmea::textToInt32(m_view.ownMmsi).value_or(0);
    outcome.identities.ships = m_view.ships;
    outcome.firmware = m_firmwareVersion;
    return outcome;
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
    // The DK hand-over keeps the rewritten MMSI on display while the port closes; the ship cells
    // are cleared in either case.
    if (!keepOwnMmsi)
        m_view.ownMmsi.clear();
    m_view.saveEnabled = false;
    m_view.loadEnabled = false;
    for (QString &cell : m_view.ships)
        cell.clear();
}

IdentityOutcome MainLogic::openPort(const QString &portName, const SerialSettings &settings) {
    // A port that is already open keeps its name and settings, and the outcome is returned without
    // going to the outcome handler.
    if (m_port.isOpen())
        return outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::Success);
    m_port.setPortName(portName);
    m_port.setSettings(settings);
    m_view.portButtonCaption = QStringLiteral("Close COM");
    changed();
    QString error;
    IdentityOutcome outcome;
    if (!m_port.open(&error)) {
        m_prompts.messageBox(kCannotOpen.toString());
        enterDisconnected(false);
        changed();
        outcome = outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::PortCannotOpen);
        outcome.detail = error;
    } else {
        enterConnected();
        changed();
        outcome = outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::Success);
    }
    report(outcome);
    return outcome;
}

// A job under way is not ended here: sendBody() skips its further requests, and items still
// pending run into the trial or time limit.
void MainLogic::closePort() {
    if (m_port.isOpen())
        m_port.close();
    enterDisconnected(false);
    // Service mode belongs to the session with one beacon: whoever opens the port next unlocks it again.
    setServiceMode(false);
    changed();
}

void MainLogic::onDeviceLost(const QString &reason) {
    // The port has closed itself: show the disconnected state, say so once, and end the job now rather than let it
    // run into its trial limit against a device that is gone.
    enterDisconnected(false);
    setServiceMode(false);
    const bool jobRunning = m_job && !m_scan.job.isEmpty();
    if (jobRunning) {
        // The job is emptied and the timer stopped before the box appears, so that no tick sends a
        // request or reports the job a second time. m_job is kept until the outcome has been built
        // from it.
        m_scan.job = ScanItemSet{};
        stopScan();
        m_scan.saving = false;
        m_dkUpdate = false;
    }
    changed();
    m_prompts.messageBox(QStringLiteral("The COM-Port was lost (%1). Please check the connection.").arg(reason));
    IdentityOutcome outcome =
        outcomeOf(jobRunning ? *m_job : IdentityJob::OpenPort, IdentityOutcome::Result::DeviceLost);
    outcome.detail = reason;
    if (jobRunning)
        m_job.reset();
    report(outcome);
}

void MainLogic::clearDisplay() {
    for (QString &cell : m_view.ships)
        cell.clear();
    m_view.ownMmsi.clear();
}

// Resets the state of the previous job, so a job that is still running is replaced without an
// outcome of its own. The caller arms the timer, and save() sets m_scan.success itself because it
// is not touched here.
void MainLogic::startJob(IdentityJob kind, ScanItemSet job, bool saving) {
    m_scan.job = job;
    // Start is not an item to request; the first tick walks on from it to the first item in the
    // set.
    m_scan.item = ScanItem::Start;
    m_scan.trials = 0;
    m_scan.finished = false;
    m_scan.saving = saving;
    m_job = kind;
    m_abandoned = false;
    m_unanswered.reset();
    m_mismatchItem.reset();
    m_mismatchExpected.clear();
    m_mismatchActual.clear();
    m_notNineDigits.reset();
    m_deadline = m_clock.elapsedMs() + timeLimitMs(kind);
}

void MainLogic::load() {
    clearDisplay();
    // A DK job that was replaced must not turn a later job into a firmware update.
    m_dkUpdate = false;
    startJob(IdentityJob::Load, kLoadSet, false);
    // The tick that sends a request adds 10, so nine items answered at the first attempt end at 10
    // + 9 * 10 = 100. Repeated sends add 10 as well, and setProgress() holds the bar at 100.
    setProgress(10);
    m_scanTimer.setInterval(kStartDelayMs);
    m_scanTimer.setEnabled(true);
    changed();
}

void MainLogic::startDkUpdate() {
    clearDisplay();
    m_dkUpdate = true;
    // The set holds just the read at first. The write is added by applyMmsiReply() once the
    // beacon's present MMSI is known, because the new one is derived from it.
    startJob(IdentityJob::DkUpdate, ScanItemSet{ScanItem::DkRead}, false);
    setProgress(10);
    m_scanTimer.setInterval(kStartDelayMs);
    m_scanTimer.setEnabled(true);
    changed();
}

// All entries are checked before the job starts, so a bad one in the last ship cell also means
// that nothing is sent. On a refusal the typed texts stay in the view for correction, and the
// outcome's identities are those texts.
void MainLogic::save(const IdentityEntries &entries) {
    const auto refuse = [this](ScanItem item, const MmsiEntryCheck &check) {
        m_prompts.errorBox(check.message());
        IdentityOutcome outcome = outcomeOf(IdentityJob::Save, IdentityOutcome::Result::InvalidEntry);
        outcome.item = item;
        outcome.field = identityFieldName(item);
        outcome.message = check.message();
        report(outcome);
    };

    m_view.ownMmsi = entries.ownMmsi;
    m_view.ships = entries.ships;
    const MmsiEntryCheck own = checkMmsiEntry(entries.ownMmsi, false);
    if (own.result != MmsiEntryCheck::Result::Ok) {
        changed();
        refuse(ScanItem::Mmsi, own);
        return;
    }
    m_toWrite.own.text = own.padded;
    m_toWrite.own.value = nmea::textToInt32(own.padded).value_or(0);
    m_view.ownMmsi = own.padded;
    changed();

    for (int row = 0; row < nmea::kShipSlotCount; ++row) {
        const MmsiEntryCheck cell = checkMmsiEntry(entries.ships[static_cast<std::size_t>(row)], true);
        if (cell.result != MmsiEntryCheck::Result::Ok) {
            refuse(shipItem(row), cell);
            return;
        }
        m_toWrite.ships[static_cast<std::size_t>(row)] = cell.padded;
    }

    m_dkUpdate = false;
    startJob(IdentityJob::Save, kSaveSet, true);
    // Success is assumed until noteReadBack() finds a difference or abandonJob() gives up.
    m_scan.success = true;
    m_scanTimer.setInterval(kStartDelayMs);
    setProgress(10);
    // The values to write are already in m_toWrite, so the display can be emptied; what appears
    // from here on was read back from the beacon.
    clearDisplay();
    m_scanTimer.setEnabled(true);
    changed();
}

// Ends the requests but reports nothing: the caller has to go on to finishReport() or report the
// outcome itself.
void MainLogic::stopScan() {
    m_scan.job = ScanItemSet{};
    m_scan.finished = true;
    m_scanTimer.setInterval(kReplyTimeoutMs);
    m_scanTimer.setEnabled(false);
}

bool MainLogic::pastDeadline() const {
    return m_job && m_clock.elapsedMs() >= m_deadline;
}

// Expects at least one pending item. Clearing success makes an unfinished save end in the failure
// box, and m_abandoned lets jobOutcome() tell a missing answer from a wrong one.
void MainLogic::abandonJob() {
    m_scan.success = false;
    m_abandoned = true;
    if (m_scan.job.contains(m_scan.item)) {
        m_unanswered = m_scan.item;
    } else {
        // The time ran out before the search reached the next item: the lowest one pending is the one unanswered.
        ScanItem item = ScanItem::Start;
        while (item != ScanItem::None && !m_scan.job.contains(item))
            item = nextItem(item);
        m_unanswered = item;
    }
    stopScan();
}

// One step of the job: give up, finish, or send the next request. The timer is switched off first
// and armed again just when a request has been made, so one tick leads to at most one item.
void MainLogic::onScanTick() {
    m_scanTimer.setEnabled(false);

    // The limit is checked at the tick after the last permitted send, which gives that send its
    // full reply time. An item answered meanwhile is no longer in the set and does not count as
    // failed.
    if (m_scan.trials > 0 && m_scan.job.contains(m_scan.item) && m_scan.trials >= kMaxTrials)
        abandonJob();
    else if (!m_scan.job.isEmpty() && pastDeadline())
        abandonJob();

    if (m_scan.job.isEmpty()) {
        m_scan.finished = true;
        m_scanTimer.setEnabled(false);
        finishReport();
        return;
    }

    // An unanswered item is still in the set, so the walk stays on it and its trial count goes on.
    // The walk does not turn back, so an item added during a job, as DkSetMmsi is, has to follow
    // the current one in nextItem()'s order.
    while (m_scan.item != ScanItem::None && !m_scan.job.contains(m_scan.item)) {
        m_scan.item = nextItem(m_scan.item);
        m_scan.trials = 0;
    }

    setProgress(m_view.progress + 10);

    if (m_scan.item == ScanItem::None) {
        stopScan();
        finishReport();
        return;
    }

    m_scan.itemSet = ScanItemSet{m_scan.item};
    // A repeated trial writes again as well as reading again, so a lost write is also made good.
    if (m_scan.saving) {
        sendSetRequest(m_scan.item);
        changed();
        // The beacon needs time to store the value before it can be read back.
        m_prompts.pause(kSetToGetPauseMs);
    }
    sendGetRequest(m_scan.item);
    ++m_scan.trials;
    m_scanTimer.setInterval(kReplyTimeoutMs);
    m_scanTimer.setEnabled(true);
    changed();
}

// Needs m_job to be set, and has to run before finishReport() clears m_scan.saving, which
// separates success from mismatch here.
IdentityOutcome MainLogic::jobOutcome() const {
    using Result = IdentityOutcome::Result;
    const IdentityJob job = *m_job;
    // Tested first, because an abandoned job has success cleared too and would otherwise be
    // reported as a read-back mismatch.
    if (m_abandoned) {
        IdentityOutcome outcome = outcomeOf(job, Result::NoAnswer);
        outcome.item = m_unanswered;
        if (m_unanswered)
            outcome.field = identityFieldName(*m_unanswered);
        return outcome;
    }
    if (job == IdentityJob::Load)
        return outcomeOf(job, Result::Success);
    if (job == IdentityJob::DkUpdate && m_notNineDigits) {
        IdentityOutcome outcome = outcomeOf(job, Result::NotNineDigits);
        outcome.item = ScanItem::DkRead;
        outcome.field = identityFieldName(ScanItem::DkRead);
        outcome.actual = *m_notNineDigits;
        return outcome;
    }
    if (m_scan.saving && m_scan.success)
        return outcomeOf(job, job == IdentityJob::DkUpdate ? Result::HandedOver : Result::Success);
    IdentityOutcome outcome = outcomeOf(job, Result::ReadBackMismatch);
    outcome.item = m_mismatchItem;
    if (m_mismatchItem)
        outcome.field = identityFieldName(*m_mismatchItem);
    outcome.expected = m_mismatchExpected;
    outcome.actual = m_mismatchActual;
    return outcome;
}

void MainLogic::finishReport() {
    changed();
    // A report that follows a reply while idle repeats the checks below but ends no job.
    const bool jobEnds = m_job.has_value();
    IdentityOutcome outcome;
    if (jobEnds) {
        // Taken before the boxes and the hand-over, since the hand-over clears the ship cells that
        // the outcome copies. m_job is reset at once, so a further tick cannot report the same job
        // again.
        outcome = jobOutcome();
        m_job.reset();
    }

    bool handedOver = false;
    // The test is on the displayed MMSI, not on the outcome: a load in which the beacon answered
    // with an empty MMSI is a Success and still shows this box.
    if (m_view.ownMmsi.isEmpty()) {
        m_prompts.messageBox(kNoInformation.toString());
        setProgress(0);
        changed();
    }
    if (m_scan.saving && m_scan.success) {
        // With saving cleared here, the failure check further down cannot fire for the same job.
        m_scan.saving = false;
        if (m_dkUpdate) {
            log(kProgrammingSuccessful.toString());
            log(QStringLiteral("Start Bootload."));
            changed();
            handedOver = true;
            // Tells firmwareWindowClosed() that this window was opened by a DK job, so that it
            // logs the end and fills the bar.
            m_dkHandOffOpen = true;
            outcome.handOff = handOverToFirmwareWindow();
        } else {
            m_prompts.messageBox(kProgrammingSuccessful.toString());
        }
    }
    if (m_scan.saving && !m_scan.success) {
        m_scan.saving = false;
        m_prompts.messageBox(QStringLiteral("FAIL: Programming failed!"));
    }
    // A DK job that ended without handing over must not make a later job or "Update" start a firmware update.
    if (!handedOver)
        m_dkUpdate = false;
    changed();
    // Reported last, when the state is settled, so that the handler can start another job.
    if (jobEnds)
        report(outcome);
}

void MainLogic::sendBody(const QString &body) {
    // With the port closed nothing goes out; the trial still counts and the reply timeout runs on.
    if (!m_port.isOpen())
        return;
    const QString sentence = nmea::addChecksum(body);
    m_port.write(nmea::toWire(sentence) + QByteArrayLiteral("\r\n"));
    log(QStringLiteral("--> ") + sentence);
}

void MainLogic::sendGetRequest(ScanItem item) {
    sendBody(getBody(item));
}

void MainLogic::sendSetRequest(ScanItem item) {
    QString body;
    if (item == ScanItem::Mmsi || item == ScanItem::DkSetMmsi)
        body = nmea::buildSetMmsi(m_toWrite);
    else if (isShipItem(item))
        body = nmea::buildSetShipId(m_toWrite.ships, slotOf(item));
    sendBody(body);
}

// Lines are logged before they are examined, so unknown ones show up in the log too. A line that
// is not a usable MMSI or ship reply leaves the timer alone, and the running trial times out as if
// nothing had come.
void MainLogic::onReplyLine(const QByteArray &data) {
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

// Compares just while saving; during a load m_toWrite has no bearing on the reply. The first
// difference is kept for the outcome, and a later correct reply does not turn success back on.
void MainLogic::noteReadBack(ScanItem item, const QString &expected, const QString &actual) {
    if (!m_scan.saving || actual == expected)
        return;
    m_scan.success = false;
    if (!m_mismatchItem) {
        m_mismatchItem = item;
        m_mismatchExpected = expected;
        m_mismatchActual = actual;
    }
}

void MainLogic::applyMmsiReply(const QStringList &fields) {
    nmea::MmsiRecord mmsi;
    // The result needs no check, because onReplyLine() has parsed the same fields successfully
    // before calling.
    nmea::parseMmsi(fields, mmsi);
    m_view.ownMmsi = mmsi.text;
    // The firmware version is the optional fifth field; a reply without it clears the version
    // known so far.
    m_firmwareVersion = fields.size() >= 5 ? fields.at(4) : QString();
    // Has to come before the DkRead branch, which sets saving: the MMSI just read would otherwise
    // be compared with the one still to be written.
    noteReadBack(m_scan.job.contains(ScanItem::DkSetMmsi) ? ScanItem::DkSetMmsi : ScanItem::Mmsi, m_toWrite.own.text,
                 m_view.ownMmsi);
    changed();

    if (m_scan.job.contains(ScanItem::DkRead)) {
        m_scan.job.exclude(ScanItem::DkRead);
        if (!isNineDigits(m_view.ownMmsi)) {
            // The rewrite keeps the last six digits of a nine-digit MMSI; from anything else it would invent an
            // identity, so nothing is written and the job ends.
            m_notNineDigits = m_view.ownMmsi;
            log(QStringLiteral("DK-Update stopped: the beacon's MMSI \"%1\" is not nine digits, nothing written.")
                    .arg(m_view.ownMmsi));
            changed();
            return;
        }
        // Man-overboard devices carry MMSIs of the form 972xxxxxx.
        const QString rewritten = QStringLiteral("972") + m_view.ownMmsi.mid(3);
        // If 211123456 was read, mid(3) keeps 123456 and the new MMSI is 972123456. It goes into
        // m_toWrite both for the request and for the comparison with the read-back.
        m_view.ownMmsi = rewritten;
        m_toWrite.own.text = rewritten;
        m_toWrite.own.value = nmea::textToInt32(rewritten).value_or(0);
        // This turns the read job into a write job: the next tick finds DkSetMmsi pending with
        // saving on, sends the new value and reads it back.
        m_scan.job.include(ScanItem::DkSetMmsi);
        m_scan.success = true;
        m_scan.saving = true;
        changed();
    } else if (m_scan.job.contains(ScanItem::DkSetMmsi)) {
        // The item is done even if the value differs; a mismatch is reported, not tried again.
        m_scan.job.exclude(ScanItem::DkSetMmsi);
        if (!m_scan.success)
            m_prompts.messageBox(QStringLiteral("MMSI-Programming failed!"));
    } else {
        m_scan.job.exclude(ScanItem::Mmsi);
    }
}

void MainLogic::applyNshidReply(const QStringList &fields) {
    // The starting value -1 makes the range check below drop a reply from which no slot was taken.
    std::int32_t slot = -1;
    QString text;
    nmea::parseShipId(fields, slot, text);
    if (slot < 0 || slot >= nmea::kShipSlotCount)
        return;
    // m_toWrite holds an empty text for an empty slot, so the form used on the line has to be
    // translated before the comparison, or clearing a slot would count as a mismatch.
    if (text == nmea::kEmptySlotOnLine)
        text.clear();
    m_view.ships[static_cast<std::size_t>(slot)] = text;
    noteReadBack(shipItem(slot), m_toWrite.ships[static_cast<std::size_t>(slot)], text);
    // The slot named in the reply is removed, whichever item was asked last, so a late answer to
    // an earlier request still counts.
    m_scan.job.exclude(shipItem(slot));
    changed();
}

void MainLogic::rearmAfterReply() {
    // Replies keep pushing the next tick back; a line that never stops sending them must not keep the job alive.
    if (pastDeadline()) {
        // The tick runs directly instead of being pushed back again. If this reply was the last
        // one pending, the set is empty and the job ends normally; otherwise it is abandoned.
        onScanTick();
        return;
    }
    // Switching off and on restarts the countdown, now with the after-reply delay in place of the
    // rest of the reply timeout.
    m_scanTimer.setEnabled(false);
    m_scanTimer.setInterval(kAfterReplyMs);
    m_scanTimer.setEnabled(true);
}

// The port is closed so that the firmware window can open it under the name handed over. Service
// mode is passed on and, unlike in closePort(), stays as it is.
FirmwareHandOff MainLogic::handOverToFirmwareWindow() {
    FirmwareHandOff handOff;
    handOff.dkUpdate = m_dkUpdate;
    handOff.portName = m_port.portName();
    handOff.serviceMode = m_serviceMode;
    handOff.firmwareVersion = m_firmwareVersion;
    if (m_port.isOpen()) {
        m_port.close();
        enterDisconnected(m_dkUpdate);
    }
    m_view.dkEnabled = true;
    changed();
    return handOff;
}

void MainLogic::firmwareWindowClosed() {
    // Cleared for an ordinary update too; the log line and the full bar are for a window opened by
    // a DK job.
    m_dkUpdate = false;
    if (m_dkHandOffOpen) {
        m_dkHandOffOpen = false;
        log(QStringLiteral("Bootload finished."));
        setProgress(100);
    }
    changed();
}

void MainLogic::clearLog() {
    m_view.log.clear();
    m_view.logLinesAdded = 0;
    changed();
}

// Service mode shows the traffic log, its Clear button and the DK button, and lets the own MMSI be typed.
void MainLogic::setServiceMode(bool on) {
    // Does not announce the change: the callers alter more of the view and call changed() once
    // afterwards.
    m_serviceMode = on;
    m_view.logVisible = on;
    m_view.clearVisible = on;
    m_view.ownMmsiReadOnly = !on;
    m_view.dkVisible = on;
}

bool MainLogic::unlockServiceMode(bool passwordAccepted) {
    // Once unlocked, the password result no longer matters, and a wrong one does not lock the mode
    // again.
    if (m_serviceMode)
        return true;
    if (!passwordAccepted)
        return false;
    setServiceMode(true);
    m_view.fileMenuVisible = true;
    changed();
    return true;
}
