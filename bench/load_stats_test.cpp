/*
 * Checks the load generator's bookkeeping without a network. Stamps are written onto a real sender
 * packet and read back, or looked for in texts that must be refused. Sequence lists with known
 * gaps go through the order check, and histogram percentiles are compared with exact ones from
 * sorted values or with hand-worked results. The random input has a fixed seed, so a failure
 * repeats on the same standard library.
 */
#include "load_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"

using namespace corvane;
using namespace corvane::bench;

TEST(Stamp, RoundTripsOnTheSendersPacket) {
    const SimulatedSource source;
    const std::string plain = build_packet(source, std::chrono::steady_clock::now());
    for (const Stamp& s : {Stamp{0, 0, 0}, Stamp{123456, 987654321012345, 999},
                           Stamp{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::uint32_t>::max()}}) {
        // append_stamp edits its argument in place, so each case starts from a fresh copy;
        // otherwise the stamps would pile up.
        std::string packet = plain;
        append_stamp(packet, s);
        // Still the sender's object, with the stamp inside it.
        EXPECT_EQ(packet.substr(0, plain.size() - 1), plain.substr(0, plain.size() - 1));
        EXPECT_EQ(packet.back(), '}');
        const auto read = read_stamp(packet);
        ASSERT_TRUE(read) << packet;
        EXPECT_EQ(read->seq, s.seq);
        EXPECT_EQ(read->sent_ns, s.sent_ns);
        EXPECT_EQ(read->sender, s.sender);
    }
}

TEST(Stamp, RefusesWhatItDidNotWrite) {
    for (const char* text : {
             R"({"relay":"state","sender":"connected"})",
             R"({"ver": 1, "t": 0.5})",
             R"({"ver": 1,"seq":5,"sent_ns":7,"sender":1})",                 // other spacing: not ours
             R"({"ver": 1, "seq": 5, "sent_ns": 7})",                        // cut short
             R"({"ver": 1, "seq": 5, "sent_ns": 7, "sender": 1}, "x": 2})",  // something after it
             R"({"ver": 1, "seq": -5, "sent_ns": 7, "sender": 1})",
             R"({"ver": 1, "seq": , "sent_ns": 7, "sender": 1})",
             "",
         }) {
        // The negative number fails because seq is parsed as unsigned, and the missing one because
        // no digits follow the key. In the text with a trailing field all three numbers parse, but
        // more than the closing brace is left over.
        EXPECT_FALSE(read_stamp(text)) << text;
    }
    // The last stamp wins when a text happens to carry the keys twice.
    EXPECT_EQ(read_stamp(R"({"a": 1, "seq": 1, "sent_ns": 2, "sender": 3, "seq": 4, "sent_ns": 5, "sender": 6})")->seq,
              4u);
}

TEST(SequenceCheck, CountsGapsAndDisorder) {
    struct Case {
        std::vector<std::uint64_t> seqs;
        std::uint64_t missing;
        std::uint64_t out_of_order;
    };
    for (const Case& c : std::vector<Case>{
             {{}, 0, 0},
             {{40, 41, 42, 43}, 0, 0},  // joined mid-stream: nothing before the first counts
             {{0, 1, 3, 4}, 1, 0},
             {{0, 10}, 9, 0},
             {{0, 1, 1, 2}, 0, 1},  // a duplicate
             {{0, 2, 1, 3}, 1, 1},  // overtaken: missing when skipped, out of order when it comes
             {{5, 4, 6}, 0, 1},     // earlier than the first is out of order too
             {{7, 8, 3, 9, 12}, 2, 1},
         }) {
        SequenceCheck check;
        // In the last case 3 arrives after 8 and is only out of order. 9 then follows 8 without a
        // gap, and 12 skips 10 and 11, giving 2 missing and 1 out of order.
        for (auto s : c.seqs) check.see(s);
        EXPECT_EQ(check.missing, c.missing) << ::testing::PrintToString(c.seqs);
        EXPECT_EQ(check.out_of_order, c.out_of_order) << ::testing::PrintToString(c.seqs);
    }
}

TEST(Histogram, PercentilesStayWithinTheBucketError) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> latency(std::log(200e3), 1.0);  // ~200 µs, long tail
    std::vector<std::int64_t> values;
    for (int i = 0; i < 20000; ++i) values.push_back(static_cast<std::int64_t>(latency(rng)));
    Histogram h;
    for (auto v : values) h.record(v);
    std::sort(values.begin(), values.end());
    for (double p : {1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
        // The same rank formula as in percentile(), less one for the zero-based index: p = 50 of
        // 20000 values picks index 9999.
        const auto exact = values[static_cast<std::size_t>(std::ceil(p / 100.0 * values.size())) - 1];
        EXPECT_GE(h.percentile(p), exact) << p;
        // From 64 up, a bucket is at most 1/64 as wide as its lowest value, so a bound of 1/60
        // plus one leaves a little room for the integer division.
        EXPECT_LE(h.percentile(p), exact + exact / 60 + 1) << p;
    }
    EXPECT_EQ(h.count(), values.size());
    EXPECT_EQ(h.max(), values.back());
    // Exact equality holds only because the result is capped at the recorded maximum rather than
    // given as the bucket's top.
    EXPECT_EQ(h.percentile(100.0), values.back());
}

TEST(Histogram, SmallValuesExactExtremesSafeMergeAddsUp) {
    Histogram empty;
    EXPECT_EQ(empty.percentile(50.0), 0);

    // -5 is stored as 0, and the largest int64_t checks that its bucket's top still fits the
    // signed result.
    const std::vector<std::int64_t> extremes = {-5, std::numeric_limits<std::int64_t>::max(), 1'000'000'000};
    Histogram a, b, both;
    for (std::int64_t v = 0; v < 64; ++v) a.record(v);
    for (auto v : extremes) b.record(v);
    for (std::int64_t v = 0; v < 64; ++v) both.record(v);
    for (auto v : extremes) both.record(v);
    EXPECT_EQ(a.percentile(50.0), 31);
    EXPECT_EQ(b.percentile(1.0), 0);  // the negative one
    EXPECT_EQ(b.percentile(100.0), std::numeric_limits<std::int64_t>::max());

    a.merge(b);
    EXPECT_EQ(a.count(), both.count());
    EXPECT_EQ(a.max(), both.max());
    // The 67 merged values put p = 97 at rank 65, which is 63, and p = 99 at rank 67, the int64_t
    // maximum, so both sides of the jump between the two sources are compared.
    for (double p : {10.0, 50.0, 97.0, 99.0}) EXPECT_EQ(a.percentile(p), both.percentile(p)) << p;
}
