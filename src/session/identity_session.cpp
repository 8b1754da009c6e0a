#include "session/identity_session.h"

#include "platform/clock.h"
#include "platform/timer.h"

using namespace scan_timing;
using Notice = identity_event::Notice;

namespace {

// The DK items ask for the own MMSI with the same sentence as a normal read; what differs is how
// applyMmsiReply treats the answer. Items that stand for no request, such as Start, give an empty
// body.
QString getBody(ScanItem item) {
    if (item == ScanItem::Mmsi || item == ScanItem::DkRead || item == ScanItem::DkSetMmsi)
        return QStringLiteral("PZEO,GET,MMSI");
    if (isShipItem(item))
        return QStringLiteral("PZEO,GET,NSHID,") + QString::number(slotOf(item));
    return {};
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
    case IdentityJob::DkRewrite:
        // One plain read of the old MMSI, then one item that is written and read back.
        items = itemBudgetMs(false) + itemBudgetMs(true);
        break;
    case IdentityJob::Probe:
        // A probe sends once, so it needs a single reply timeout and the pause after a reply.
        items = kReplyTimeoutMs + kAfterReplyMs;
        break;
    case IdentityJob::OpenPort:
        break;
    }
    return kStartDelayMs + items + kReplyTimeoutMs;
}

} // namespace

// Slots count from 0 and names from 1, so slot 0 is "ShipID #1". Any item that is not a ship falls
// through to the own MMSI.
QString identityFieldName(ScanItem item) {
    if (isShipItem(item))
        return QStringLiteral("ShipID #%1").arg(slotOf(item) + 1);
    return QStringLiteral("Own MMSI");
}

qint64 IdentitySession::timeLimitMs(IdentityJob job) {
    return jobTimeLimitMs(job);
}

IdentitySession::IdentitySession(SerialPort &port, Timer &timer, Clock &clock)
    : m_port(port), m_scanTimer(timer), m_clock(clock), m_capture(QByteArrayLiteral("\r\n")) {
    m_scanTimer.setEnabled(false);
    m_scanTimer.setInterval(kReplyTimeoutMs);
    m_scanTimer.setTickHandler([this] { onScanTick(); });
    m_capture.setMessageHandler([this](const QByteArray &message) { onReplyLine(message); });
    m_capture.setMessagesPerFeed(kMaxLinesPerDelivery);
    m_port.setReceiveHandler([this](const QByteArray &bytes) { onReceived(bytes); });
    m_port.setDeviceLostHandler([this](const QString &reason) { onDeviceLost(reason); });
}

IdentitySession::~IdentitySession() {
    // The port and the timer may outlive this object by a moment; nothing of theirs may call into it any more.
    m_port.setReceiveHandler({});
    m_port.setDeviceLostHandler({});
    m_scanTimer.setEnabled(false);
    m_scanTimer.setTickHandler({});
}

bool IdentitySession::idle() const {
    return !m_job && (m_phase == ScanPhase::Idle || m_phase == ScanPhase::Ended);
}

bool IdentitySession::isOpen() const {
    return m_port.isOpen();
}

QString IdentitySession::portName() const {
    return m_port.portName();
}

SerialSettings IdentitySession::settings() const {
    return m_port.settings();
}

void IdentitySession::log(const QString &line) {
    m_events.publish(identity_event::TrafficLine{line});
}

void IdentitySession::notify(Notice notice) {
    m_events.publish(notice);
}

void IdentitySession::setProgress(int percent) {
    // The bar's range is 0..100; a position beyond it stays at the end.
    m_progress = qBound(0, percent, 100);
    m_events.publish(identity_event::ProgressChanged{m_progress});
}

// Without an item the event stands for the whole set of shown values, as after clearShown.
void IdentitySession::shownChanged(std::optional<ScanItem> item) {
    m_events.publish(identity_event::ShownChanged{item});
}

void IdentitySession::advanced() {
    // The next answer may need every send of the next item.
    m_events.publish(identity_event::Advanced{itemBudgetMs(m_scan.saving)});
}

// rewriteForDk tests this flag once, when it starts, so locking service mode later does not end a
// rewrite already under way.
void IdentitySession::unlockServiceMode() {
    m_serviceMode = true;
}

// Takes a snapshot of the current state, so call it before that state is cleared or the next job
// resets it. Callers add the item, the detail and the compared texts themselves.
IdentityOutcome IdentitySession::outcomeOf(IdentityJob job, IdentityOutcome::Result result) const {
    IdentityOutcome outcome;
    outcome.job = job;
    outcome.result = result;
    outcome.identities = m_shown;
    // Replies fill in just the text of the own MMSI, so the number is derived here; a text that is
    // no number gives 0.
    outcome.identities.own.value = nmea::textToInt32(m_shown.own.text).value_or(0);
    outcome.firmware = m_firmwareVersion;
    outcome.written = m_written;
    outcome.verified = m_verified;
    return outcome;
}

// Publishes nothing, so callers follow it with shownChanged. The firmware version is not cleared
// and can therefore still come from an earlier reply.
void IdentitySession::clearShown() {
    m_shown = {};
}

// ---- port ----------------------------------------------------------------------------------------------------------

IdentityOutcome IdentitySession::open(const QString &portName, const SerialSettings &settings) {
    // With the port already open this returns success without an event, and the name and settings
    // passed in are not applied.
    if (m_port.isOpen())
        return outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::Success);
    m_port.setPortName(portName);
    m_port.setSettings(settings);
    QString error;
    if (!m_port.open(&error)) {
        notify(Notice{Notice::Kind::CannotOpenPort, error});
        clearShown();
        shownChanged();
        // Opening is over when this call returns, so it never becomes m_job; its outcome is both
        // returned and published.
        IdentityOutcome outcome = outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::PortCannotOpen);
        outcome.detail = error;
        m_events.publish(identity_event::JobEnded{outcome});
        return outcome;
    }
    m_events.publish(identity_event::ConnectionChanged{true});
    const IdentityOutcome outcome = outcomeOf(IdentityJob::OpenPort, IdentityOutcome::Result::Success);
    m_events.publish(identity_event::JobEnded{outcome});
    return outcome;
}

void IdentitySession::close() {
    // A job with items still pending is not ended here. Its sends do nothing while the port is
    // closed, and it runs out as unanswered.
    if (m_port.isOpen())
        m_port.close();
    clearShown();
    shownChanged();
    m_events.publish(identity_event::ConnectionChanged{false});
}

void IdentitySession::onDeviceLost(const QString &reason) {
    // The port has closed itself: say so once, and end the job now rather than let it run into its trial limit
    // against a device that is gone.
    clearShown();
    m_held.clear();
    const std::optional<IdentityJob> job = m_job;
    if (job) {
        stopScan();
        m_scan.saving = false;
    }
    shownChanged();
    m_events.publish(identity_event::ConnectionChanged{false});
    notify(Notice{Notice::Kind::PortLost, reason});
    IdentityOutcome outcome = outcomeOf(job.value_or(IdentityJob::OpenPort), IdentityOutcome::Result::DeviceLost);
    outcome.detail = reason;
    m_job.reset();
    m_events.publish(identity_event::JobEnded{outcome});
}

// ---- jobs ----------------------------------------------------------------------------------------------------------

void IdentitySession::replaceRunningJob() {
    if (!m_job)
        return;
    const IdentityOutcome replaced = outcomeOf(*m_job, IdentityOutcome::Result::Replaced);
    m_job.reset();
    m_held.clear();
    m_events.publish(identity_event::JobEnded{replaced});
}

void IdentitySession::startJob(IdentityJob kind, ScanItemSet job, bool saving) {
    m_scan.job = job;
    m_scan.item = ScanItem::Start;
    m_scan.trials = 0;
    m_scan.saving = saving;
    m_job = kind;
    m_maxTrials = kind == IdentityJob::Probe ? 1 : kMaxTrials;
    m_unanswered.reset();
    m_mismatchItem.reset();
    m_mismatchExpected.clear();
    m_mismatchActual.clear();
    m_notNineDigits.reset();
    m_dkConfirmedOwn.reset();
    m_otherBeacon.reset();
    m_written = {};
    m_verified = {};
    m_held.clear();
    m_deadline = m_clock.elapsedMs() + timeLimitMs(kind);
    enterPhase(ScanPhase::Starting);
}

void IdentitySession::enterPhase(ScanPhase next) {
    const auto arm = [this](int intervalMs) {
        m_scanTimer.setEnabled(false);
        m_scanTimer.setInterval(intervalMs);
        m_scanTimer.setEnabled(true);
    };
    m_phase = next;
    switch (next) {
    case ScanPhase::Idle:
        break;
    case ScanPhase::Starting:
        // Not switched off first: a job that replaces one still starting keeps that first tick, as the timer keeps
        // its count when it is set to the interval it has.
        m_scan.finished = false;
        m_scanTimer.setInterval(kStartDelayMs);
        m_scanTimer.setEnabled(true);
        break;
    case ScanPhase::AwaitingReply:
        arm(kReplyTimeoutMs);
        break;
    case ScanPhase::ReadBackPause:
        arm(kSetToGetPauseMs);
        break;
    case ScanPhase::ReplyReceived:
        arm(kAfterReplyMs);
        break;
    case ScanPhase::Ended:
        // The timer rests as it was created: off, at the reply timeout.
        m_scan.finished = true;
        m_scanTimer.setEnabled(false);
        m_scanTimer.setInterval(kReplyTimeoutMs);
        break;
    }
}

void IdentitySession::load() {
    replaceRunningJob();
    clearShown();
    shownChanged();
    startJob(IdentityJob::Load, kLoadSet, false);
    setProgress(10);
}

void IdentitySession::probe() {
    replaceRunningJob();
    clearShown();
    shownChanged();
    startJob(IdentityJob::Probe, ScanItemSet{ScanItem::Mmsi}, false);
    setProgress(10);
}

void IdentitySession::rewriteForDk(const DkRewriteRequest &request) {
    // A request refused leaves a running job as it is, as a Save with an entry that is no MMSI does.
    if (!m_serviceMode) {
        m_events.publish(
            identity_event::JobEnded{outcomeOf(IdentityJob::DkRewrite, IdentityOutcome::Result::NotInServiceMode)});
        return;
    }
    // A new identity behind which no firmware can follow is refused before anything is sent.
    UpdateImage image = request.image;
    Refusal refusal = Refusal::None;
    if (!image.skipHeader())
        refusal = Refusal::NoEndOfHeader;
    else if (image.remaining() < UpdateImage::kFirstPieceSize)
        refusal = Refusal::ShortPayload;
    if (refusal != Refusal::None) {
        IdentityOutcome outcome = outcomeOf(IdentityJob::DkRewrite, IdentityOutcome::Result::UpdateFileRefused);
        outcome.fileRefusal = refusal;
        m_events.publish(identity_event::JobEnded{outcome});
        return;
    }
    replaceRunningJob();
    clearShown();
    shownChanged();
    startJob(IdentityJob::DkRewrite, ScanItemSet{ScanItem::DkRead}, false);
    m_dkConfirmedOwn = request.ownMmsi;
    setProgress(10);
}

void IdentitySession::save(const IdentityEntries &entries) {
    const auto refuse = [this](ScanItem item, const mmsi::EntryCheck &check) {
        Notice notice{Notice::Kind::InvalidEntry, QString(), check.result};
        notice.item = item;
        notify(notice);
        IdentityOutcome outcome = outcomeOf(IdentityJob::Save, IdentityOutcome::Result::InvalidEntry);
        outcome.item = item;
        outcome.entryProblem = check.result;
        m_events.publish(identity_event::JobEnded{outcome});
    };

    const mmsi::EntryCheck own = mmsi::checkEntry(entries.ownMmsi, false);
    if (own.result != mmsi::EntryCheck::Result::Ok) {
        refuse(ScanItem::Mmsi, own);
        return;
    }
    // The values are stored as they pass, so a refused row leaves the ones before it stored, as a running Save then
    // writes them.
    m_toWrite.own.text = own.padded;
    m_toWrite.own.value = nmea::textToInt32(own.padded).value_or(0);
    for (int row = 0; row < nmea::kShipSlotCount; ++row) {
        const mmsi::EntryCheck cell = mmsi::checkEntry(entries.ships[static_cast<std::size_t>(row)], true);
        if (cell.result != mmsi::EntryCheck::Result::Ok) {
            refuse(shipItem(row), cell);
            return;
        }
        m_toWrite.ships[static_cast<std::size_t>(row)] = cell.padded;
    }

    replaceRunningJob();
    startJob(IdentityJob::Save, kSaveSet, true);
    m_scan.success = true;
    setProgress(10);
    clearShown();
    shownChanged();
}

void IdentitySession::stop(SessionStop why) {
    if (!m_job)
        return;
    const IdentityOutcome outcome = outcomeOf(*m_job, why == SessionStop::TimeLimit ? IdentityOutcome::Result::TimeLimit
                                                                                    : IdentityOutcome::Result::Stopped);
    m_job.reset();
    m_held.clear();
    m_scan.saving = false;
    stopScan();
    m_events.publish(identity_event::JobEnded{outcome});
}

void IdentitySession::stopScan() {
    m_scan.job = ScanItemSet{};
    enterPhase(ScanPhase::Ended);
}

bool IdentitySession::pastDeadline() const {
    // Without a job there is no deadline, so replies that arrive while idle never count as late.
    return m_job && m_clock.elapsedMs() >= m_deadline;
}

void IdentitySession::abandonJob() {
    m_scan.success = false;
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

void IdentitySession::onScanTick() {
    m_scanTimer.setEnabled(false);

    if (m_phase == ScanPhase::ReadBackPause) {
        // The pause after a SET is over: the read-back of the same item goes out, then what arrived meanwhile is
        // handled.
        sendGetRequest(m_scan.item);
        ++m_scan.trials;
        enterPhase(ScanPhase::AwaitingReply);
        releaseHeldLines();
        return;
    }

    if (m_scan.trials > 0 && m_scan.job.contains(m_scan.item) && m_scan.trials >= m_maxTrials)
        abandonJob();
    else if (!m_scan.job.isEmpty() && pastDeadline())
        abandonJob();

    if (m_scan.job.isEmpty()) {
        enterPhase(ScanPhase::Ended);
        finishReport();
        return;
    }

    while (m_scan.item != ScanItem::None && !m_scan.job.contains(m_scan.item)) {
        m_scan.item = nextItem(m_scan.item);
        m_scan.trials = 0;
    }

    setProgress(m_progress + 10);

    if (m_scan.item == ScanItem::None) {
        stopScan();
        finishReport();
        return;
    }

    m_scan.itemSet = ScanItemSet{m_scan.item};
    if (m_scan.saving) {
        sendSetRequest(m_scan.item);
        // The beacon needs time to store the value before it can be read back.
        enterPhase(ScanPhase::ReadBackPause);
        return;
    }
    sendGetRequest(m_scan.item);
    ++m_scan.trials;
    enterPhase(ScanPhase::AwaitingReply);
}

IdentityOutcome IdentitySession::jobOutcome() const {
    using Result = IdentityOutcome::Result;
    const IdentityJob job = *m_job;
    if (m_unanswered) {
        IdentityOutcome outcome = outcomeOf(job, Result::NoAnswer);
        outcome.item = m_unanswered;
        return outcome;
    }
    if (job == IdentityJob::Load || job == IdentityJob::Probe)
        return outcomeOf(job, Result::Success);
    if (job == IdentityJob::DkRewrite && m_otherBeacon) {
        IdentityOutcome outcome = outcomeOf(job, Result::OtherBeacon);
        outcome.item = ScanItem::DkRead;
        outcome.expected = m_dkConfirmedOwn.value_or(QString());
        outcome.actual = *m_otherBeacon;
        return outcome;
    }
    if (job == IdentityJob::DkRewrite && m_notNineDigits) {
        IdentityOutcome outcome = outcomeOf(job, Result::NotNineDigits);
        outcome.item = ScanItem::DkRead;
        outcome.actual = *m_notNineDigits;
        return outcome;
    }
    if (m_scan.saving && m_scan.success)
        return outcomeOf(job, Result::Success);
    IdentityOutcome outcome = outcomeOf(job, Result::ReadBackMismatch);
    outcome.item = m_mismatchItem;
    outcome.expected = m_mismatchExpected;
    outcome.actual = m_mismatchActual;
    return outcome;
}

void IdentitySession::finishReport() {
    // A report that follows a reply while idle repeats the checks below but ends no job.
    const bool jobEnds = m_job.has_value();
    const bool dkJob = m_job == IdentityJob::DkRewrite;
    IdentityOutcome outcome;
    if (jobEnds)
        outcome = jobOutcome();

    const bool noInformation = m_shown.own.text.isEmpty();
    const bool saved = m_scan.saving && m_scan.success;
    const bool failed = m_scan.saving && !m_scan.success;
    m_scan.saving = false;
    if (noInformation)
        setProgress(0);
    if (saved && dkJob) {
        log(QStringLiteral("Programming successful."));
        log(QStringLiteral("Start Bootload."));
    }
    // The outcome is settled before any box opens: what arrives while one stays open changes it no more.
    if (jobEnds) {
        m_job.reset();
        m_events.publish(identity_event::JobEnded{outcome});
    }
    if (noInformation)
        notify(Notice{Notice::Kind::NoInformation});
    if (saved && !dkJob)
        notify(Notice{Notice::Kind::ProgrammingSuccessful});
    if (failed) {
        Notice notice{Notice::Kind::ProgrammingFailed};
        notice.item = m_mismatchItem;
        notice.expected = m_mismatchExpected;
        notice.actual = m_mismatchActual;
        notify(notice);
    }
}

// ---- sending -------------------------------------------------------------------------------------------------------

void IdentitySession::sendBody(const QString &body) {
    // With the port closed nothing goes out; the trial still counts and the reply timeout runs on.
    if (!m_port.isOpen())
        return;
    const QString sentence = nmea::addChecksum(body);
    m_port.write(nmea::toWire(sentence) + QByteArrayLiteral("\r\n"));
    // The log shows the sentence with its checksum but without the line ending that went to the
    // port.
    log(QStringLiteral("--> ") + sentence);
}

void IdentitySession::sendGetRequest(ScanItem item) {
    sendBody(getBody(item));
}

void IdentitySession::sendSetRequest(ScanItem item) {
    QString body;
    if (item == ScanItem::Mmsi || item == ScanItem::DkSetMmsi)
        body = nmea::buildSetMmsi(m_toWrite);
    else if (isShipItem(item))
        body = nmea::buildSetShipId(m_toWrite.ships, slotOf(item));
    // An item counts as written only when the port is open to take its SET; noteReadBack later
    // marks as verified just the items listed here.
    if (m_port.isOpen())
        m_written.include(item);
    sendBody(body);
}

// ---- receiving -----------------------------------------------------------------------------------------------------

void IdentitySession::onReceived(const QByteArray &bytes) {
    // Adds the lines beyond the capture's limit for one delivery to those handleLine dropped
    // because the hold was full. The exchange sets the second count back to zero, so no line is
    // reported twice.
    const qint64 dropped = m_capture.feed(bytes) + std::exchange(m_droppedLines, 0);
    if (dropped > 0)
        log(received_lines::droppedLine(dropped));
}

void IdentitySession::onReplyLine(const QByteArray &data) {
    if (m_phase == ScanPhase::ReadBackPause) {
        if (m_held.size() < kMaxLinesPerDelivery)
            m_held.append(data);
        else
            ++m_droppedLines;
        return;
    }
    takeLine(data);
}

void IdentitySession::releaseHeldLines() {
    const QList<QByteArray> held = std::exchange(m_held, {});
    for (const QByteArray &line : held) {
        // A held line may start the next pause (through a tick it causes at once); the rest then waits again.
        if (m_phase == ScanPhase::ReadBackPause) {
            m_held.append(line);
            continue;
        }
        takeLine(line);
    }
}

void IdentitySession::takeLine(const QByteArray &data) {
    QString sentence = nmea::fromWire(data);
    sentence.chop(1);
    log(sentence);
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

void IdentitySession::noteReadBack(ScanItem item, const QString &expected, const QString &actual) {
    if (!m_scan.saving)
        return;
    // The exact text: a beacon that answers "1234567" or " 001234567" does not hold "001234567".
    if (actual == expected) {
        // A reply can match although no SET for its item has gone out yet; such a match does not
        // count as verified.
        if (m_written.contains(item))
            m_verified.include(item);
        return;
    }
    m_scan.success = false;
    // The first difference is kept for the outcome. The job still goes on to write the remaining
    // items.
    if (!m_mismatchItem) {
        m_mismatchItem = item;
        m_mismatchExpected = expected;
        m_mismatchActual = actual;
    }
}

void IdentitySession::applyMmsiReply(const QStringList &fields) {
    nmea::MmsiRecord mmsi;
    nmea::parseMmsi(fields, mmsi);
    m_shown.own.text = mmsi.text;
    m_firmwareVersion = fields.size() >= 5 ? fields.at(4) : QString();
    const bool expected = m_scan.job.contains(ScanItem::Mmsi) || m_scan.job.contains(ScanItem::DkRead) ||
                          m_scan.job.contains(ScanItem::DkSetMmsi);
    noteReadBack(m_scan.job.contains(ScanItem::DkSetMmsi) ? ScanItem::DkSetMmsi : ScanItem::Mmsi, m_toWrite.own.text,
                 m_shown.own.text);
    shownChanged(ScanItem::Mmsi);

    if (m_scan.job.contains(ScanItem::DkRead)) {
        m_scan.job.exclude(ScanItem::DkRead);
        if (!mmsi::isNineDigits(m_shown.own.text)) {
            // The rewrite keeps the last six digits of a nine-digit MMSI; from anything else it would invent an
            // identity, so nothing is written and the job ends.
            m_notNineDigits = m_shown.own.text;
            log(QStringLiteral("DK-Update stopped: the beacon's MMSI \"%1\" is not nine digits, nothing written.")
                    .arg(m_shown.own.text));
            return;
        }
        if (m_dkConfirmedOwn && m_shown.own.text != *m_dkConfirmedOwn) {
            // Another beacon, or one changed since the user confirmed: its identity is not rewritten.
            m_otherBeacon = m_shown.own.text;
            log(QStringLiteral("DK-Update stopped: the beacon's MMSI is \"%1\", not the %2 confirmed; nothing written.")
                    .arg(m_shown.own.text, *m_dkConfirmedOwn));
            return;
        }
        // Man-overboard devices carry MMSIs of the form 972xxxxxx.
        const QString rewritten = QStringLiteral("972") + m_shown.own.text.mid(3);
        m_shown.own.text = rewritten;
        m_toWrite.own.text = rewritten;
        m_toWrite.own.value = nmea::textToInt32(rewritten).value_or(0);
        m_scan.job.include(ScanItem::DkSetMmsi);
        m_scan.success = true;
        m_scan.saving = true;
        shownChanged(ScanItem::Mmsi);
        advanced();
    } else if (m_scan.job.contains(ScanItem::DkSetMmsi)) {
        m_scan.job.exclude(ScanItem::DkSetMmsi);
        if (!m_scan.success)
            notify(Notice{Notice::Kind::DkWriteFailed});
        advanced();
    } else {
        m_scan.job.exclude(ScanItem::Mmsi);
        if (expected)
            advanced();
    }
}

void IdentitySession::applyNshidReply(const QStringList &fields) {
    // Starts outside the valid range, so if parsing sets no slot, the check below rejects the
    // sentence.
    std::int32_t slot = -1;
    QString text;
    nmea::parseShipId(fields, slot, text);
    if (slot < 0 || slot >= nmea::kShipSlotCount)
        return;
    // An empty slot is "" in the values to write, so the marker used on the line has to be turned
    // into that before the comparison.
    if (text == nmea::kEmptySlotOnLine)
        text.clear();
    m_shown.ships[static_cast<std::size_t>(slot)] = text;
    noteReadBack(shipItem(slot), m_toWrite.ships[static_cast<std::size_t>(slot)], text);
    // Read before the item is excluded; a repeated reply for the same slot finds it gone and does
    // not count as progress.
    const bool expected = m_scan.job.contains(shipItem(slot));
    m_scan.job.exclude(shipItem(slot));
    shownChanged(shipItem(slot));
    if (expected)
        advanced();
}

void IdentitySession::rearmAfterReply() {
    // Replies keep pushing the next tick back; a line that never stops sending them must not keep the job alive.
    if (pastDeadline()) {
        onScanTick();
        return;
    }
    enterPhase(ScanPhase::ReplyReceived);
}
