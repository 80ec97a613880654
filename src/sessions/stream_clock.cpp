#include "sessions/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace corvane::sessions {

double StreamClock::advance(double wall, double t, bool new_connection) {
    const bool t_usable = std::isfinite(t);
    if (!started_) {
        started_ = true;
        offset_ = t_usable ? -t : 0.0;
        time_ = 0.0;
    } else {
        // The wall clock can be stepped back by its synchronisation; the time line never is.
        const double by_wall = std::isfinite(wall - last_wall_) ? std::max(wall - last_wall_, 0.0) : 0.0;
        const double by_t = t - last_t_;  // NaN when either is not a number
        const bool t_holds = !new_connection && std::isfinite(by_t) && by_t >= 0.0 && by_t <= by_wall + kMaxLead;
        if (t_holds) {
            time_ = t + offset_;
        } else {
            time_ += by_wall;
            if (t_usable) {
                offset_ = time_ - t;
                time_ = t + offset_;
            }
        }
    }
    if (std::isfinite(wall)) last_wall_ = wall;
    last_t_ = t_usable ? t : std::nan("");
    return time_;
}

}  // namespace corvane::sessions
