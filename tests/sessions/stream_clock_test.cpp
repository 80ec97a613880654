/*
 * Runs a StreamClock over hand-written packet sequences and compares the time it returns for each
 * packet with the expected one. A table covers restarts, backward steps, leaps and a missing t,
 * with a fresh clock for each case, because an answer depends on the packets fed before it. A
 * second test feeds one long connection to check for drift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sessions/stream_clock.h"

using corvane::sessions::StreamClock;

namespace {

constexpr double N = std::nan("");

// The expected value is in seconds since the case's first packet, which is why the cases start at
// 0.0.
struct Tick {
    double wall, t;
    bool new_connection;
    double expect;
};

}  // namespace

TEST(StreamClock, FollowsTheSendersClockAndBridgesWhatItCannotTrust) {
    struct Case {
        const char* what;
        std::vector<Tick> ticks;
    };
    const Case cases[] = {
        {"t times packets, not their arrival (a burst after a stall keeps its spacing)",
         {{100.0, 5.0, true, 0.0}, {100.02, 5.1, false, 0.1}, {100.9, 5.2, false, 0.2}, {100.9, 5.3, false, 0.3}}},
        {"a reconnect restarts t: the receive clock bridges, then t again",
         {{100.0, 50.0, true, 0.0}, {101.0, 51.0, false, 1.0}, {101.4, 0.01, true, 1.4}, {101.5, 0.11, false, 1.5}}},
        {"t running backwards without a reconnect is bridged the same way",
         {{100.0, 50.0, false, 0.0}, {100.5, 50.5, false, 0.5}, {100.7, 3.0, false, 0.7}, {100.8, 3.1, false, 0.8}}},
        {"a packet without t is placed by the receive clock",
         {{100.0, 1.0, true, 0.0}, {100.25, N, false, 0.25}, {100.5, 1.5, false, 0.5}, {100.75, 1.75, false, 0.75}}},
        {"t leaping far ahead of the receive clock is not believed",
         {{100.0, 1.0, true, 0.0}, {100.1, 1.1, false, 0.1}, {100.2, 1e9, false, 0.2}, {100.3, 1e9 + 0.1, false, 0.3}}},
        {"a wall clock stepped back never moves the time line back",
         {{100.0, 1.0, true, 0.0}, {100.1, 1.1, false, 0.1}, {90.0, 0.0, true, 0.1}, {90.1, 0.1, false, 0.2}}},
        {"packets missing for seconds show as the seconds they were",
         {{100.0, 1.0, true, 0.0}, {103.0, 4.0, false, 3.0}, {103.1, 4.1, false, 3.1}}},
    };
    for (const Case& c : cases) {
        StreamClock clock;
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            const Tick& k = c.ticks[i];
            // Near 1e9, as in the leap case, neighbouring doubles are about 1.2e-7 apart, so a
            // much tighter tolerance would fail on rounding alone.
            EXPECT_NEAR(clock.advance(k.wall, k.t, k.new_connection), k.expect, 1e-6) << c.what << ", packet " << i;
        }
    }
}

TEST(StreamClock, ALongConnectionDoesNotDrift) {
    // An hour at 60 packets a second: the time line is t itself, not a sum of steps.
    StreamClock clock;
    const double t0 = 1234.5678;
    double last = 0.0;
    for (int i = 0; i <= 216000; ++i) {
        const double t = t0 + i / 60.0;
        last = clock.advance(1e9 + i / 60.0, t, i == 0);
    }
    // The last i gives 216000 / 60 = 3600 s. One subtraction at t near 4834 errs by around 1e-12,
    // while rounding piled up over 216000 additions could exceed this bound.
    EXPECT_NEAR(last, 3600.0, 1e-9);
}
