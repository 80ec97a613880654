// The viewer's queue without sockets: what a gathered write carries, what a full queue drops, and when the viewer
// counts as behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/viewer_queue.h"

using namespace corvane::relay;
using namespace std::chrono_literals;

namespace {

MessagePtr frame(int n) { return Message::text("{\"n\":" + std::to_string(n) + "}"); }

std::vector<std::string> strings(const std::vector<std::string_view>& pieces) {
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

std::vector<std::string> whole(const std::vector<MessagePtr>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.emplace_back(f->frame());
    return out;
}

TEST(ViewerQueue, AFullQueueDropsTheOldestAndKeepsTheNewest) {
    struct Case {
        std::size_t capacity;
        int pushes;
        std::vector<int> kept;
    };
    for (const Case& c : {Case{3, 3, {1, 2, 3}}, Case{3, 4, {2, 3, 4}}, Case{3, 7, {5, 6, 7}}, Case{2, 5, {4, 5}},
                          Case{1, 3, {2, 3}} /* raised to 2 */, Case{64, 100, {}}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.pushes) + " pushed");
        ViewerQueue q(c.capacity);
        std::vector<MessagePtr> frames;
        int dropped = 0;
        for (int i = 1; i <= c.pushes; ++i) {
            frames.push_back(frame(i));
            dropped += q.push(frames.back());
        }
        std::vector<int> kept = c.kept;
        if (kept.empty())
            for (int i = c.pushes - 63; i <= c.pushes; ++i) kept.push_back(i);
        std::vector<MessagePtr> expected;
        for (int n : kept) expected.push_back(frames[n - 1]);
        const int lost = c.pushes - static_cast<int>(kept.size());
        EXPECT_EQ(dropped, lost);
        EXPECT_EQ(q.drops(), static_cast<std::uint64_t>(lost));
        EXPECT_EQ(strings(q.take()), whole(expected));
        EXPECT_EQ(q.written(true), kept.size());
        EXPECT_TRUE(q.empty());
    }
}

TEST(ViewerQueue, AHalfWrittenFrameIsFinishedBeforeAnythingElse) {
    const std::string pong = "\x8a\x00";
    const std::string close = "\x88\x02\x03\xe8";
    ViewerQueue q(3);
    const auto f1 = frame(1), f2 = frame(2), f3 = frame(3), f4 = frame(4), f5 = frame(5);
    EXPECT_FALSE(q.push(f1, 2));  // 2 bytes of it already went straight into the socket
    EXPECT_FALSE(q.push(f2));
    EXPECT_FALSE(q.push(f3));
    EXPECT_TRUE(q.push(f4));  // full: the one after the half-written frame goes, not the frame itself
    EXPECT_TRUE(q.push(f5));
    const std::vector<std::string> expected = {std::string(f1->frame().substr(2)), pong, std::string(f4->frame()),
                                               std::string(f5->frame()), close};
    EXPECT_EQ(strings(q.take(pong, close)), expected);
    EXPECT_EQ(q.written(true), 3u);  // the half-written frame counts once, as a frame carried

    // Once taken, nothing is half written any more: the next write starts at a frame's beginning.
    q.push(f2);
    EXPECT_EQ(strings(q.take()), whole({f2}));
    q.written(true);
}

TEST(ViewerQueue, AClosingQueueKeepsOnlyTheRestOfAHalfWrittenFrame) {
    const std::string close = "\x88\x02\x03\xe8";
    const auto f1 = frame(1), f2 = frame(2), f3 = frame(3);
    {
        ViewerQueue q(4);
        q.push(f1, 5);
        q.push(f2);
        q.push(f3);
        q.clear_for_close();
        EXPECT_EQ(q.size(), 1u);
        EXPECT_EQ(strings(q.take({}, close)), (std::vector<std::string>{std::string(f1->frame().substr(5)), close}));
        EXPECT_EQ(q.drops(), 0u);  // a close is not the viewer falling behind
    }
    {
        ViewerQueue q(4);
        q.push(f1);
        q.push(f2);
        q.clear_for_close();
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(strings(q.take({}, close)), std::vector<std::string>{close});
    }
}

TEST(ViewerQueue, BehindFromTheFirstDropUntilAWriteKeepsUp) {
    const auto limit = 10s;
    const ViewerQueue::Clock::time_point t0{1000s};
    auto now = t0;
    int clock_reads = 0;
    ViewerQueue q(2, [&] {
        ++clock_reads;
        return now;
    });
    q.push(frame(1));
    q.push(frame(2));
    EXPECT_FALSE(q.behind(t0 + 1h, limit));  // full but nothing lost
    EXPECT_EQ(clock_reads, 0);               // no drop, no clock read

    q.push(frame(3));  // the first drop starts the clock
    now = t0 + 5s;
    q.push(frame(4));  // later drops do not move it
    EXPECT_FALSE(q.behind(t0 + limit - 1ms, limit));
    EXPECT_TRUE(q.behind(t0 + limit, limit));

    q.take();
    for (int i = 5; i <= 7; ++i) q.push(frame(i));  // dropping again while the write is under way
    q.written(true);
    EXPECT_TRUE(q.behind(t0 + limit, limit)) << "a write during which frames were dropped is no catching up";

    q.take();
    q.written(false);
    EXPECT_TRUE(q.behind(t0 + limit, limit)) << "a failed write is no catching up";

    q.take();
    q.written(true);
    EXPECT_FALSE(q.behind(t0 + 1h, limit)) << "a write that went through with nothing dropped is";

    const auto t1 = t0 + 1h;
    now = t1;
    for (int i = 8; i <= 10; ++i) q.push(frame(i));  // behind anew, from the new first drop
    EXPECT_FALSE(q.behind(t1 + limit - 1ms, limit));
    EXPECT_TRUE(q.behind(t1 + limit, limit));
    q.kept_up();  // a frame went out whole, straight into the socket
    EXPECT_FALSE(q.behind(t1 + 1h, limit));
}

}  // namespace
