#include "sessions/session_tracker.h"

#include <algorithm>

namespace corvane::sessions {

SessionTracker::Change SessionTracker::activity(double now) {
    Change change;
    if (live_ && now - last_ > idle_) {
        change.ended = last_;
        live_ = false;
    }
    if (!live_) {
        live_ = true;
        change.started = true;
        start_ = now;
        last_ = now;
    }
    // A wall clock stepped back must not make the session end early or look idle.
    last_ = std::max(last_, now);
    return change;
}

std::optional<double> SessionTracker::expire(double now) {
    if (!live_ || now - last_ <= idle_) return std::nullopt;
    live_ = false;
    return last_;
}

}  // namespace corvane::sessions
