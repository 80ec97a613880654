/*
 * Checks the queue that passes session events and samples to a writer in batches. The first test
 * compares what the queue accepts with what take() then hands over, the second follows the lag
 * through sample(), take() and written(), and the third splits a batch by session and then into
 * chunks of consecutive numbers. Expected results are written as short strings, so a failure shows
 * the whole sequence at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sessions/write_queue.h"
#include "test_env.h"

using corvane::sessions::Lap;
using corvane::sessions::Sample;
using corvane::sessions::WriteQueue;

namespace {

// One letter an item: b(egin), s(ample), l(ap), e(nd); the batch's events written the same way.
std::string events_of(const WriteQueue::Batch& batch) {
    std::string out;
    // The index of the variant's alternative picks the letter: 0 is b, 1 is l, 2 is e. Reordering
    // the alternatives of the event type would break this.
    for (const auto& e : batch.events) out += "ble"[e.index()];
    return out;
}

}  // namespace

TEST(WriteQueue, KeepsToItsLimitsAndHandsOverWhatItTookInOneBatch) {
    struct Case {
        const char* what;
        std::size_t sample_limit, event_limit;
        std::string items;     // handed over in this order, each with its own key
        std::string accepted;  // + or - an item
        std::string events;    // the batch's events in order
    };
    // In the third case the event limit is 2: the first b and l fill it, the next b and l are
    // refused, both ends go in above the limit, and the sample counts against its own limit. That
    // leaves "blee" as events.
    const Case cases[] = {
        {"within the limits all of it, in order", 4, 4, "bsslse", "++++++", "ble"},
        {"a full sample queue refuses samples, not events", 2, 8, "bsssle", "+++-++", "ble"},
        {"a full event queue refuses starts and laps, never an end", 8, 2, "blblees", "++--+++", "blee"},
        {"no room at all still takes ends", 0, 0, "bsle", "---+", "e"},
    };
    for (const Case& c : cases) {
        WriteQueue q(c.sample_limit, c.event_limit);
        WriteQueue::Batch batch;
        // Declared outside the rounds because handed_over() and batch.through are compared with a
        // running total, not with the count of one round.
        std::uint64_t taken_in = 0;
        // Twice: what the writer took no longer counts against the limits, and the reused batch holds only the new.
        for (int round = 0; round < 2; ++round) {
            std::string accepted;
            std::vector<WriteQueue::Key> sample_keys;
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                // Keys start at 1 and seq at 0, so a sample's seq is its key minus 1. The check on
                // the batch uses this to show that key and sample stayed together.
                const WriteQueue::Key key = i + 1;
                Sample s;
                s.seq = static_cast<std::int64_t>(i);
                bool ok = true;
                switch (c.items[i]) {
                    case 'b':
                        ok = q.begin(key, "r", "s", 1.0);
                        break;
                    case 's':
                        ok = q.sample(key, s);
                        break;
                    case 'l':
                        ok = q.lap(key, Lap{});
                        break;
                    default:
                        // No result is looked at here, so ok stays true and an end is recorded as
                        // '+'.
                        q.end(key, 2.0);
                }
                accepted += ok ? '+' : '-';
                if (ok && c.items[i] == 's') sample_keys.push_back(key);
                taken_in += ok ? 1 : 0;
            }
            EXPECT_EQ(accepted, c.accepted) << c.what << ", round " << round;

            auto lk = q.lock();
            // This has to be read before take(), while the items are still queued, to show that
            // the count covers items not yet taken.
            EXPECT_EQ(q.handed_over(lk), taken_in) << c.what;
            q.take(batch, lk);
            EXPECT_TRUE(q.empty(lk)) << c.what;
            EXPECT_EQ(batch.through, taken_in) << c.what;
            EXPECT_EQ(events_of(batch), c.events) << c.what << ", round " << round;
            std::vector<WriteQueue::Key> got;
            for (const auto& k : batch.samples) {
                got.push_back(k.key);
                EXPECT_EQ(k.sample.seq, static_cast<std::int64_t>(k.key - 1)) << c.what;
            }
            EXPECT_EQ(got, sample_keys) << c.what << ", round " << round;
        }
    }
}

TEST(WriteQueue, LagCountsFromTheOldestItemUntilItsBatchIsWritten) {
    WriteQueue q(8, 8);
    EXPECT_EQ(q.lag_seconds(), 0.0);
    ASSERT_TRUE(q.sample(1, Sample{}));
    // The lag may still read 0 right after the sample went in if the clock has not visibly moved,
    // hence the polling.
    EXPECT_TRUE(corvane::testing::eventually([&] { return q.lag_seconds() > 0.0; }));
    WriteQueue::Batch batch;
    q.take(batch, q.lock());
    EXPECT_GT(q.lag_seconds(), 0.0);  // taken, not yet written
    q.written();
    EXPECT_EQ(q.lag_seconds(), 0.0);
}

TEST(WriteQueue, ABatchIsKeptBySessionInOrderAndInChunksOfConsecutiveNumbers) {
    struct Case {
        const char* what;
        std::vector<std::pair<WriteQueue::Key, std::int64_t>> batch;  // (session, number) as handed over
        std::size_t most;
        std::string kept;  // "session:first-last" a chunk, in the order given
    };
    // In the last case session 2 is handed over first but session 1 is expected first, so the
    // string also fixes the order of sessions by key. With at most 2 a chunk, numbers 1 to 5 end
    // in a chunk of one, "1:5-5".
    const Case cases[] = {
        {"one session, unbroken", {{1, 5}, {1, 6}, {1, 7}}, 8, "1:5-7"},
        {"a break in the numbers starts a chunk", {{1, 5}, {1, 6}, {1, 9}, {1, 10}}, 8, "1:5-6 1:9-10"},
        {"a full chunk starts the next", {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}, 2, "1:1-2 1:3-4 1:5-5"},
        {"sessions interleaved come apart, each in its order",
         {{2, 10}, {1, 1}, {2, 11}, {1, 2}, {2, 12}},
         8,
         "1:1-2 2:10-12"},
    };
    for (const Case& c : cases) {
        std::vector<WriteQueue::Keyed> batch;
        for (const auto& [key, seq] : c.batch) batch.push_back({key, Sample{.seq = seq}});
        std::string kept;
        std::vector<Sample> scratch;
        std::size_t seen = 0;
        corvane::sessions::for_each_session(batch, [&](WriteQueue::Key key, std::span<const WriteQueue::Keyed> s) {
            // Counted apart from the chunks: the kept string shows just the first and last number
            // of a run, so the total guards against items lost or repeated between sessions.
            seen += s.size();
            corvane::sessions::for_each_chunk(s, c.most, scratch, [&](std::span<const Sample> run) {
                if (!kept.empty()) kept += ' ';
                kept +=
                    std::to_string(key) + ':' + std::to_string(run.front().seq) + '-' + std::to_string(run.back().seq);
            });
        });
        EXPECT_EQ(kept, c.kept) << c.what;
        EXPECT_EQ(seen, c.batch.size()) << c.what;
    }
}
