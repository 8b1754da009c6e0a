#pragma once

#include "platform/event_pump.h"

class QEventLoop;

// Runs a local Qt event loop until the condition holds.
class QtEventPump : public EventPump {
public:
    void runUntil(const std::function<bool()> &done) override;
    void wake() override;

private:
    QEventLoop *m_loop = nullptr;
};
