#include "cli/batch_display.h"

#include "codec/text_escape.h"
#include "platform/console.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

// The status without its reason: "FAILED, set it aside".
StatusText withoutReason(StatusText status) {
    if (status.reason.isEmpty())
        return status;
    status.reason.clear();
    status.before = status.before.trimmed();
    if (status.before.endsWith(QLatin1Char(':')) || status.before.endsWith(QLatin1Char('(')))
        status.before.chop(1);
    if (status.after == QLatin1String(")"))
        status.after.clear();
    return status;
}

QString tailOf(const PortView &view) {
    return view.next.isEmpty() ? QString() : QStringLiteral("  next ") + printable(view.next);
}

// Room for the port's name and the serial column ahead of it, at the least, for this line.
int fixedLength(const PortView &view) {
    const StatusText status = withoutReason(statusOf(view));
    return 2 + 9 + 2 + int(status.before.size() + status.after.size() + tailOf(view).size());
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
    if (m_mode == Mode::Live) {
        m_redrawTimer.start();
        redraw();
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
    const QString head =
        portName(port, portWidth) + QStringLiteral("  ") + serial.leftJustified(9) + QStringLiteral("  ");
    const QString tail = tailOf(view);
    StatusText status = statusOf(view);
    const auto whole = [&] { return head + status.before + status.reason + status.after + tail; };
    const int over = int(whole().size()) - room;
    if (over > 0 && !status.reason.isEmpty()) {
        // The end of the reason goes, and all of it when too little would be left; its beginning says what happened.
        const int keep = int(status.reason.size()) - over - int(kEllipsis.size());
        status = keep >= 8 ? StatusText{status.before, status.reason.left(keep) + kEllipsis, status.after}
                           : withoutReason(status);
    }
    return cut(whole(), room);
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
    showMessage(problem.isEmpty() ? QStringLiteral("The production log can be written again.")
                                  : QStringLiteral("The production log cannot be written (%1): no new beacon is "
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
                              "to prepare it again, or declare it scrapped (orvane-cli log --scrap %1 --reason TEXT).")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.detail);
    case Kind::LeftOpenPreparedAgain:
        return QStringLiteral("%1: the beacon holds serial %2, which an earlier run was preparing when it ended; it is "
                              "prepared again.")
            .arg(notice.port, notice.serial);
    case Kind::OutcomeKeptNowhere:
        return QStringLiteral("The outcome of serial %1 on %2 could not be kept, neither in the log nor in the journal "
                              "(%3): note it down. No new beacon is started.")
            .arg(notice.serial, notice.port, notice.detail);
    case Kind::LeftOpenGoesOn:
        return QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, before "
                              "anything of it was written; no beacon on the ports holds it, so the next fresh beacon "
                              "on %3 is prepared for it.")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.port);
    case Kind::LeftOpenStaysOpen:
        return QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, and no "
                              "port holds a beacon with its serial or own MMSI. It stays open until a batch on %3 "
                              "reads the beacon there.")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.port);
    case Kind::LeftOpenHeld:
        return QStringLiteral("Serial %1 (plan line %2) was being prepared on %3 when an earlier run ended, and no "
                              "port holds a beacon with its serial or own MMSI. It may be in the beacon that was on "
                              "%3: connect that beacon there, or declare it scrapped (orvane-cli log --scrap %1 "
                              "--reason TEXT) and run the batch again.")
            .arg(notice.serial)
            .arg(notice.planLine)
            .arg(notice.port);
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

QStringList BatchDisplay::liveLines(int width) const {
    QStringList lines;
    const int portWidth = portWidthFor(m_ports, m_views, width);
    for (qsizetype i = 0; i < m_ports.size(); ++i)
        lines.append(portLine(m_ports.at(i), m_views.at(i), portWidth, width));
    lines.append(countsLine(m_counts, m_elapsedMs ? m_elapsedMs() : m_clock.elapsed(), width));
    if (!m_logProblem.isEmpty())
        lines.append(cut(QStringLiteral("PRODUCTION LOG AWAY: %1").arg(printable(m_logProblem)),
                         std::max(width, kNarrowest) - 1));
    return lines;
}

void BatchDisplay::eraseLive() {
    if (m_mode != Mode::Live || m_drawn.isEmpty())
        return;
    // The rows the lines take now: one each, unless the terminal became narrower since and wrapped them.
    const int now = std::max(width(), 1);
    int rows = 0;
    for (const int length : m_drawn)
        rows += std::max(1, (length + now - 1) / now);
    // Cursor up over the live lines, then clear to the end of the screen.
    std::fprintf(m_status, "\x1b[%dA\r\x1b[J", rows);
    m_drawn.clear();
    std::fflush(m_status);
}

void BatchDisplay::redraw() {
    if (m_mode != Mode::Live)
        return;
    eraseLive();
    const int now = width();
    for (const QString &line : liveLines(now)) {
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
