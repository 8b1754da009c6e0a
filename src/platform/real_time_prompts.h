#pragma once

#include "platform/prompts.h"

// Prompts of the programs that run on the real clock: the pause blocks the thread, and pending events are handled
// by Qt's event loop.
class RealTimePrompts : public Prompts {
public:
    void pause(int milliseconds) override;
    void processPendingEventsOnce() override;
};
