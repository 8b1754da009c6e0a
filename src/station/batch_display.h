#pragma once

#include "station/beacon_result.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>

// What a batch shows while it runs. On a terminal: one line per port (serial, step, block progress), redrawn in place,
// with each finished beacon's line printed above them. Otherwise: a plain line whenever a port changes its step.
// Results go to `results` (one line per beacon, or one JSON object per beacon), the rest to `status`.
class BatchDisplay : public QObject {
    Q_OBJECT
public:
    enum class Mode { Live, Plain };

    BatchDisplay(const QStringList &ports, Mode mode, bool json, std::FILE *results, std::FILE *status,
                 QObject *parent = nullptr);
    ~BatchDisplay() override;

    void showProgress(const QString &port, const BeaconProgress &progress);
    void showResult(const BeaconResult &result, bool logged);
    void showMessage(const QString &text);
    // The live lines as they stand, cleared from the terminal; later output goes below.
    void finish();

    // The result as one JSON object on a line.
    static QByteArray resultJson(const BeaconResult &result, bool logged);
    static QString resultLine(const BeaconResult &result, bool logged);
    // A port's line of the live display.
    static QString portLine(const QString &port, const BeaconProgress &progress, int portWidth);

private:
    void redraw();
    void eraseLive();

    QStringList m_ports;
    QList<BeaconProgress> m_progress;
    Mode m_mode;
    bool m_json;
    std::FILE *m_results;
    std::FILE *m_status;
    int m_portWidth = 0;
    int m_drawnLines = 0;
    bool m_dirty = false;
    QTimer m_redrawTimer;
};
