/*
 * Shows a running batch on two streams, results on one and progress and messages on the other. A
 * progress update is stored per port; in live mode a timer later repaints all port lines from that
 * store, while in plain mode a line is written at once if the step or serial changed. Results and
 * messages first erase the live lines and then have them drawn again underneath, which works only
 * while m_drawnLines matches what stands on the terminal.
 */
#include "station/batch_display.h"

#include "codec/text_escape.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Redrawing more often than this only costs the terminal time.
constexpr int kRedrawIntervalMs = 100;

// Texts from a beacon or a file may hold control characters; none reaches the terminal as such.
QString printable(const QString &text) {
    return codec::escapeControlCharacters(text);
}

void put(std::FILE *stream, const QString &line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

} // namespace

BatchDisplay::BatchDisplay(const QStringList &ports, Mode mode, bool json, std::FILE *results, std::FILE *status,
                           QObject *parent)
    : QObject(parent), m_ports(ports), m_mode(mode), m_json(json), m_results(results), m_status(status) {
    for (const QString &port : ports) {
        m_progress.append(BeaconProgress{});
        // Measured on the escaped text, because that is what portLine pads; escaping can make a
        // name longer than it was given.
        m_portWidth = std::max(m_portWidth, int(printable(port).size()));
    }
    m_redrawTimer.setInterval(kRedrawIntervalMs);
    connect(&m_redrawTimer, &QTimer::timeout, this, [this] {
        if (m_dirty)
            redraw();
    });
    if (m_mode == Mode::Live) {
        m_redrawTimer.start();
        redraw();
    }
}

BatchDisplay::~BatchDisplay() = default;

QString BatchDisplay::portLine(const QString &port, const BeaconProgress &progress, int portWidth) {
    QString line = printable(port).leftJustified(portWidth) + QStringLiteral("  ") +
                   printable(progress.serial).leftJustified(9) + QStringLiteral("  ") + beaconStepText(progress.step);
    if (progress.step == BeaconStep::Updating && progress.blocksTotal > 0)
        line += QStringLiteral("  %1/%2 blocks").arg(progress.blocksSent).arg(progress.blocksTotal);
    return line;
}

QString BatchDisplay::resultLine(const BeaconResult &result, bool logged) {
    // One arg call with three texts fills the markers in a single pass, so a "%2" inside a serial
    // stays as it is.
    QString line = QStringLiteral("%1 on %2: %3")
                       .arg(printable(result.row.serial), printable(result.port), attemptOutcomeText(result.outcome));
    if (!result.message.isEmpty())
        line += QStringLiteral(": ") + printable(result.message);
    if (!logged)
        line += QStringLiteral(" [NOT IN THE LOG]");
    return line;
}

QByteArray BatchDisplay::resultJson(const BeaconResult &result, bool logged) {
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
                       {"logged", logged},
                       {"seconds", double(result.elapsedMs) / 1000.0}};
    // Without named ships the key is left out altogether; otherwise the array has eight entries,
    // with "" for an empty slot.
    if (result.row.ships) {
        QJsonArray ships;
        for (const QString &ship : *result.row.ships)
            ships.append(ship);
        object.insert("ships", ships);
    }
    return codec::escapedJson(QJsonDocument(object));
}

void BatchDisplay::showProgress(const QString &port, const BeaconProgress &progress) {
    const qsizetype index = m_ports.indexOf(port);
    if (index < 0)
        return;
    // Has to be a copy: the entry is overwritten on the next line, and the plain mode below
    // compares the old step and serial with the new ones.
    const BeaconProgress before = m_progress.at(index);
    m_progress[index] = progress;
    if (m_mode == Mode::Live) {
        m_dirty = true;
        return;
    }
    // Plain lines for logs and pipes: one per step, not one per block.
    if (before.step != progress.step || before.serial != progress.serial) {
        put(m_status, portLine(port, progress, m_portWidth));
        std::fflush(m_status);
    }
}

void BatchDisplay::showResult(const BeaconResult &result, bool logged) {
    // Both streams may end on the same terminal. Erasing flushes the status stream before the
    // result is written, and the result is flushed before the redraw, so the bytes arrive in that
    // order.
    eraseLive();
    if (m_json)
        put(m_results, QString::fromUtf8(resultJson(result, logged)));
    else
        put(m_results, resultLine(result, logged));
    std::fflush(m_results);
    if (m_mode == Mode::Live)
        redraw();
}

void BatchDisplay::showMessage(const QString &text) {
    eraseLive();
    put(m_status, text);
    std::fflush(m_status);
    if (m_mode == Mode::Live)
        redraw();
}

void BatchDisplay::eraseLive() {
    // With nothing drawn there must be no sequence at all, since terminals take "up 0 lines" as up
    // one and a line of older output would be lost. With three lines drawn the cursor goes up
    // three.
    if (m_mode != Mode::Live || m_drawnLines == 0)
        return;
    // Cursor up over the live lines, then clear to the end of the screen.
    std::fprintf(m_status, "\x1b[%dA\r\x1b[J", m_drawnLines);
    m_drawnLines = 0;
    std::fflush(m_status);
}

void BatchDisplay::redraw() {
    eraseLive();
    for (qsizetype i = 0; i < m_ports.size(); ++i)
        put(m_status, portLine(m_ports.at(i), m_progress.at(i), m_portWidth));
    m_drawnLines = int(m_ports.size());
    m_dirty = false;
    std::fflush(m_status);
}

void BatchDisplay::finish() {
    if (m_mode != Mode::Live)
        return;
    // Stopped first, so that no later tick repaints over what the caller prints next. The redraw
    // then leaves the last state of each port standing.
    m_redrawTimer.stop();
    redraw();
}
