#pragma once

#include <optional>

namespace corvane::sessions {

// When a room's session starts and ends. A session runs from a sender's connect until no sender has streamed
// into the room for `idle` seconds; a connect or packet within that time continues it, so reconnects do not cut
// it. Times are the relay's wall clock in seconds. Pure bookkeeping: the caller says what happened and when.
class SessionTracker {
public:
    explicit SessionTracker(double idle_seconds = 300.0) : idle_(idle_seconds) {}

    struct Change {
        std::optional<double> ended;  // the previous session ended then (its last activity)
        bool started = false;         // this event opened a new session
    };

    // A sender connected to the room; it counts as activity, so a sender that never streams still has a
    // session that ends `idle` after it came.
    Change connect(double now) { return activity(now); }
    // A packet arrived; one without a connect before it (a recorder started mid-stream) opens a session too.
    Change packet(double now) { return activity(now); }
    // Ends the session once the room has been silent for longer than the setting.
    std::optional<double> expire(double now);

    bool live() const { return live_; }
    double start() const { return start_; }
    double last() const { return last_; }

private:
    Change activity(double now);

    double idle_;
    bool live_ = false;
    double start_ = 0.0;
    double last_ = 0.0;
};

}  // namespace corvane::sessions
