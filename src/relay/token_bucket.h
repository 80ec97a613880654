#pragma once

#include <algorithm>
#include <chrono>

namespace corvane::relay {

// A sender's allowance of messages: `rate` a second on average, at most `burst` at once. It starts full.
// Used by one connection only; the caller passes the time, so a test can too.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double rate, double burst, Clock::time_point now)
        : rate_(rate), burst_(burst), allowance_(burst), refilled_(now) {}

    // Refills for the time since the last call, then takes one message's worth; false when there is not one.
    bool take(Clock::time_point now) {
        allowance_ = std::min(burst_, allowance_ + std::chrono::duration<double>(now - refilled_).count() * rate_);
        refilled_ = now;
        if (allowance_ < 1.0) return false;
        allowance_ -= 1.0;
        return true;
    }

private:
    const double rate_;
    const double burst_;
    double allowance_;
    Clock::time_point refilled_;
};

}  // namespace corvane::relay
