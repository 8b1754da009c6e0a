#pragma once

#include <functional>

// A timer as the sessions rely on it: setting a different interval, or switching it on from off, restarts the
// count; setting the same interval, or switching on a running timer, changes nothing. Every tick arrives through the
// event loop, never from inside setInterval or setEnabled.
class Timer {
public:
    using TickHandler = std::function<void()>;

    virtual ~Timer() = default;

    virtual void setInterval(int milliseconds) = 0;
    virtual int interval() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool enabled() const = 0;

    void setTickHandler(TickHandler handler) { m_tick = std::move(handler); }

protected:
    void deliverTick() {
        if (m_tick)
            m_tick();
    }

private:
    TickHandler m_tick;
};
