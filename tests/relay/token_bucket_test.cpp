// The sender's allowance, on a clock the test moves.
#include <gtest/gtest.h>

#include "relay/token_bucket.h"

using namespace corvane::relay;
using namespace std::chrono_literals;

TEST(TokenBucket, StartsFullRefillsAtTheRateAndCapsAtTheBurst) {
    struct Step {
        std::chrono::milliseconds later;  // since the step before
        int tries;
        int taken;
        const char* why;
    };
    const TokenBucket::Clock::time_point t0{1000s};
    TokenBucket bucket(4, 3, t0);  // 4 a second, 3 at once
    auto now = t0;
    // One bucket runs through all the steps, so their order matters: each starts with what the
    // last one left. The first 125 ms adds half a message, which the refusal must leave in place
    // for the next 125 ms to make one. The 10 s pause earns 40 but keeps 3.
    for (const Step& s :
         {Step{0ms, 4, 3, "starts full: the burst at once, then no more"},
          Step{250ms, 2, 1, "a quarter second at 4 a second is one message; a refusal costs nothing"},
          Step{125ms, 1, 0, "half a message's worth is not enough"}, Step{125ms, 1, 1, "the halves add up"},
          Step{10s, 5, 3, "a long pause refills up to the burst, not beyond"},
          Step{500ms, 3, 2, "half a second's worth after that"}}) {
        SCOPED_TRACE(s.why);
        now += s.later;
        int taken = 0;
        // Every try in a step uses the same `now`, so nothing refills between them.
        for (int i = 0; i < s.tries; ++i) taken += bucket.take(now);
        EXPECT_EQ(taken, s.taken);
    }
}
