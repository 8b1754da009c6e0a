#pragma once

#include "platform/event_pump.h"
#include "platform/timer.h"
#include "session/event_stream.h"
#include "session/session_stop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

// Runs one request on a session to its outcome, with one time limit and one way to stop, for every client that is
// not a window showing progress by itself: the command-line tool, each port of the production station, the port
// finder and the benchmarks.
//
// The limit is the longest the beacon may stay without protocol progress: it restarts whenever the session reports
// that the beacon answered what the job waits for (an expected reply, a block taken), with the allowance the session
// names for the wait that follows (the beacon's restart, the confirmation after the last block). Unrelated lines,
// repeats and noise never restart it. When it runs out the session ends the job as TimeLimit.
class JobRunner {
public:
    explicit JobRunner(Timer &limitTimer) : m_timer(limitTimer) {
        m_timer.setEnabled(false);
        m_timer.setTickHandler([this] { onLimit(); });
    }
    ~JobRunner() {
        m_timer.setEnabled(false);
        m_timer.setTickHandler({});
    }
    JobRunner(const JobRunner &) = delete;
    JobRunner &operator=(const JobRunner &) = delete;

    void setTimeLimit(std::chrono::milliseconds limit) { m_limit = limit; }
    std::chrono::milliseconds timeLimit() const { return m_limit; }

    // Starts `request` on the session and returns; `done` gets the job's outcome once it has ended. A job the session
    // was still running is stopped first.
    template <typename Session, typename Done>
    void start(Session &session, const std::function<void()> &request, Done &&done) {
        using Outcome = typename Session::Outcome;
        if (session.busy())
            session.stop(SessionStop::Requested);
        finish();
        m_stop = [&session](SessionStop why) { session.stop(why); };
        m_subscription =
            session.events().subscribe([this, done = std::function<void(const Outcome &)>(std::forward<Done>(done))](
                                           const auto &event) { this->onEvent(event, done); });
        m_running = true;
        m_settled = false;
        armLimit(0);
        request();
    }

    // Runs `request` on the session until it has ended, handling events with `pump` meanwhile.
    template <typename Session>
    typename Session::Outcome run(Session &session, const std::function<void()> &request, EventPump &pump) {
        std::optional<typename Session::Outcome> outcome;
        start(session, request, [&outcome, &pump](const typename Session::Outcome &ended) {
            outcome = ended;
            pump.wake();
        });
        pump.runUntil([&outcome] { return outcome.has_value(); });
        return *outcome;
    }

    // Ends the running job now: the user pressed Stop or Escape, or Ctrl-C reached the program.
    void stop() {
        if (m_running && m_stop) {
            // The session ends the job from inside this call, which ends the runner's part too.
            const std::function<void(SessionStop)> stopSession = m_stop;
            stopSession(SessionStop::Requested);
        }
    }
    bool running() const { return m_running; }

private:
    template <typename Event, typename Outcome>
    void onEvent(const Event &event, const std::function<void(const Outcome &)> &done) {
        std::visit(
            [this, &done](const auto &e) {
                if constexpr (requires { e.allowanceMs; }) {
                    armLimit(e.allowanceMs);
                } else if constexpr (requires { e.settledAs; }) {
                    // The session knows how the job ends and reports it shortly: no limit may change that.
                    m_settled = true;
                    m_timer.setEnabled(false);
                } else if constexpr (requires { e.outcome; }) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(e.outcome)>, Outcome>) {
                        const Outcome outcome = e.outcome;
                        finish();
                        done(outcome);
                    }
                }
            },
            event);
    }

    void armLimit(qint64 allowanceMs) {
        if (!m_running || m_settled)
            return;
        m_timer.setEnabled(false);
        m_timer.setInterval(int(m_limit.count() + allowanceMs));
        m_timer.setEnabled(true);
    }

    void onLimit() {
        m_timer.setEnabled(false);
        if (m_running && m_stop) {
            const std::function<void(SessionStop)> stopSession = m_stop;
            stopSession(SessionStop::TimeLimit);
        }
    }

    void finish() {
        m_running = false;
        m_timer.setEnabled(false);
        m_subscription = {};
        m_stop = {};
    }

    // Keeps the runner subscribed to the session of the running job, whichever kind of session it is.
    class Subscription {
    public:
        Subscription() = default;
        template <typename S> Subscription(S &&subscription) : m_holder(std::make_shared<S>(std::move(subscription))) {}

    private:
        std::shared_ptr<void> m_holder;
    };

    Timer &m_timer;
    std::chrono::milliseconds m_limit{10000};
    bool m_running = false;
    // The session said how the running job ends: the limit stays off.
    bool m_settled = false;
    std::function<void(SessionStop)> m_stop;
    Subscription m_subscription;
};
