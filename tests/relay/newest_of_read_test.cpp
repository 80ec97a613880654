// Which packets of a sender's reads reach viewers, for lag limits around the packets' interval.
#include "relay/newest_of_read.h"

#include <gtest/gtest.h>

using namespace corvane::relay;
using namespace std::chrono_literals;

TEST(NewestOfRead, ABacklogTheRelayCameToLateKeepsItsNewestWithinTheLag) {
    struct Read {
        bool late;  // the relay came to the sender late
        std::vector<int> packets;
    };
    struct Case {
        std::chrono::milliseconds max_lag;
        std::vector<Read> reads;
        std::vector<int> given;
        std::uint64_t passed_over;
    } cases[] = {
        {20ms, {{false, {1}}, {false, {2}}, {true, {3}}}, {1, 2, 3}, 0},  // one packet a read: all
        {20ms, {{true, {1, 2, 3, 4, 5}}, {false, {6}}}, {4, 5, 6}, 3},    // the newest and the one before it
        {20ms, {{true, {1, 2}}, {true, {3, 4, 5}}}, {1, 2, 4, 5}, 1},     // each read on its own
        {20ms, {{false, {1, 2, 3, 4, 5}}, {true, {6, 7, 8}}}, {1, 2, 3, 4, 5, 7, 8}, 1},  // a burst in time: whole
        {1ms, {{true, {1, 2, 3}}, {true, {4}}}, {3, 4}, 2},                               // the newest only
        {50ms, {{true, {1, 2, 3, 4, 5}}}, {3, 4, 5}, 2},  // three intervals are a hair over 50 ms
        {std::chrono::minutes(10), {{true, {1, 2, 3, 4, 5, 6, 7, 8}}}, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
    };
    for (const auto& c : cases) {
        NewestOfRead<int> newest(c.max_lag);
        std::vector<int> given;
        std::uint64_t passed_over = 0;
        for (const auto& read : c.reads) {
            newest.begin_read(read.late);
            for (int p : read.packets) passed_over += newest.add(p).has_value();
            newest.end_read([&](int p) { given.push_back(p); });
        }
        EXPECT_EQ(given, c.given) << "lag " << c.max_lag.count() << " ms";
        EXPECT_EQ(passed_over, c.passed_over) << "lag " << c.max_lag.count() << " ms";
    }
}
