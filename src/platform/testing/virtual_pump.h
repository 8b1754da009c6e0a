#pragma once

#include "platform/event_pump.h"
#include "platform/testing/virtual_clock.h"

// Waits by moving the virtual clock: timers fire in deadline order until the condition holds, or until `limitMs` of
// virtual time have passed without it.
class VirtualPump : public EventPump {
public:
    explicit VirtualPump(VirtualClock &clock, qint64 limitMs = 600000) : m_clock(clock), m_limitMs(limitMs) {}

    void runUntil(const std::function<bool()> &done) override { m_clock.runUntil(done, m_limitMs); }
    void wake() override {}

private:
    VirtualClock &m_clock;
    qint64 m_limitMs;
};
