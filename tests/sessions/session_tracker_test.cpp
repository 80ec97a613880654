/*
 * Drives a SessionTracker through a table of timed events and checks where it starts and ends
 * sessions. Each row is a script run in order on one tracker, so an event's expected result
 * depends on those before it. Connects and packets report both a start and an end, while expiry
 * reports only an end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sessions/session_tracker.h"

using corvane::sessions::SessionTracker;

TEST(SessionTracker, ASessionLastsUntilTheRoomIsSilentForTheSetting) {
    enum Kind { connect, packet, expire };
    struct Event {
        Kind kind;
        double at;
        // Checked for connect and packet only; expire rows carry false as filler.
        bool starts;
        std::optional<double> ends;  // the previous session's end
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
    };
    // The limit is strict: after activity at 10, a packet at 310 continues the session, but a
    // connect at 311 starts another and reports 10 as the old one's end. In the last row activity
    // stays at 1100 despite the packet at 990, so expiry at 1399 sees 299 s of silence, not 409.
    const Case cases[] = {
        {"a connect opens a session; packets and reconnects within the setting continue it",
         {{connect, 0, true, {}},
          {packet, 1, false, {}},
          {packet, 200, false, {}},
          {connect, 499, false, {}},
          {packet, 500, false, {}},
          {expire, 800, false, {}}}},
        {"two sessions split by a silence longer than the setting",
         {{connect, 0, true, {}}, {packet, 10, false, {}}, {connect, 311, true, 10.0}, {packet, 312, false, {}}}},
        {"a silence of exactly the setting still continues",
         {{connect, 0, true, {}}, {packet, 10, false, {}}, {packet, 310, false, {}}}},
        {"expiry ends the session at its last activity; the next connect starts anew",
         {{connect, 0, true, {}},
          {packet, 20, false, {}},
          {expire, 320, false, {}},
          {expire, 320.5, false, 20.0},
          {expire, 900, false, {}},
          {connect, 1000, true, {}}}},
        {"a sender that connects and never streams still has a session that ends",
         {{connect, 50, true, {}}, {expire, 351, false, 50.0}}},
        {"packets without a connect before them open a session", {{packet, 5, true, {}}, {packet, 6, false, {}}}},
        {"a wall clock stepped back does not end the session early",
         {{connect, 1000, true, {}},
          {packet, 1100, false, {}},
          {packet, 990, false, {}},
          {expire, 1399, false, {}},
          {packet, 1395, false, {}}}},
    };
    for (const Case& c : cases) {
        // A fresh tracker for each case keeps one script's session out of the next.
        SessionTracker tracker(300.0);
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const Event& e = c.events[i];
            if (e.kind == expire) {
                EXPECT_EQ(tracker.expire(e.at), e.ends) << c.what << ", event " << i;
                continue;
            }
            const auto change = e.kind == connect ? tracker.connect(e.at) : tracker.packet(e.at);
            EXPECT_EQ(change.started, e.starts) << c.what << ", event " << i;
            EXPECT_EQ(change.ended, e.ends) << c.what << ", event " << i;
            EXPECT_TRUE(tracker.live()) << c.what;
            if (e.starts) {
                EXPECT_EQ(tracker.start(), e.at) << c.what;
            }
        }
    }
}
