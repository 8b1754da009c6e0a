#pragma once

#include <functional>

// Lets a caller wait for something that the event loop brings about: the real event loop in the programs, the
// virtual clock in tests.
class EventPump {
public:
    virtual ~EventPump() = default;
    // Handles events until `done` holds. `done` is tested at the start and after every wake().
    virtual void runUntil(const std::function<bool()> &done) = 0;
    // Something `done` looks at may have changed.
    virtual void wake() = 0;
};
