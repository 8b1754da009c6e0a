#include "cli/batch_display.h"

#include "codec/text_escape.h"
#include "platform/console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <algorithm>
#include <climits>

namespace {

// Redrawing more often than this only costs the terminal time.
constexpr int kRedrawIntervalMs = 100;
constexpr int kDefaultWidth = 80;
// Narrower than this, lines are only cut.
constexpr int kNarrowest = 20;
// A port's name is not shortened below this.
constexpr int kShortestPortName = 6;
const QString kEllipsis = QStringLiteral("...");

// Texts from a beacon or a file may hold control characters; none reaches the terminal as such.
QString printable(const QString &text) {
    return codec::escapeControlCharacters(text);
}

void put(std::FILE *stream, const QString &line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

QString keptText(KeptIn kept) {
    switch (kept) {
    case KeptIn::Log:
        return QStringLiteral("log");
    case KeptIn::Journal:
        return QStringLiteral("journal");
    case KeptIn::Nowhere:
        return QStringLiteral("none");
    }
    return {};
}

// What a port's line says after its serial: a fixed beginning and end, and a reason between them that may be
// shortened.
struct StatusText {
    QString before;
    QString reason;
    QString after;
};

bool beaconGone(const PortView &view) {
    return view.beaconGone && (view.state == PortView::State::Done || view.state == PortView::State::Failed ||
                               view.state == PortView::State::NotPrepared);
}

StatusText statusOf(const PortView &view) {
    const QString reason = printable(view.reason);
    if (beaconGone(view))
        return {QStringLiteral("connect the next beacon"), {}, {}};
    switch (view.state) {
    case PortView::State::Looking:
        return {QStringLiteral("reading the beacon"), {}, {}};
    case PortView::State::Preparing: {
        // Before the preparer names its first step.
        QString text = view.step == BeaconStep::Looking ? QStringLiteral("starting") : beaconStepText(view.step);
        if (view.step == BeaconStep::Updating && view.blocksTotal > 0)
            text += QStringLiteral(" %1/%2 blocks").arg(view.blocksSent).arg(view.blocksTotal);
        return {text, {}, {}};
    }
    case PortView::State::Done:
        return {QStringLiteral("done, remove it"), {}, {}};
    case PortView::State::Failed:
        return {QStringLiteral("FAILED: "), reason, QStringLiteral(", set it aside")};
    case PortView::State::NotPrepared:
        return {QStringLiteral("NOT PREPARED: "), reason, QStringLiteral(", set it aside")};
    case PortView::State::HeldForBeacon:
        return {QStringLiteral("NOT PREPARED: "), reason, {}};
    case PortView::State::NotLogged:
        return {QStringLiteral("NOT LOGGED: keep this beacon on the port"), {}, {}};
    case PortView::State::NoBeacon:
        return reason.isEmpty() ? StatusText{QStringLiteral("connect a beacon"), {}, {}}
                                : StatusText{QStringLiteral("connect a beacon ("), reason, QStringLiteral(")")};
    case PortView::State::WaitingForLog:
        return {QStringLiteral("waiting for the production log"), {}, {}};
    case PortView::State::WaitingForRow:
        return {QStringLiteral("waiting: "), reason, {}};
    case PortView::State::Finished:
        return {reason.isEmpty() ? QStringLiteral("finished") : reason, {}, {}};
    }
    return {};
}

QString tailOf(const PortView &view, bool narrow = false) {
    if (view.next.isEmpty())
        return {};
    return (narrow ? QStringLiteral(" next ") : QStringLiteral("  next ")) + printable(view.next);
}

// The same status in fewer words, for narrow terminals.
StatusText narrowed(StatusText status) {
    if (status.after == QLatin1String(", set it aside"))
        status.after = QStringLiteral(", set aside");
    return status;
}

// Room for the port's name and the serial column ahead of it, at the least, for this line: a reason keeps at least
// this many characters and the ellipsis.
constexpr int kShortestReason = 8;
// Less than this, with its ellipsis, and the reason says nothing.
constexpr int kLeastReason = 7;

int fixedLength(const PortView &view) {
    const StatusText status = statusOf(view);
    const int reason = status.reason.isEmpty() ? 0 : kShortestReason + int(kEllipsis.size());
    return 2 + 9 + 2 + int(status.before.size() + status.after.size() + tailOf(view).size()) + reason;
}

// A port's name in at most `width` characters: a long one keeps its end, where names differ.
QString portName(const QString &port, int width) {
    const QString name = printable(port);
    if (name.size() <= width)
        return name.leftJustified(width);
    return kEllipsis + name.right(std::max(0, width - int(kEllipsis.size())));
}

QString cut(const QString &line, int room) {
    return line.size() <= room ? line : line.left(std::max(0, room));
}

// A reason shortened to `room` characters with an ellipsis, never to nothing: at least its first character stays.
QString shortened(const QString &reason, int room) {
    if (reason.size() <= room)
        return reason;
    qsizetype keep = std::max(1, room - int(kEllipsis.size()));
    // Cut between words when a word would be cut (a number cut short reads as another number), unless too little
    // would be left.
    if (reason.at(keep) != QLatin1Char(' ')) {
        const qsizetype space = reason.lastIndexOf(QLatin1Char(' '), keep - 1);
        if (space >= std::min<qsizetype>(kShortestReason, keep))
            keep = space;
    }
    return reason.left(keep) + kEllipsis;
}

// The port's state in a few words for a cell among others: no hand is needed there.
QString briefStatus(const PortView &view) {
    switch (view.state) {
    case PortView::State::Looking:
        return QStringLiteral("reading");
    case PortView::State::Preparing:
        switch (view.step) {
        case BeaconStep::Looking:
            return QStringLiteral("starting");
        case BeaconStep::Reading:
        case BeaconStep::Verifying:
            return QStringLiteral("reading");
        case BeaconStep::Updating:
            return view.blocksTotal > 0 ? QStringLiteral("upd %1/%2").arg(view.blocksSent).arg(view.blocksTotal)
                                        : QStringLiteral("update");
        case BeaconStep::WritingRecord:
            return QStringLiteral("record");
        case BeaconStep::ReadingDeviceInfo:
            return QStringLiteral("device info");
        case BeaconStep::WritingIdentities:
            return QStringLiteral("identities");
        case BeaconStep::BeaconThere:
        case BeaconStep::PortQuiet:
            return QStringLiteral("waiting");
        }
        break;
    case PortView::State::WaitingForLog:
        return QStringLiteral("waits for the log");
    case PortView::State::WaitingForRow:
        return QStringLiteral("waits for a row");
    case PortView::State::Finished:
        return QStringLiteral("finished");
    default:
        break;
    }
    return statusOf(view).before.trimmed();
}

// The kind of work that a port which needs no hand is doing, for the summary line.
QString workOf(const PortView &view) {
    switch (view.state) {
    case PortView::State::Preparing:
        return view.step == BeaconStep::Updating ? QStringLiteral("updating") : QStringLiteral("preparing");
    case PortView::State::Looking:
        return QStringLiteral("reading");
    case PortView::State::Finished:
        return QStringLiteral("finished");
    default:
        return QStringLiteral("waiting");
    }
}

// The beginning all names share, without the digits it ends in (ttyUSB1 and ttyUSB12 share ttyUSB); none of a single
// name, or one that would leave a name empty.
QString commonBeginning(const QStringList &names) {
    if (names.size() < 2)
        return {};
    QString common = names.first();
    for (const QString &name : names) {
        qsizetype same = 0;
        while (same < common.size() && same < name.size() && common.at(same) == name.at(same))
            ++same;
        common.truncate(same);
    }
    while (!common.isEmpty() && common.back().isDigit())
        common.chop(1);
    for (const QString &name : names)
        if (name.size() <= common.size())
            return {};
    return common;
}

// Ports whose beacon needs the operator's hand come first: one to set aside, then one to remove, then an empty port.
int needsHand(const PortView &view) {
    if (beaconGone(view))
        return 3;
    switch (view.state) {
    case PortView::State::Failed:
    case PortView::State::NotPrepared:
        return 1;
    case PortView::State::Done:
        return 2;
    case PortView::State::NoBeacon:
        return 3;
    default:
        return 0;
    }
}

} // namespace

BatchDisplay::BatchDisplay(const QStringList &ports, Mode mode, bool json, std::FILE *results, std::FILE *status,
                           QObject *parent)
    : QObject(parent), m_ports(ports), m_mode(mode), m_json(json), m_results(results), m_status(status) {
    for (const QString &port : ports) {
        m_views.append(PortView{});
        m_plainShown.append(QString());
        m_portWidth = std::max(m_portWidth, int(printable(port).size()));
    }
    m_clock.start();
    m_redrawTimer.setInterval(kRedrawIntervalMs);
    connect(&m_redrawTimer, &QTimer::timeout, this, [this] {
        // A terminal made narrower has rewrapped the lines: they are drawn again at the new width.
        if (m_dirty || width() != m_drawnWidth)
            redraw();
    });
    // The first lines come with the first tick, drawn at the size the terminal has then.
    if (m_mode == Mode::Live) {
        m_dirty = true;
        m_redrawTimer.start();
    }
}

BatchDisplay::~BatchDisplay() = default;

int BatchDisplay::width() const {
    if (m_width)
        return m_width();
    if (const int columns = console::columns(m_status); columns > 0)
        return columns;
    bool ok = false;
    const int columns = qEnvironmentVariable("COLUMNS").toInt(&ok);
    return ok && columns > 0 ? columns : kDefaultWidth;
}

QString BatchDisplay::portLine(const QString &port, const PortView &view, int portWidth, int width) {
    const int room = std::max(width, kNarrowest) - 1;
    const QString serial = beaconGone(view) || view.serial.isEmpty() ? QStringLiteral("-") : printable(view.serial);
    QString head = portName(port, portWidth) + QStringLiteral("  ") + serial.leftJustified(9) + QStringLiteral("  ");
    QString tail = tailOf(view);
    StatusText status = statusOf(view);
    const auto whole = [&] { return head + status.before + status.reason + status.after + tail; };
    if (whole().size() > room && !status.reason.isEmpty()) {
        // The end of the reason goes; its beginning says what happened. When too little of it would be left, the
        // rest of the line takes fewer words.
        const QString reason = status.reason;
        status.reason.clear();
        const int least = kShortestReason + int(kEllipsis.size());
        if (room - int(whole().size()) < least) {
            head = portName(port, portWidth) + QLatin1Char(' ') + serial.leftJustified(9) + QLatin1Char(' ');
            tail = tailOf(view, true);
            status = narrowed(status);
        }
        // The next serial goes, whole, before the reason would shrink to almost nothing; then what to do with it.
        if (room - int(whole().size()) < kLeastReason)
            tail.clear();
        if (room - int(whole().size()) < kLeastReason)
            status.after.clear();
        status.reason = shortened(reason, room - int(whole().size()));
    }
    // A serial is never cut: the next one goes whole when there is no room for it.
    if (whole().size() > room)
        tail.clear();
    return cut(whole(), room);
}

QString BatchDisplay::portCell(const QString &label, const PortView &view, int width) {
    const bool gone = beaconGone(view) || view.serial.isEmpty();
    const QString head = label + QLatin1Char(' ') +
                         (gone ? QStringLiteral("-") : printable(view.serial)).leftJustified(9) + QLatin1Char(' ');
    const QString next = printable(view.next);
    // The first of the texts that fits; the last one is cut if none does, but a serial in it is never cut.
    const auto firstFitting = [&](const QStringList &texts) {
        for (const QString &text : texts)
            if (head.size() + text.size() <= width)
                return head + text;
        return cut(head + texts.last(), width);
    };
    // A cell too narrow for the serial leaves it out rather than cut it.
    if (head.size() + 1 > width) {
        QString state = needsHand(view) == 0 ? briefStatus(view) : statusOf(view).before.trimmed();
        if (state.endsWith(QLatin1Char(':')) || state.endsWith(QLatin1Char('(')))
            state.chop(1);
        return cut(label + QLatin1Char(' ') + state, width);
    }
    const auto withReason = [&](const QString &word, const QString &shortWord) {
        const QString reason = printable(view.reason);
        const int room = width - int(head.size() + word.size());
        if (reason.isEmpty())
            return firstFitting({word.trimmed()});
        if (room >= kLeastReason || shortWord.isEmpty())
            return head + word + shortened(reason, room);
        return head + shortWord + shortened(reason, width - int(head.size() + shortWord.size()));
    };
    if (needsHand(view) == 0)
        return cut(head + briefStatus(view), width);
    if (beaconGone(view) || view.state == PortView::State::NoBeacon) {
        if (!view.reason.isEmpty() && !beaconGone(view))
            return withReason(QStringLiteral("connect: "), {});
        if (next.isEmpty())
            return firstFitting({QStringLiteral("connect a beacon"), QStringLiteral("connect")});
        return firstFitting(
            {QStringLiteral("connect, next ") + next, QStringLiteral("next ") + next, QStringLiteral("connect")});
    }
    switch (view.state) {
    case PortView::State::Done:
        return next.isEmpty() ? firstFitting({QStringLiteral("DONE, remove it"), QStringLiteral("DONE, remove")})
                              : firstFitting({QStringLiteral("DONE, remove it, next ") + next,
                                              QStringLiteral("DONE, remove it"), QStringLiteral("DONE, remove")});
    case PortView::State::Failed:
        return withReason(QStringLiteral("FAILED: "), QStringLiteral("FAILED "));
    case PortView::State::NotPrepared:
        return withReason(QStringLiteral("NOT PREPARED: "), QStringLiteral("NOT PREP. "));
    default:
        return cut(head + briefStatus(view), width);
    }
}

int BatchDisplay::portWidthFor(const QStringList &ports, const QList<PortView> &views, int width) {
    int portWidth = 0;
    for (const QString &port : ports)
        portWidth = std::max(portWidth, int(printable(port).size()));
    // Names are shortened, alike on every line, until each line fits without its reason.
    int longest = 0;
    for (const PortView &view : views)
        longest = std::max(longest, fixedLength(view));
    const int room = std::max(width, kNarrowest) - 1;
    return std::min(portWidth, std::max(kShortestPortName, room - longest));
}

QString BatchDisplay::countsLine(const BatchCounts &counts, qint64 elapsedMs, int width) {
    const QString rate = counts.done > 0 && elapsedMs > 0
                             ? QString::number(qRound(double(counts.done) * 3600000.0 / double(elapsedMs)))
                             : QStringLiteral("-");
    return cut(QStringLiteral("done %1   failed %2   remaining %3   per hour %4")
                   .arg(counts.done)
                   .arg(counts.failed)
                   .arg(counts.remaining)
                   .arg(rate),
               std::max(width, kNarrowest) - 1);
}

QString BatchDisplay::resultLine(const BeaconResult &result, KeptIn kept) {
    QString line = QStringLiteral("%1 on %2: %3")
                       .arg(printable(result.row.serial), printable(result.port), attemptOutcomeText(result.outcome));
    if (!result.message.isEmpty())
        line += QStringLiteral(": ") + printable(result.message);
    if (kept == KeptIn::Journal)
        line += QStringLiteral(" [in the journal, for the log]");
    else if (kept == KeptIn::Nowhere)
        line += QStringLiteral(" [NOT IN THE LOG]");
    return line;
}

QByteArray BatchDisplay::resultJson(const BeaconResult &result, KeptIn kept) {
    QJsonObject object{{"line", result.row.line},
                       {"serial", result.row.serial},
                       {"model", result.row.model},
                       {"hw_rev", result.row.hwRevision},
                       {"date", result.date},
                       {"own_mmsi", result.row.ownMmsi},
                       {"port", result.port},
                       {"outcome", attemptOutcomeText(result.outcome)},
                       {"done", result.done()},
                       {"message", result.message},
                       {"record_crc", result.recordCrc},
                       {"firmware_before", result.firmwareBefore},
                       {"firmware_after", result.firmwareAfter},
                       {"firmware_updated", result.firmwareUpdated},
                       {"own_mmsi_before", result.ownMmsiBefore},
                       {"serial_before", result.serialBefore},
                       {"logged", kept == KeptIn::Log},
                       {"kept", keptText(kept)},
                       {"seconds", double(result.elapsedMs) / 1000.0}};
    if (result.row.ships) {
        QJsonArray ships;
        for (const QString &ship : *result.row.ships)
            ships.append(ship);
        object.insert("ships", ships);
    }
    return codec::escapedJson(QJsonDocument(object));
}

int BatchDisplay::height() const {
    if (m_height)
        return m_height();
    if (const int lines = console::rows(m_status); lines > 0)
        return lines;
    bool ok = false;
    const int lines = qEnvironmentVariable("LINES").toInt(&ok);
    return ok && lines > 0 ? lines : 0;
}

QString BatchDisplay::plainKey(const PortView &view) const {
    PortView key = view;
    key.blocksSent = 0;
    key.blocksTotal = 0;
    return portLine(QString(), key, 0, 100000);
}

void BatchDisplay::showPort(const QString &port, const PortView &view) {
    const qsizetype index = m_ports.indexOf(port);
    if (index < 0)
        return;
    m_views[index] = view;
    if (m_mode == Mode::Live) {
        m_dirty = true;
        return;
    }
    // Plain lines for logs and pipes: one per change of what the line says, not one per block.
    const QString key = plainKey(view);
    if (key == m_plainShown.at(index))
        return;
    m_plainShown[index] = key;
    put(m_status, portLine(port, view, m_portWidth, 100000));
    std::fflush(m_status);
}

void BatchDisplay::showCounts(const BatchCounts &counts) {
    if (counts == m_counts)
        return;
    m_counts = counts;
    m_dirty = true;
}

void BatchDisplay::showLogState(const QString &problem) {
    if (problem == m_logProblem)
        return;
    m_logProblem = problem;
    // That it is back, and what came back with it, the batch says in its own message.
    if (problem.isEmpty()) {
        m_dirty = true;
        return;
    }
    showMessage(QStringLiteral("The production log cannot be written (%1): no new beacon is "
                               "started; outcomes go into the journal until it can.")
                    .arg(printable(problem)));
}

void BatchDisplay::showResult(const BeaconResult &result, KeptIn kept) {
    eraseLive();
    put(m_results, m_json ? QString::fromUtf8(resultJson(result, kept)) : resultLine(result, kept));
    std::fflush(m_results);
    if (m_mode == Mode::Live) {
        redraw();
        return;
    }
    put(m_status, countsLine(m_counts, m_elapsedMs ? m_elapsedMs() : m_clock.elapsed(), 100000));
    std::fflush(m_status);
}

QString BatchDisplay::noticeText(const BatchNotice &notice) {
    using Kind = BatchNotice::Kind;
    const auto orUnknown = [](const QString &value) { return value.isEmpty() ? QStringLiteral("?") : value; };
    // A text of the row left open: its serial (%1), its plan line (%2) and the port it was being prepared on (%3).
    const auto ofRow = [&notice](const QString &text) {
        return text.arg(notice.serial).arg(notice.planLine).arg(notice.port);
    };
    switch (notice.kind) {
    case Kind::LeftOpenNotInPlan:
        return QStringLiteral(
                   "An attempt on serial %1 (own MMSI %2) that an earlier run left open is not a row of this "
                   "plan; it stays open.")
            .arg(notice.serial, notice.ownMmsi);
    case Kind::SetAside:
        return QStringLiteral("%1: the beacon (serial %2, own MMSI %3) is not prepared: %4. Set it aside.")
            .arg(notice.port, orUnknown(notice.serial), orUnknown(notice.ownMmsi), notice.detail);
    case Kind::HeldByItsBeacon:
        return QStringLiteral("Serial %1 (plan line %2) is not given to a fresh beacon: it is %3. Connect that beacon "
                              "to prepare it again, or declare it scrapped (orvane-cli log --scrap %4 --reason TEXT).")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.detail, notice.holderSerial.isEmpty() ? notice.serial : notice.holderSerial);
    case Kind::LeftOpenPreparedAgain:
        return QStringLiteral("%1: the beacon holds serial %2, which an earlier run was preparing when it ended; it is "
                              "prepared again.")
            .arg(notice.port, notice.serial);
    case Kind::OutcomeKeptNowhere:
        return QStringLiteral("The outcome of serial %1 on %2 could not be kept, neither in the log nor in the journal "
                              "(%3): note it down. No new beacon is started.")
            .arg(notice.serial, notice.port, notice.detail);
    case Kind::LeftOpenGoesOn:
        return ofRow(
            QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, before "
                           "anything of it was written; no beacon on the ports holds it, so the next fresh beacon "
                           "on %3 is prepared for it."));
    case Kind::LeftOpenStaysOpen:
        return ofRow(
            QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, and no "
                           "port holds a beacon with its serial or own MMSI. It stays open until a batch on %3 "
                           "reads the beacon there."));
    case Kind::LeftOpenHeld:
        return ofRow(
            QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, and no "
                           "port holds a beacon with its serial or own MMSI. It may be in the beacon that was on "
                           "%3: connect that beacon there, or declare it scrapped (orvane-cli log --scrap %1 "
                           "--reason TEXT) and run the batch again."));
    case Kind::OfferedAgain:
        return ofRow(QStringLiteral("Serial %1 (plan line %2) is offered again: nothing of it was written into the "
                                    "beacon that failed on %3, and that beacon was set aside."));
    case Kind::NotOfferedAgain:
        return QStringLiteral("Serial %1 (plan line %2) failed on %3 beacons in this run: it is not offered again "
                              "before the next run. Check its row of the plan.")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.count);
    case Kind::LogBack:
        return notice.count > 0 ? QStringLiteral("The production log can be written again: %1 outcome(s) from the "
                                                 "journal are in it now.")
                                      .arg(notice.count)
                                : QStringLiteral("The production log can be written again.");
    }
    return {};
}

void BatchDisplay::showNotice(const BatchNotice &notice) {
    showMessage(noticeText(notice));
}

void BatchDisplay::showMessage(const QString &text) {
    eraseLive();
    put(m_status, text);
    std::fflush(m_status);
    if (m_mode == Mode::Live)
        redraw();
}

QStringList BatchDisplay::liveLines(int width, int height) const {
    const int room = std::max(width, kNarrowest) - 1;
    QStringList footer{countsLine(m_counts, m_elapsedMs ? m_elapsedMs() : m_clock.elapsed(), width)};
    if (!m_logProblem.isEmpty())
        footer.append(cut(QStringLiteral("PRODUCTION LOG AWAY: %1").arg(printable(m_logProblem)), room));
    // The row the cursor waits on stays free, so that the lines never scroll the screen.
    const int budget = height > 0 ? std::max(1, height - 1 - int(footer.size())) : INT_MAX;
    const qsizetype count = m_ports.size();
    QStringList lines;
    if (count <= budget) {
        const int portWidth = portWidthFor(m_ports, m_views, width);
        for (qsizetype i = 0; i < count; ++i)
            lines.append(portLine(m_ports.at(i), m_views.at(i), portWidth, width));
        return lines + footer;
    }

    // Too many ports for a line each: those that need a hand first, on a line of their own; the others in columns,
    // a few words each, under a line that sums them up.
    QList<qsizetype> hand;
    QList<qsizetype> fine;
    for (qsizetype i = 0; i < count; ++i)
        (needsHand(m_views.at(i)) > 0 ? hand : fine).append(i);
    std::stable_sort(hand.begin(), hand.end(),
                     [this](qsizetype a, qsizetype b) { return needsHand(m_views.at(a)) < needsHand(m_views.at(b)); });
    QMap<QString, int> work;
    for (const qsizetype i : fine)
        ++work[workOf(m_views.at(i))];
    QStringList kinds;
    for (auto it = work.cbegin(); it != work.cend(); ++it)
        kinds.append(QStringLiteral("%1 %2").arg(it.value()).arg(it.key()));
    QString summary =
        QStringLiteral("%1 of %2 ports need you, first; %3 fine").arg(hand.size()).arg(count).arg(fine.size());
    if (!kinds.isEmpty())
        summary += QStringLiteral(": ") + kinds.join(QStringLiteral(", "));
    // In the cells, names without the beginning they all share (then named on the summary line), numbers whole.
    const QString common = commonBeginning(m_ports);
    QStringList names;  // as they are, for the lines
    QStringList labels; // escaped and of one width, for the cells
    int longestLabel = 0;
    for (const QString &port : m_ports) {
        names.append(port.mid(common.size()));
        labels.append(printable(names.last()));
        longestLabel = std::max(longestLabel, int(labels.last().size()));
    }
    for (QString &label : labels)
        label = label.leftJustified(longestLabel);
    if (!common.isEmpty())
        summary = QStringLiteral("%1*: ").arg(printable(common)) + summary;
    // Cut after a whole word.
    if (summary.size() > room) {
        summary.truncate(room + 1);
        summary.truncate(std::max(qsizetype(0), summary.lastIndexOf(QLatin1Char(' '))));
        while (summary.endsWith(QLatin1Char(',')) || summary.endsWith(QLatin1Char(':')) ||
               summary.endsWith(QLatin1Char(';')))
            summary.chop(1);
    }
    constexpr int kGap = 2;
    // Cells of at most `cellWidth` characters, `columns` to a row, in the order given.
    const auto grid = [&](const QList<qsizetype> &order, int columns, int cellWidth) {
        QStringList rows;
        for (qsizetype at = 0; at < order.size(); at += columns) {
            QString row;
            const qsizetype end = std::min(order.size(), at + columns);
            for (qsizetype i = at; i < end; ++i) {
                const QString cell = portCell(labels.at(order.at(i)), m_views.at(order.at(i)), cellWidth);
                row += i + 1 < end ? cell.leftJustified(cellWidth + kGap) : cell;
            }
            rows.append(row);
        }
        return rows;
    };
    // The width a cell needs to say everything, and so how many go to a row.
    const auto natural = [&](const QList<qsizetype> &order) {
        int widest = 1;
        for (const qsizetype i : order)
            widest = std::max(widest, int(portCell(labels.at(i), m_views.at(i), 100000).size()));
        return std::min(widest, room);
    };
    // The fewest columns that take `cells` in `rows` rows, and the width each can have then.
    const auto layout = [&](qsizetype cells, int rowsLeft, int widest) {
        const int columns =
            std::max({1, int((cells + rowsLeft - 1) / std::max(1, rowsLeft)), (room + kGap) / (widest + kGap)});
        return std::pair{columns, std::min(widest, std::max(1, (room - kGap * (columns - 1)) / columns))};
    };

    // Those that need a hand on lines of their own, the others in cells wide enough for their few words; when that
    // takes too many rows, only the beacons to set aside keep their lines (their reasons need the room); at last
    // every port takes a cell, as many columns as the rows left need.
    qsizetype setAside = 0;
    while (setAside < hand.size() && needsHand(m_views.at(hand.at(setAside))) == 1)
        ++setAside;
    const int portWidth = portWidthFor(names, m_views, width);
    for (const qsizetype onLines : {hand.size(), setAside}) {
        const QList<qsizetype> inCells = hand.mid(onLines) + fine;
        if (inCells.isEmpty() || onLines + 2 > budget)
            continue;
        const auto [columns, cellWidth] = layout(inCells.size(), budget - 1 - int(onLines), natural(inCells));
        // The ports that are fine say all their few words.
        bool whole = true;
        for (const qsizetype i : fine)
            whole = whole && portCell(labels.at(i), m_views.at(i), cellWidth).size() ==
                                 portCell(labels.at(i), m_views.at(i), 100000).size();
        const QStringList cells = grid(inCells, columns, cellWidth);
        if (!whole || onLines + 1 + cells.size() > budget)
            continue;
        for (const qsizetype i : hand.mid(0, onLines))
            lines.append(portLine(names.at(i), m_views.at(i), portWidth, width));
        return lines + QStringList{summary} + cells + footer;
    }
    const QList<qsizetype> all = hand + fine;
    const auto [columns, cellWidth] = layout(all.size(), budget - 1, natural(all));
    return QStringList{summary} + grid(all, columns, cellWidth) + footer;
}

void BatchDisplay::eraseLive() {
    if (m_mode != Mode::Live || m_drawn.isEmpty())
        return;
    // The rows the lines take now: one each, unless the terminal became narrower since and wrapped them.
    const int now = std::max(width(), 1);
    int rows = 0;
    for (const int length : m_drawn)
        rows += std::max(1, (length + now - 1) / now);
    // Cursor up over the live lines, then clear to the end of the screen; never above the screen's top, where the
    // cursor cannot go (a screen made lower since has scrolled the lines above it away).
    if (const int screen = height(); screen > 0)
        rows = std::min(rows, screen - 1);
    // The first row is cleared on its own: clearing to the end of the screen from its top-left corner is taken by
    // some terminals (tmux) as clearing the whole screen, which they first scroll into the scrollback.
    std::fprintf(m_status, "\x1b[%dA\r\x1b[2K\x1b[B\x1b[J\x1b[A", rows);
    m_drawn.clear();
    std::fflush(m_status);
}

void BatchDisplay::redraw() {
    if (m_mode != Mode::Live)
        return;
    eraseLive();
    const int now = width();
    for (const QString &line : liveLines(now, height())) {
        put(m_status, line);
        m_drawn.append(int(line.size()));
    }
    m_drawnWidth = now;
    m_dirty = false;
    std::fflush(m_status);
}

void BatchDisplay::finish() {
    if (m_mode != Mode::Live)
        return;
    m_redrawTimer.stop();
    redraw();
}
