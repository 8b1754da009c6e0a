#pragma once

#include "station/batch_runner.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <functional>

// What a batch shows while it runs. On a terminal: one line per port (the serial of the beacon on it, what is done with
// it, and the serial it prepares next), a line of counters below them and, while the production log cannot be
// written, a line that says so; redrawn in place, each line cut to the terminal's width so that none wraps, with each
// finished beacon's line and every message printed above them. When the terminal has fewer rows than the ports, the
// ports that need the operator's hand keep a line each, first, and the others share rows, a few words each, under a
// line that sums them up; the live lines never take the whole screen, so none scrolls away and is left behind.
// Otherwise: a plain line whenever a port's line changes (not for every block). Results go to `results` (one line per
// beacon, or one JSON object per beacon), the rest to `status`.
class BatchDisplay : public QObject {
    Q_OBJECT
public:
    enum class Mode { Live, Plain };

    BatchDisplay(const QStringList &ports, Mode mode, bool json, std::FILE *results, std::FILE *status,
                 QObject *parent = nullptr);
    ~BatchDisplay() override;

    // The terminal's width in columns; by default asked of `status` (then $COLUMNS, then 80) at every redraw.
    void setWidthSource(std::function<int()> width) { m_width = std::move(width); }
    // The terminal's height in rows; by default asked of `status` (then $LINES); 0: no limit.
    void setHeightSource(std::function<int()> height) { m_height = std::move(height); }
    // The clock the counters' rate per hour is measured on; by default the time since the display was made.
    void setElapsedSource(std::function<qint64()> elapsedMs) { m_elapsedMs = std::move(elapsedMs); }

    void showPort(const QString &port, const PortView &view);
    void showCounts(const BatchCounts &counts);
    // Empty: the log can be written.
    void showLogState(const QString &problem);
    void showResult(const BeaconResult &result, KeptIn kept);
    void showMessage(const QString &text);
    void showNotice(const BatchNotice &notice);
    // Draws the live lines as they stand now (the tests call it; a timer does while the batch runs).
    void redraw();
    // The live lines as they stand, left on the terminal; later output goes below.
    void finish();

    static QByteArray resultJson(const BeaconResult &result, KeptIn kept);
    // The words of a notice of the station.
    static QString noticeText(const BatchNotice &notice);
    static QString resultLine(const BeaconResult &result, KeptIn kept);
    // A port's line, at most `width` - 1 characters: a long reason is cut short (never to nothing), so that what is to
    // be done and the next serial stay; a serial is never cut.
    static QString portLine(const QString &port, const PortView &view, int portWidth, int width);
    // A port in a cell of at most `width` characters among others: its label, serial and a few words; a reason is
    // shortened, never dropped, and a serial is never cut.
    static QString portCell(const QString &label, const PortView &view, int width);
    // The width of the ports' column at this terminal width: the longest name, or less, so that every line fits.
    static int portWidthFor(const QStringList &ports, const QList<PortView> &views, int width);
    static QString countsLine(const BatchCounts &counts, qint64 elapsedMs, int width);

private:
    int width() const;
    int height() const;
    QStringList liveLines(int width, int height) const;
    void eraseLive();
    QString plainKey(const PortView &view) const;

    QStringList m_ports;
    QList<PortView> m_views;
    QStringList m_plainShown;
    BatchCounts m_counts;
    QString m_logProblem;
    Mode m_mode;
    bool m_json;
    std::FILE *m_results;
    std::FILE *m_status;
    int m_portWidth = 0;
    // The live lines on the terminal now, by their lengths; and the width they were drawn at.
    QList<int> m_drawn;
    int m_drawnWidth = 0;
    bool m_dirty = false;
    QTimer m_redrawTimer;
    QElapsedTimer m_clock;
    std::function<int()> m_width;
    std::function<int()> m_height;
    std::function<qint64()> m_elapsedMs;
};
