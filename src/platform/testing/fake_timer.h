#pragma once

#include "platform/timer.h"

#include <QtGlobal>

class VirtualClock;

// A window timer on a virtual clock, with the same restart rules as the real one.
class FakeTimer : public Timer {
public:
    explicit FakeTimer(VirtualClock &clock, int intervalMs = 1000);
    ~FakeTimer() override;
    FakeTimer(const FakeTimer &) = delete;
    FakeTimer &operator=(const FakeTimer &) = delete;

    void setInterval(int milliseconds) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool enabled) override;
    bool enabled() const override { return m_enabled; }

    qint64 deadline() const { return m_deadline; }

private:
    friend class VirtualClock;
    void fire();

    VirtualClock &m_clock;
    int m_interval;
    bool m_enabled = false;
    qint64 m_deadline = 0;
    quint64 m_armOrder = 0;
};
