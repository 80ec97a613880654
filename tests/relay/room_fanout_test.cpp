// A room's viewers on one worker without sockets: what each viewer is given when the worker keeps up, what it
// skips when the worker cannot, and that every viewer gets the same share.
#include "relay/room_fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace corvane::relay;
using namespace std::chrono_literals;

namespace {

struct Recorder final : Viewer {
    void deliver(const MessagePtr& m) override {
        if (!got.empty()) got += ' ';
        got += m->payload();
        ++delivered;
    }
    void skipped(std::uint64_t n) override { skips += n; }
    std::string got;
    std::uint64_t skips = 0;
    int delivered = 0;
};

MessagePtr named(char kind, std::uint64_t n) {
    std::string text(1, kind);
    text += std::to_string(n);
    return Message::text(text);
}

// One step of a case: a packet or a relay message taken at `ms`, a visit of `n` viewers, a viewer leaving.
struct Step {
    enum Kind { packet, own, visit, leave } kind;
    int arg = 0;  // ms for packet/own, budget for visit, viewer for leave
};
Step P(int ms) { return {Step::packet, ms}; }
Step S(int ms) { return {Step::own, ms}; }
Step V(int n) { return {Step::visit, n}; }
Step L(int viewer) { return {Step::leave, viewer}; }

TEST(RoomFanout, WhatEachViewerIsGivenAndWhatItSkips) {
    struct Case {
        const char* name;
        int viewers;
        std::size_t backlog;
        std::vector<Step> steps;
        std::vector<std::string> got;  // per viewer: packets p1.. and relay messages s1.. by their order of arrival
        std::vector<std::uint64_t> skips;
    };
    const Case cases[] = {
        {"keeping up, every packet reaches every viewer in order",
         3,
         64,
         {P(0), V(9), P(16), P(33), V(9)},
         {"p1 p2 p3", "p1 p2 p3", "p1 p2 p3"},
         {0, 0, 0}},
        {"visited late: packets more than 50 ms older than the newest are skipped, the newest never",
         2,
         64,
         {P(0), P(20), P(40), P(60), P(90), V(9)},
         {"p3 p4 p5", "p3 p4 p5"},
         {2, 2}},
        {"the relay's own messages are never skipped and keep their place",
         1,
         64,
         {P(0), S(1), P(2), P(200), V(9)},
         {"s1 p3"},
         {2}},
        {"a round goes on where the last visit stopped: those not reached yet get the older packet too",
         4,
         64,
         {P(0), V(2), P(16), V(2), V(2), V(2)},
         {"p1 p2", "p1 p2", "p1 p2", "p1 p2"},
         {0, 0, 0, 0}},
        {"behind, a round starts a step earlier in the list than the last: the first viewer is not always first",
         2,
         64,
         {P(0), V(1), P(10), V(1), V(1), P(200), V(9)},
         {"p1 p3", "p1 p2 p3"},
         {1, 0}},
        {"a viewer leaving mid-round passes over nobody",
         3,
         64,
         {P(0), V(1), L(0), V(9)},
         {"p1", "p1", "p1"},
         {0, 0, 0}},
        {"a full backlog loses its oldest packet, counted for those that had not had it",
         2,
         2,
         {P(0), V(1), P(1), P(2), P(3), V(9)},
         {"p1 p3 p4", "p3 p4"},
         {1, 2}},
        {"a full backlog of relay messages loses the oldest of them rather than grow",
         1,
         2,
         {S(0), S(1), S(2), V(9)},
         {"s2 s3"},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomFanout fanout(50ms, c.backlog);
        std::vector<std::unique_ptr<Recorder>> viewers;
        for (int i = 0; i < c.viewers; ++i) {
            viewers.push_back(std::make_unique<Recorder>());
            fanout.add(*viewers.back(), 0, 0);
        }
        std::uint64_t seq = 0, packets = 0;
        int owns = 0;
        const auto t0 = RoomFanout::Clock::time_point{};
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::packet:
                    ++packets;
                    fanout.push({named('p', packets), ++seq, packets, t0 + 1ms * s.arg});
                    break;
                case Step::own:
                    fanout.push({named('s', ++owns), ++seq, 0, t0 + 1ms * s.arg});
                    break;
                case Step::visit:
                    fanout.visit(s.arg);
                    break;
                case Step::leave:
                    fanout.remove(*viewers[s.arg]);
                    break;
            }
        }
        for (int i = 0; i < c.viewers; ++i) {
            EXPECT_EQ(viewers[i]->got, c.got[i]) << "viewer " << i;
            EXPECT_EQ(viewers[i]->skips, c.skips[i]) << "viewer " << i;
        }
        while (!fanout.idle()) fanout.visit(1);
        EXPECT_EQ(fanout.backlog(), 0u);  // everything given: nothing kept
    }
}

// In step with the room's other workers: a round starts only when the fan-out is told, whether from idle or after
// a round with more to give, and nothing is lost or given twice meanwhile.
TEST(RoomFanout, InStepEveryRoundWaitsToBeToldToStart) {
    RoomFanout fanout(50ms, 64, true);
    Recorder a, b;
    fanout.add(a, 0, 0);
    fanout.add(b, 0, 0);
    const auto t0 = RoomFanout::Clock::time_point{};
    fanout.push({named('p', 1), 1, 1, t0});
    EXPECT_TRUE(fanout.held());
    EXPECT_EQ(fanout.visit(9), 0u);
    fanout.next_round();
    EXPECT_EQ(fanout.visit(1), 1u);
    fanout.push({named('p', 2), 2, 2, t0 + 1ms});
    EXPECT_EQ(fanout.visit(9), 1u);  // the round ends with b; p2 waits for the next
    EXPECT_TRUE(fanout.held());
    fanout.next_round();
    EXPECT_EQ(fanout.visit(9), 2u);
    EXPECT_TRUE(fanout.idle());
    EXPECT_FALSE(fanout.held());
    EXPECT_EQ(a.got, "p1 p2");
    EXPECT_EQ(b.got, "p1 p2");
}

// An idle fan-out small enough for one visit gives a message at once and keeps nothing; what follows by the usual
// way is neither given twice nor counted as skipped. Busy or too big, it refuses, and nothing is given.
TEST(RoomFanout, AnIdleRoomIsGivenAMessageAtOnce) {
    RoomFanout fanout(50ms, 64);
    Recorder a, b;
    fanout.add(a, 0, 0);
    fanout.add(b, 0, 0);
    const auto t0 = RoomFanout::Clock::time_point{};
    EXPECT_FALSE(fanout.give_now(named('p', 1), 1, 1, 1));  // two viewers, room for one visit
    EXPECT_TRUE(fanout.give_now(named('p', 1), 1, 1, 2));
    EXPECT_TRUE(fanout.give_now(named('s', 1), 2, 0, 2));
    EXPECT_TRUE(fanout.idle());
    EXPECT_EQ(fanout.backlog(), 0u);
    fanout.push({named('p', 2), 3, 2, t0});
    EXPECT_FALSE(fanout.give_now(named('p', 3), 4, 3, 2));  // p2 is still on its way: p3 must follow it
    fanout.visit(9);
    EXPECT_TRUE(fanout.give_now(named('p', 3), 4, 3, 2));
    for (const Recorder* v : {&a, &b}) {
        EXPECT_EQ(v->got, "p1 s1 p2 p3");
        EXPECT_EQ(v->skips, 0u);
    }
}

// A worker that can visit only a sixth of the room per packet: every viewer still gets a share within 20 % of the
// others', each delivery is recent, and the backlog stays small.
TEST(RoomFanout, AnOverloadedWorkerSharesFairlyAndDeliversOnlyRecentPackets) {
    constexpr int kViewers = 30, kPackets = 600;
    RoomFanout fanout(50ms, 1024);
    struct Timed final : Viewer {
        void deliver(const MessagePtr& m) override {
            const int n = std::stoi(std::string(m->payload()));
            EXPECT_GT(n, last);  // in order, never twice
            last = n;
            ++delivered;
            worst_age = std::max(worst_age, *newest - n);
        }
        int last = 0, delivered = 0, worst_age = 0;
        const int* newest = nullptr;
    };
    int newest = 0;
    std::vector<Timed> viewers(kViewers);
    for (auto& v : viewers) {
        v.newest = &newest;
        fanout.add(v, 0, 0);
    }
    const auto t0 = RoomFanout::Clock::time_point{};
    std::size_t most_kept = 0;
    for (int p = 1; p <= kPackets; ++p) {
        newest = p;  // one packet every 16 ms
        fanout.push({Message::text(std::to_string(p)), static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p),
                     t0 + 16ms * p});
        fanout.visit(kViewers / 6);  // a round takes six packets: 96 ms, more than the lag allows
        most_kept = std::max(most_kept, fanout.backlog());
    }
    const auto [fewest, most] = std::minmax_element(
        viewers.begin(), viewers.end(), [](const Timed& a, const Timed& b) { return a.delivered < b.delivered; });
    EXPECT_GT(fewest->delivered, kPackets / 4);
    EXPECT_GE(fewest->delivered * 1.2, most->delivered);
    for (const auto& v : viewers) EXPECT_LE(v.worst_age, 4) << "packets behind the newest when delivered";
    EXPECT_LE(most_kept, 16u);
}

}  // namespace
