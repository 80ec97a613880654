/*
 * Feeds made-up drives through LapFinder and checks the laps that come out: number, validity,
 * reason, times, sectors and packet ranges. StreamBuilder starts at a position given as a fraction
 * of a lap, takes L seconds per lap and strings together driving, silence, teleports and
 * reconnects. laps_of hands its packets to add in order and then calls finish once, which yields
 * the lap still open. With a start at 0.5 the line is crossed at 4.995 s and every 9.99 s after
 * that, and the expected laps follow from this.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sessions/lap_finder.h"
#include "stream_builder.h"

using namespace corvane::sessions;
using corvane::sessions::testing::StreamBuilder;

namespace {

constexpr double L = 9.99;  // 599.4 ticks at 60 Hz: every line falls between two packets
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Lap> laps_of(const StreamBuilder& stream, LapOptions options = {}) {
    LapFinder finder(std::move(options));
    std::vector<Lap> laps;
    for (const auto& fed : stream.packets()) {
        auto step = finder.add(fed.wall, fed.packet, fed.new_connection);
        if (step.lap) laps.push_back(*step.lap);
    }
    if (auto last = finder.finish()) laps.push_back(*last);
    return laps;
}

struct Want {
    const char* reason;  // nullptr for a valid lap
    // Empty for a lap whose start or end at the line was not seen, such as the first and the
    // unfinished one.
    std::optional<double> time;
};

std::string show(const std::vector<Lap>& laps) {
    std::string out;
    for (const Lap& l : laps)
        out += "\n  lap " + std::to_string(l.number) + " " + (l.valid ? "valid" : l.reason) + " " +
               (l.time ? std::to_string(*l.time) : "-");
    return out;
}

}  // namespace

TEST(LapFinder, StreamsGiveTheirLaps) {
    const Want first{kFirstLap, std::nullopt}, unfinished{kUnfinished, std::nullopt}, clean{nullptr, L};
    auto no_position = [](Packet& p) { p.x_pct = NaN; };
    struct Case {
        const char* what;
        StreamBuilder stream;
        std::vector<Want> laps;
    };
    // Some rows worked out: the reset at 10 s to 0.2 needs 0.8 * 9.99 = 7.992 s to the line, so
    // lines fall at 17.992 and 27.982 s, with one clean lap between them. Silence from 14.5 to
    // 15.7 s covers the line at 14.985 s and so spoils two laps. After 5.2 s the car is at about
    // 0.02; put back to 0.97, it meets the line again at about 5.5 s, which ends lap 2 as a reset.
    // A drop from 0.75 to 0.2 is a reset too, although the position falls as it does at the line.
    const Case cases[] = {
        {"clean laps, started mid-lap", StreamBuilder(0.5, L).drive(35), {first, clean, clean, clean, unfinished}},
        {"started just before the line", StreamBuilder(0.98, L).drive(21), {first, clean, clean, unfinished}},
        {"never reaching the line", StreamBuilder(0.2, L).drive(3), {first}},
        {"no position at all", StreamBuilder(0.2, L).drive(30, no_position), {first}},
        {"a gap of over a second inside a lap",
         StreamBuilder(0.5, L).drive(10).silence(1.5).drive(25),
         {first, {kGap, L}, clean, clean, unfinished}},
        {"a gap of under a second is not one",
         StreamBuilder(0.5, L).drive(10).silence(0.9).drive(25),
         {first, clean, clean, clean, unfinished}},
        {"a gap over the line spoils the laps on both sides",
         StreamBuilder(0.5, L).drive(14.5).silence(1.2).drive(22),
         {first, {kGap, L}, {kGap, L}, clean, unfinished}},
        {"a reset backwards",
         StreamBuilder(0.5, L).drive(10).teleport(0.2).drive(25),
         {first, {kReset, 0.0}, clean, unfinished}},
        {"a tow forward",
         StreamBuilder(0.5, L).drive(10).teleport(0.9).drive(20),
         {first, {kReset, 0.0}, clean, unfinished}},
        {"a leap over the line is no lap",
         StreamBuilder(0.5, L).drive(10).drive_to(0.75).teleport(0.2).drive(20),
         {first, {kReset, 0.0}, clean, unfinished}},
        {"backwards over the line",
         StreamBuilder(0.5, L).drive(5.2).teleport(0.97).drive(22),
         {first, {kReset, 0.0}, clean, clean, unfinished}},
        {"a reconnect inside a lap, t restarting",
         StreamBuilder(0.5, L).drive(10).reconnect(0.3).drive(25),
         {first, clean, clean, clean, unfinished}},
        {"a reconnect the relay did not announce",
         StreamBuilder(0.5, L).drive(10).reconnect(0.3, false).drive(25),
         {first, clean, clean, clean, unfinished}},
        {"a reconnect that took seconds",
         StreamBuilder(0.5, L).drive(10).reconnect(2.0).drive(25),
         {first, {kGap, L}, clean, clean, unfinished}},
        {"positions and t missing for a moment",
         StreamBuilder(0.5, L).drive(10).drive(0.5, [](Packet& p) { p.x_pct = p.t = NaN; }).drive(25),
         {first, clean, clean, clean, unfinished}},
        {"positions missing for over a second",
         StreamBuilder(0.5, L).drive(10).drive(1.5, no_position).drive(25),
         {first, {kGap, L}, clean, clean, unfinished}},
        {"values that are not numbers change nothing",
         StreamBuilder(0.5, L).drive(35,
                                     [](Packet& p) {
                                         // NaN and infinity in the measured values must not touch
                                         // lap finding, which goes by position and time.
                                         p.vals.fill(NaN);
                                         p.vals[0] = INFINITY;
                                     }),
         {first, clean, clean, clean, unfinished}},
        {"a position off the lap is no position",
         StreamBuilder(0.5, L).drive(10).drive(0.2, [](Packet& p) { p.x_pct = 7.0; }).drive(25),
         {first, clean, clean, clean, unfinished}},
    };
    for (const Case& c : cases) {
        const std::vector<Lap> laps = laps_of(c.stream);
        // Stops on a wrong count, since the loop indexes both lists with one i.
        ASSERT_EQ(laps.size(), c.laps.size()) << c.what << show(laps);
        for (std::size_t i = 0; i < laps.size(); ++i) {
            const Lap& got = laps[i];
            const Want& want = c.laps[i];
            EXPECT_EQ(got.number, static_cast<int>(i + 1)) << c.what;
            EXPECT_EQ(got.valid, want.reason == nullptr) << c.what << show(laps);
            EXPECT_EQ(got.reason, want.reason ? want.reason : "") << c.what << show(laps);
            ASSERT_EQ(got.time.has_value(), want.time.has_value()) << c.what << show(laps);
            // A time of 0 in the table only says "timed"; the others are exact to far below a tick (the receive
            // clock, which bridges reconnects, is kept near 1.7e9 s and so to a few microseconds).
            if (want.time && *want.time > 0) {
                EXPECT_NEAR(*got.time, *want.time, 1e-5) << c.what << " lap " << i + 1;
            }
            // The laps share out the packets between them, in order, none twice and none left out.
            EXPECT_EQ(got.first_seq, i == 0 ? 0 : laps[i - 1].end_seq) << c.what;
            if (got.time) {
                EXPECT_NEAR(got.end_time - got.start_time, *got.time, 1e-9) << c.what;
            }
        }
        // end_seq is one past the last packet of a lap, so the last one equals the packet count
        // and the ranges join without overlap.
        EXPECT_EQ(laps.back().end_seq, static_cast<std::int64_t>(c.stream.packets().size())) << c.what;
    }
}

TEST(LapFinder, ResetLapIsTimedLineToLine) {
    // Lap 2 starts at the line 4.995 s in; at 10 s the car is sent back to 0.2 and needs 0.8 of a lap more.
    const auto laps = laps_of(StreamBuilder(0.5, L).drive(10).teleport(0.2).drive(25));
    ASSERT_GE(laps.size(), 2u);
    // That is 5.005 s from the line to the reset, and 7.992 s more from 0.2 to the line, about
    // 12.997 s in all: the reset does not restart the lap's clock.
    const double at_reset = 10.0 - 0.5 * L;
    EXPECT_NEAR(*laps[1].time, at_reset + 0.8 * L, 1e-3);  // the teleport lands between two ticks
}

// The default options cut a lap into three equal sectors, and n splits give n + 1 sectors. A
// sector gets a time when both of its ends were driven over within the lap.
TEST(LapFinder, SectorsAreTimedAtTheSplitsAndOnlyWhenSeen) {
    const double third = L / 3;
    auto laps = laps_of(StreamBuilder(0.5, L).drive(25));  // first, two clean, unfinished
    ASSERT_EQ(laps.size(), 4u);
    ASSERT_EQ(laps[0].sectors.size(), 3u);
    // The first lap began past the first split: only the sector it saw whole is timed.
    EXPECT_FALSE(laps[0].sectors[0]);
    EXPECT_FALSE(laps[0].sectors[1]);
    ASSERT_TRUE(laps[0].sectors[2]);
    EXPECT_NEAR(*laps[0].sectors[2], third, 1e-6);
    for (const auto& s : laps[1].sectors) {
        ASSERT_TRUE(s);
        EXPECT_NEAR(*s, third, 1e-6);
    }
    // The 25 s end just 0.025 s after the line at 24.975 s, far short of the second split.
    EXPECT_FALSE(laps[3].sectors[2]);  // unfinished

    LapOptions quarters;
    quarters.splits = {0.25, 0.5, 0.75};
    laps = laps_of(StreamBuilder(0.5, L).drive(25), quarters);
    ASSERT_EQ(laps[1].sectors.size(), 4u);
    for (const auto& s : laps[1].sectors) {
        ASSERT_TRUE(s);
        EXPECT_NEAR(*s, L / 4, 1e-6);
    }
    // A split just past the line is timed from the line, whichever step crosses it.
    LapOptions early;
    // The split lies 0.00999 s past the line, less than the 0.0167 s between packets, so a single
    // step can cross both the line and the split.
    early.splits = {0.001};
    laps = laps_of(StreamBuilder(0.5, L).drive(25), early);
    ASSERT_TRUE(laps[1].sectors[0]);
    EXPECT_NEAR(*laps[1].sectors[0], 0.001 * L, 1e-6);
}

TEST(LapFinder, LapEndsCarryTheRelayClockAtTheLine) {
    const StreamBuilder stream = StreamBuilder(0.5, L).drive(12);
    const auto laps = laps_of(stream);
    ASSERT_EQ(laps.size(), 2u);
    // The first packet came at 1.7e9 + 1/60; the car was at the line 0.5 lap later.
    EXPECT_NEAR(laps[0].start_wall, 1.7e9 + 1 / 60.0, 1e-5);
    // Doubles near 1.7e9 are about 2.4e-7 apart, so a line time worked out between two packets is
    // given 1e-5. The bounds of 1e-9 below are finer than that spacing and in effect ask for equal
    // numbers.
    EXPECT_NEAR(laps[0].end_wall, 1.7e9 + 0.5 * L, 1e-5);
    EXPECT_NEAR(laps[1].start_wall, laps[0].end_wall, 1e-9);
    // An unfinished lap has no line to end at, so it ends at the last packet.
    EXPECT_NEAR(laps[1].end_wall, stream.packets().back().wall, 1e-9);
}
