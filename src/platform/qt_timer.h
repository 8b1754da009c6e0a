#pragma once

#include "platform/timer.h"

#include <QObject>
#include <QTimer>

// The timer over QTimer. QTimer restarts on every setInterval; this timer only on a different interval.
class QtTimer : public QObject, public Timer {
    Q_OBJECT
public:
    explicit QtTimer(int intervalMs = 1000, QObject *parent = nullptr);

    void setInterval(int milliseconds) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override;
    bool enabled() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    int m_interval;
};
