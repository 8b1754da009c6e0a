#pragma once

#include "platform/window_timer.h"

#include <QObject>
#include <QTimer>

// A window timer over QTimer. QTimer restarts on every setInterval; a window timer only on a different interval.
class QtWindowTimer : public QObject, public WindowTimer {
    Q_OBJECT
public:
    explicit QtWindowTimer(int intervalMs = 1000, QObject *parent = nullptr);

    void setInterval(int milliseconds) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override;
    bool enabled() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    int m_interval;
};
