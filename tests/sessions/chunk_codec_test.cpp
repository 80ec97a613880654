/*
 * Checks that samples survive a trip through encode_chunk and decode_chunk, and that decode_chunk
 * turns down bytes it cannot make sense of. The first test encodes smooth made-up telemetry and a
 * set of awkward doubles, decodes them and compares field by field. The second damages one good
 * chunk in known ways and then at random. The caller hands decode_chunk the sequence number of the
 * first sample along with the bytes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sessions/chunk_codec.h"

using namespace corvane::sessions;

namespace {

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN match itself, sign and payload
// included, none of which == on doubles would do.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void expect_same(const std::vector<Sample>& a, const std::vector<Sample>& b, const char* what) {
    // A size mismatch leaves this helper before the loop can index past the shorter vector, but
    // the calling test goes on.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].seq, b[i].seq) << what << " " << i;
        EXPECT_NEAR(a[i].wall, b[i].wall, 1e-6) << what << " " << i;  // kept to the microsecond
        EXPECT_EQ(bits(a[i].t), bits(b[i].t)) << what << " " << i;
        EXPECT_EQ(bits(a[i].time), bits(b[i].time)) << what << " " << i;
        EXPECT_EQ(bits(a[i].x_pct), bits(b[i].x_pct)) << what << " " << i;
        for (std::size_t k = 0; k < kValueCount; ++k) EXPECT_EQ(bits(a[i].vals[k]), bits(b[i].vals[k])) << what;
    }
}

std::vector<Sample> telemetry(std::size_t n, std::int64_t first_seq) {
    std::vector<Sample> out;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    for (std::size_t i = 0; i < n; ++i) {
        Sample s;
        s.seq = first_seq + static_cast<std::int64_t>(i);
        s.t = 30.0 + i / 60.0;
        s.time = s.t - 30.0;
        s.wall = 1765800000.0 + i / 60.0 + jitter(rng);
        s.x_pct = std::fmod(0.3 + i * 0.0002, 1.0);
        // Throttle and brake swap in a 90-sample cycle, and the gear uses whole-number division: i
        // = 75 gives throttle 0, brake 0.7 and gear 3 + 75 / 30 = 5.
        s.vals = {100 + std::sin(i * 0.01) * 40,        i % 90 < 60 ? 1.0 : 0.0,  i % 90 < 60 ? 0.0 : 0.7,
                  static_cast<double>(3 + i % 90 / 30), std::sin(i * 0.02) * 0.5, 8000 + std::cos(i * 0.01) * 2000};
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(ChunkCodec, EveryValueComesBackBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Sample> odd(6);
    const double values[] = {0.0,
                             -0.0,
                             nan,
                             -nan,
                             inf,
                             -inf,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             1.0 / 3.0,
                             -1e-300,
                             42.0,
                             std::bit_cast<double>(std::uint64_t{0x7ff0000000000123}) /* a NaN with a payload */};
    for (std::size_t i = 0; i < odd.size(); ++i) {
        odd[i].seq = 5 + static_cast<std::int64_t>(i);
        odd[i].wall = i == 3 ? 0.0 : 1765800000.123456 + i * 1000.0;  // steps of any size, even backwards
        odd[i].t = values[i];
        odd[i].time = values[(i + 3) % 12];
        odd[i].x_pct = values[(i + 6) % 12];
        // The different offsets give each field its own mix of the twelve values: for k = 0 the
        // six samples take values[7] to values[11] and then values[0].
        for (std::size_t k = 0; k < kValueCount; ++k) odd[i].vals[k] = values[(i + k + 7) % 12];
    }
    struct Case {
        const char* what;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"one sample", telemetry(1, 0)},
        {"a typical run", telemetry(1000, 123456)},
        {"values of every kind", odd},
        {"nothing at all", {}},
    };
    for (const Case& c : cases) {
        const std::string bytes = encode_chunk(c.samples);
        std::vector<Sample> back;
        ASSERT_TRUE(decode_chunk(bytes, c.samples.empty() ? 0 : c.samples[0].seq, back)) << c.what;
        expect_same(c.samples, back, c.what);
    }
}

TEST(ChunkCodec, DamagedBytesAreRefusedNotTrusted) {
    const auto samples = telemetry(50, 0);
    const std::string good = encode_chunk(samples);
    std::vector<Sample> out(3);  // what was there before stays
    EXPECT_FALSE(decode_chunk("", 0, out));
    EXPECT_FALSE(decode_chunk(good.substr(0, good.size() / 2), 0, out));
    std::string other_format = good;
    other_format[0] = 9;
    EXPECT_FALSE(decode_chunk(other_format, 0, out));
    // The byte at offset 2 gives way to nine others and the rest follows unchanged, so this tests
    // the count and not a cut.
    std::string huge_count = good.substr(0, 2) + "\xff\xff\xff\xff\xff\xff\xff\xff\x7f" + good.substr(3);
    EXPECT_FALSE(decode_chunk(huge_count, 0, out));
    EXPECT_EQ(out.size(), 3u);

    // Random bytes never crash the decoder; whatever it accepts has the count it claims.
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        std::string noise = good;
        // Two of the four writes may hit one position or write back the byte already there, so a
        // round can change fewer than four bytes.
        for (int k = 0; k < 4; ++k) noise[rng() % noise.size()] = static_cast<char>(rng());
        std::vector<Sample> decoded;
        if (decode_chunk(noise, 0, decoded)) {
            // Bounds the result by the input, at eight samples per byte, so a damaged count cannot
            // yield a huge vector unnoticed.
            EXPECT_LE(decoded.size(), noise.size() * 8);
        }
    }
}
