// The rooms of one process without sockets: two workers as io_contexts this test runs itself, so every hand-over
// between threads is a step the test takes.
#include "relay/local_rooms.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::relay {
namespace {

const std::string kNone = R"({"relay":"state","sender":"none"})";
const std::string kConnected = R"({"relay":"state","sender":"connected"})";
const std::string kGone = R"({"relay":"state","sender":"gone"})";
const std::string kLinkDown = R"({"relay":"state","sender":"link-down"})";

// A viewer that keeps what it is given; this test's only thread calls it.
struct Recorder final : Viewer {
    void deliver(const MessagePtr& m) override { got.emplace_back(m->payload()); }
    void skipped(std::uint64_t n) override { skips += n; }
    std::vector<std::string> got;
    std::uint64_t skips = 0;
};

using Got = std::vector<std::string>;

class LocalRoomsTest : public ::testing::Test {
protected:
    boost::asio::io_context w0, w1;  // the two workers' queues, run by run()

    // Every packet is counted here however slowly a busy machine runs a test: skipping by age is the fan-out's to
    // test.
    static RoomLimits unhurried() {
        RoomLimits limits;
        limits.max_lag = std::chrono::minutes(10);
        return limits;
    }
    std::unique_ptr<LocalRooms> make(RoomLimits limits = unhurried()) {
        return std::make_unique<LocalRooms>(std::vector{w0.get_executor(), w1.get_executor()}, limits);
    }
    // Delivers everything handed over to the workers so far, however many slices it takes.
    void run() {
        for (bool ran = true; ran;) {
            ran = false;
            for (auto* w : {&w0, &w1}) {
                w->restart();
                ran = w->poll() > 0 || ran;
            }
        }
    }
    // Everything one worker has to do now, or one turn of it.
    static void all_of(boost::asio::io_context& w) {
        w.restart();
        w.poll();
    }
    static void turn_of(boost::asio::io_context& w) {
        w.restart();
        w.poll_one();
    }
    static MessagePtr text(const std::string& s) { return Message::text(s); }
    static const RoomInfo* info(const std::vector<RoomInfo>& rooms, const std::string& name) {
        for (const auto& r : rooms)
            if (r.name == name) return &r;
        return nullptr;
    }
};

TEST_F(LocalRoomsTest, ViewersOnEveryWorkerGetTheStateTheLastPacketThenLiveOnesInOrder) {
    auto rooms = make();
    Recorder early, late, elsewhere;
    auto s_early = rooms->subscribe("r", early, 0);
    auto s_other = rooms->subscribe("other", elsewhere, 1);
    EXPECT_EQ(early.got, Got{kNone});  // given at once, on the subscribing worker

    auto claim = rooms->claim("r", [] {});
    ASSERT_TRUE(claim);
    claim->publish(text("p1"));
    claim->publish(text("p2"));
    EXPECT_EQ(early.got, Got{kNone});  // handed over to worker 0, not yet delivered
    run();
    EXPECT_EQ(early.got, (Got{kNone, kConnected, "p1", "p2"}));

    // A viewer joining on the other worker gets the state and the last packet, then live ones.
    auto s_late = rooms->subscribe("r", late, 1);
    EXPECT_EQ(late.got, (Got{kConnected, "p2"}));
    claim->publish(text("p3"));
    run();
    EXPECT_EQ(late.got, (Got{kConnected, "p2", "p3"}));
    EXPECT_EQ(early.got, (Got{kNone, kConnected, "p1", "p2", "p3"}));
    EXPECT_EQ(elsewhere.got, Got{kNone});

    claim.reset();
    run();
    EXPECT_EQ(early.got.back(), kGone);
    EXPECT_EQ(late.got.back(), kGone);
}

TEST_F(LocalRoomsTest, ViewerJoiningWhileAPacketIsOnItsWayGetsItOnce) {
    auto rooms = make();
    Recorder first, joiner;
    auto s_first = rooms->subscribe("r", first, 0);
    auto claim = rooms->claim("r", [] {});
    run();
    claim->publish(text("p1"));  // handed over to worker 0, which has not run yet
    auto s_joiner = rooms->subscribe("r", joiner, 0);
    EXPECT_EQ(joiner.got, (Got{kConnected, "p1"}));  // the last packet, at joining
    run();                                           // the hand-over arrives: nothing twice
    EXPECT_EQ(joiner.got, (Got{kConnected, "p1"}));
    EXPECT_EQ(first.got, (Got{kNone, kConnected, "p1"}));
}

TEST_F(LocalRoomsTest, PublishingOnAViewersOwnWorkerDeliversInOrderWithTheOthers) {
    auto rooms = make();
    Recorder on0, on1;
    auto s0 = rooms->subscribe("r", on0, 0);
    auto s1 = rooms->subscribe("r", on1, 1);
    auto claim = rooms->claim("r", [] {});
    // A sender on worker 0: both workers' viewers get the packets through their inboxes, in the same order.
    for (const char* p : {"p0", "p1", "p2"}) boost::asio::post(w0, [&claim, p] { claim->publish(text(p)); });
    run();
    const Got expected = {kNone, kConnected, "p0", "p1", "p2"};
    EXPECT_EQ(on0.got, expected);
    EXPECT_EQ(on1.got, expected);
}

TEST_F(LocalRoomsTest, ABigRoomIsDeliveredASliceAtATimeSoTheWorkerGetsBackToItsSockets) {
    auto rooms = make();
    std::vector<Recorder> viewers(600);
    std::vector<std::unique_ptr<Subscription>> subs;
    for (auto& v : viewers) subs.push_back(rooms->subscribe("r", v, 0));
    auto claim = rooms->claim("r", [] {});
    run();
    claim->publish(text("p1"));
    auto reached = [&] {
        return std::count_if(viewers.begin(), viewers.end(), [](const Recorder& v) { return v.got.back() == "p1"; });
    };
    w0.restart();
    EXPECT_EQ(w0.poll_one(), 1u);  // one turn of the worker: a slice of the room, then whatever else is ready
    EXPECT_GT(reached(), 0);
    EXPECT_LT(reached(), 600);
    run();
    for (const auto& v : viewers) EXPECT_EQ(v.got, (Got{kNone, kConnected, "p1"}));
}

// A room on two workers goes round its viewers in step: a worker round its few viewers sooner waits for the other
// before it starts again, so that when the relay falls behind, a viewer's share does not depend on its worker.
TEST_F(LocalRoomsTest, AWorkerRoundItsViewersSoonerWaitsForTheOtherBeforeItsNextRound) {
    auto rooms = make();
    Recorder few;
    std::vector<Recorder> many(600);  // more than one turn of worker 1
    auto s_few = rooms->subscribe("r", few, 0);
    std::vector<std::unique_ptr<Subscription>> s_many;
    for (auto& v : many) s_many.push_back(rooms->subscribe("r", v, 1));
    auto claim = rooms->claim("r", [] {});
    run();

    claim->publish(text("p1"));
    all_of(w0);   // round with p1
    turn_of(w1);  // worker 1 is a slice into the same round
    claim->publish(text("p2"));
    all_of(w0);
    EXPECT_EQ(few.got, (Got{kNone, kConnected, "p1"}));  // p2 waits for worker 1's round
    run();
    EXPECT_EQ(few.got, (Got{kNone, kConnected, "p1", "p2"}));
    for (const auto& v : many) EXPECT_EQ(v.got, (Got{kNone, kConnected, "p1", "p2"}));

    // The other worker's viewers leaving mid-round do not keep the waiting worker waiting.
    claim->publish(text("p3"));
    all_of(w0);
    turn_of(w1);
    claim->publish(text("p4"));
    all_of(w0);
    EXPECT_EQ(few.got.back(), "p3");
    s_many.clear();
    run();
    EXPECT_EQ(few.got.back(), "p4");
}

// The sender on the quick worker: its packets wait there for the slow worker's round, one published after the slow
// worker let it go on (but before it heard) goes with the round it starts, and neither worker is left waiting.
TEST_F(LocalRoomsTest, WithTheSenderOnTheQuickWorkerBothGoRoundInStepAndNeitherIsLeftWaiting) {
    auto rooms = make();
    std::vector<Recorder> slow(600);  // more than two turns of worker 0
    Recorder quick;
    std::vector<std::unique_ptr<Subscription>> subs;
    for (auto& v : slow) subs.push_back(rooms->subscribe("r", v, 0));
    subs.push_back(rooms->subscribe("r", quick, 1));
    auto claim = rooms->claim("r", [] {});
    run();
    auto on_w1 = [&](const char* p) { boost::asio::post(w1, [&claim, p] { claim->publish(text(p)); }); };

    on_w1("p1");
    all_of(w1);   // worker 1 round with p1
    turn_of(w0);  // worker 0 a slice into the same round
    on_w1("p2");
    all_of(w1);  // worker 1 waits for worker 0
    EXPECT_EQ(quick.got.back(), "p1");
    on_w1("p3");  // published on worker 1 before it hears that it may go on
    turn_of(w0);
    turn_of(w0);  // worker 0 ends its round, lets worker 1 go on, and is into the next
    all_of(w1);
    EXPECT_EQ(quick.got.back(), "p3");
    run();
    on_w1("p4");
    all_of(w1);
    EXPECT_EQ(quick.got.back(), "p4");  // neither worker is still taken for busy
    all_of(w0);
    for (const auto& v : slow) EXPECT_EQ(v.got.back(), "p4");
}

TEST_F(LocalRoomsTest, AWorkerThatDoesNotLookForLongGetsTheNewestPacketsAndTheRestCounted) {
    auto rooms = make();
    Recorder viewer;
    auto sub = rooms->subscribe("r", viewer, 0);
    auto claim = rooms->claim("r", [] {});
    for (int i = 1; i <= 3000; ++i) claim->publish(text(std::to_string(i)));  // worker 0 does not run meanwhile
    run();
    ASSERT_GE(viewer.got.size(), 3u);
    EXPECT_EQ(viewer.got.back(), "3000");
    EXPECT_LE(viewer.got.size(), 2u + 1024u);  // what is held for a worker is bounded
    EXPECT_EQ(viewer.got.size() - 2 + viewer.skips, 3000u);
    for (std::size_t i = 3; i < viewer.got.size(); ++i)  // in order, no gaps among the newest
        EXPECT_EQ(std::stoi(viewer.got[i]), std::stoi(viewer.got[i - 1]) + 1);
}

TEST_F(LocalRoomsTest, NewerClaimReplacesTheOlderWithoutGoneInBetween) {
    auto rooms = make();
    Recorder viewer;
    auto sub = rooms->subscribe("r", viewer, 0);
    int first_replaced = 0, second_replaced = 0;
    auto first = rooms->claim("r", [&] { ++first_replaced; });
    first->publish(text("from first"));
    auto second = rooms->claim("r", [&] { ++second_replaced; });
    EXPECT_EQ(first_replaced, 1);
    first->publish(text("from the replaced one"));  // ignored
    first.reset();                                  // the room is the second's: no "gone"
    second->publish(text("from second"));
    run();
    EXPECT_EQ(viewer.got, (Got{kNone, kConnected, "from first", "from second"}));
    EXPECT_EQ(first_replaced, 1);
    EXPECT_EQ(second_replaced, 0);
    const auto listed = rooms->list();
    ASSERT_TRUE(info(listed, "r"));
    EXPECT_TRUE(info(listed, "r")->sender);
    EXPECT_EQ(info(listed, "r")->packets, 2u);

    second.reset();
    run();
    EXPECT_EQ(viewer.got.back(), kGone);
    Recorder after;
    auto sub_after = rooms->subscribe("r", after, 1);
    EXPECT_EQ(after.got, (Got{kNone, "from second"}));  // a room whose sender left says none to newcomers
}

TEST_F(LocalRoomsTest, AnnouncedStatesReachOnlyRoomsThatExist) {
    auto rooms = make();
    Recorder viewer;
    auto sub = rooms->subscribe("r", viewer, 1);
    rooms->announce("r", SenderState::link_down);
    rooms->announce("nobody", SenderState::link_down);
    run();
    EXPECT_EQ(viewer.got, (Got{kNone, kLinkDown}));
    EXPECT_EQ(rooms->list().size(), 1u);
}

// A room keeps its workers as the bits of a word: the highest bits work like the lowest, and past them the rooms
// refuse to be made rather than lose viewers.
TEST(LocalRoomsWorkers, ViewersOnAnyOfTheMostWorkersGetPacketsAndOneWorkerMoreIsRefused) {
    std::vector<std::unique_ptr<boost::asio::io_context>> workers;
    std::vector<LocalRooms::Executor> executors;
    for (std::size_t i = 0; i < LocalRooms::kMaxWorkers; ++i) {
        workers.push_back(std::make_unique<boost::asio::io_context>());
        executors.push_back(workers.back()->get_executor());
    }
    const auto run = [&] {
        for (auto& w : workers) {
            w->restart();
            w->poll();
        }
    };
    RoomLimits limits;
    limits.max_lag = std::chrono::minutes(10);
    LocalRooms rooms(executors, limits);
    const unsigned at[] = {0, 31, 32, 63};
    Recorder viewers[4];
    std::unique_ptr<Subscription> subs[4];
    for (int i = 0; i < 4; ++i) subs[i] = rooms.subscribe("r", viewers[i], at[i]);
    auto claim = rooms.claim("r", [] {});
    claim->publish(Message::text("p1"));
    run();
    subs[3].reset();  // the top worker's only viewer leaves; the others go on
    claim->publish(Message::text("p2"));
    run();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(viewers[i].got, (Got{kNone, kConnected, "p1", "p2"})) << "worker " << at[i];
    EXPECT_EQ(viewers[3].got, (Got{kNone, kConnected, "p1"}));

    executors.push_back(workers[0]->get_executor());
    EXPECT_THROW(LocalRooms(executors, limits), std::invalid_argument);
}

TEST_F(LocalRoomsTest, LimitsRefuseAndRoomsAreForgottenOnceUnused) {
    auto rooms = make({.max_rooms = 1, .max_room_viewers = 2, .max_viewers = 4, .max_viewer_rooms = 2});
    Recorder v[5];
    auto a1 = rooms->subscribe("a", v[0], 0);
    auto a2 = rooms->subscribe("a", v[1], 1);
    EXPECT_FALSE(rooms->subscribe("a", v[2], 0));  // the room is full
    EXPECT_FALSE(rooms->subscribe("b", v[2], 2));  // no such worker
    auto b1 = rooms->subscribe("b", v[2], 0);
    ASSERT_TRUE(a1 && a2 && b1);
    EXPECT_FALSE(rooms->subscribe("c", v[3], 0));  // no third room of viewers alone

    // Rooms that viewers opened alone never take a sender's place; senders have rooms of their own to fill.
    auto claim_c = rooms->claim("c", [] {});
    EXPECT_TRUE(claim_c);
    EXPECT_FALSE(rooms->claim("d", [] {}));  // no second sender's room
    EXPECT_FALSE(rooms->claim("b", [] {}));  // nor one made of a viewers' room
    auto newer_c = rooms->claim("c", [] {});
    EXPECT_TRUE(newer_c);  // replacing a room's sender is always possible

    claim_c.reset();
    newer_c.reset();  // "c" has neither sender nor viewers: it goes, and makes room for another sender
    EXPECT_FALSE(info(rooms->list(), "c"));
    auto claim_b = rooms->claim("b", [] {});
    EXPECT_TRUE(claim_b);
    auto d1 = rooms->subscribe("d", v[3], 1);  // "b" is a sender's room now: a second room of viewers alone fits
    EXPECT_TRUE(d1);
    EXPECT_FALSE(rooms->subscribe("d", v[4], 0));  // the relay is full
    EXPECT_EQ(rooms->list().size(), 3u);
}

}  // namespace
}  // namespace corvane::relay
