/*
 * Drives Recorder from text packets to stored sessions and laps, with FakeStore in the place of a
 * real store. feed turns each packet of a StreamBuilder into text and hands it over with its
 * receive time, announcing a new connection first, and gathers the lap events that come back. The
 * tests then compare those events and the store's contents with what was sent. Sessions end
 * through a long silence noticed when the sender returns, through expire or through close_all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_store.h"
#include "packet_text.h"
#include "sessions/api_text.h"
#include "sessions/recorder.h"
#include "stream_builder.h"

using namespace corvane::sessions;
using corvane::sessions::testing::FakeStore;
using corvane::sessions::testing::packet_text;
using corvane::sessions::testing::StreamBuilder;

namespace {

constexpr double L = 9.99;

// Feeds a stream as the relay would: a connect before each connection's first packet.
std::vector<LapEvent> feed(Recorder& recorder, const std::string& room, const StreamBuilder& stream,
                           double shift = 0.0) {
    std::vector<LapEvent> events;
    for (const auto& fed : stream.packets()) {
        auto add = [&](std::vector<LapEvent> more) { events.insert(events.end(), more.begin(), more.end()); };
        // shift moves the receive time alone; t inside the packet stays as built. connected
        // returns events too, so they are collected ahead of the packet's.
        if (fed.new_connection) add(recorder.connected(room, fed.wall + shift));
        add(recorder.packet(room, fed.wall + shift, packet_text(fed.packet)));
    }
    return events;
}

}  // namespace

TEST(Recorder, TwoSessionsSplitBySilenceEachWithTheirOwnLaps) {
    FakeStore store;
    Recorder recorder(store);
    const StreamBuilder stream = StreamBuilder(0.5, L).drive(25);  // first, 2 clean, then unfinished
    auto events = feed(recorder, "room A", stream);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].lap.number, 2);
    EXPECT_TRUE(events[1].lap.valid);
    EXPECT_NEAR(*events[1].lap.time, L, 1e-6);

    // Five minutes and a second later the sender is back: a new session, and the old one's last lap closes.
    const double last_wall = stream.packets().back().wall;
    // The shift puts the first packet of the second run at last_wall + 301 s: adding the length of
    // the first run makes up for the distance between its first and last packet.
    events = feed(recorder, "room A", stream, 301.0 + (last_wall - stream.packets().front().wall));
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].lap.reason, kUnfinished);
    EXPECT_EQ(events[0].session, store.kept[0].name);
    EXPECT_EQ(events[1].session, store.kept[1].name);
    EXPECT_EQ(events[1].lap.number, 1);

    ASSERT_EQ(store.kept.size(), 2u);
    const auto& first = store.kept[0];
    const auto& second = store.kept[1];
    EXPECT_EQ(first.room, "room A");
    // The session ends at its last packet, not when the silence was noticed 301 s later.
    EXPECT_EQ(first.end, last_wall);
    EXPECT_FALSE(second.end);
    EXPECT_NE(first.name, second.name);
    // The name is the receive time of the first packet in whole milliseconds, rounded down.
    EXPECT_EQ(first.name, std::to_string(static_cast<long long>(std::floor(stream.packets()[0].wall * 1000))));
    EXPECT_EQ(first.laps.size(), 4u);
    EXPECT_EQ(first.samples.size(), stream.packets().size());
    EXPECT_EQ(second.samples.front().seq, 0);
    // What the store is given is what was sent, placed on the session's time line.
    const Sample& s = first.samples[100];
    const Packet& sent = stream.packets()[100].packet;
    EXPECT_EQ(s.seq, 100);
    EXPECT_EQ(s.wall, stream.packets()[100].wall);
    EXPECT_EQ(s.t, sent.t);
    EXPECT_EQ(s.x_pct, sent.x_pct);
    EXPECT_EQ(s.vals, sent.vals);
    // Session time counts from the first packet: number 100 comes 100 steps of 1/60 s later,
    // whatever t began at.
    EXPECT_NEAR(s.time, 100 / 60.0, 1e-9);
    EXPECT_EQ(recorder.laps_found(), 7u);  // four in the first session, three so far in the second
}

TEST(Recorder, AReconnectWithinTheSessionContinuesItAndItsLap) {
    FakeStore store;
    Recorder recorder(store);
    // The sender drops and is back 0.3 s later with t from zero, in the middle of lap 2.
    const StreamBuilder stream = StreamBuilder(0.5, L).drive(10).reconnect(0.3).drive(15);
    const auto events = feed(recorder, "r", stream);
    ASSERT_EQ(store.kept.size(), 1u);
    // The 10 + 0.3 + 15 s pass the line at 4.995, 14.985 and 24.975 s, and the lap between the
    // first two of these spans the reconnect.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[1].lap.valid);
    EXPECT_NEAR(*events[1].lap.time, L, 1e-6);
    EXPECT_EQ(recorder.live_session("r"), store.kept[0].name);
}

TEST(Recorder, SilentRoomsExpireAndShutdownClosesTheRest) {
    FakeStore store;
    Recorder recorder(store, RecorderOptions{60.0, {}});
    feed(recorder, "quiet", StreamBuilder(0.5, L).drive(2));
    // Building the same stream again gives the last receive time in quiet. At t0 + 61 that room
    // has been silent for 61 s, over the limit of 60, while busy, shifted by 50 s, has been silent
    // for 11.
    const double t0 = StreamBuilder(0.5, L).drive(2).packets().back().wall;
    feed(recorder, "busy", StreamBuilder(0.5, L).drive(2), 50.0);

    auto events = recorder.expire(t0 + 61.0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room, "quiet");
    EXPECT_EQ(events[0].lap.reason, kFirstLap);  // it never reached the line
    EXPECT_FALSE(recorder.live_session("quiet"));
    EXPECT_TRUE(recorder.live_session("busy"));

    events = recorder.close_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room, "busy");
    EXPECT_FALSE(recorder.live_session("busy"));
    for (const auto& s : store.kept) EXPECT_TRUE(s.end) << s.room;
}

TEST(Recorder, PacketsThatCannotBeReadAreKeptAsFarAsTheyGo) {
    FakeStore store;
    Recorder recorder(store);
    recorder.connected("r", 100.0);
    recorder.packet("r", 100.0, R"({"ver": 1, "t": 1.0, "x_pct": 0.5, "vals": {"Speed": 50.0}})");
    recorder.packet("r", 100.1, "not a packet");
    recorder.packet("r", 100.2, R"({"ver": 1, "t": 1.2, "x_pct": 0.51, "vals": {"Speed": 5)");
    ASSERT_EQ(store.kept.size(), 1u);
    const auto& samples = store.kept[0].samples;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].vals[0], 50.0);
    // An unreadable packet still takes its place as a sample, with NaN in what could not be read.
    EXPECT_TRUE(std::isnan(samples[1].x_pct));
    EXPECT_EQ(samples[2].x_pct, 0.51);
    // The text breaks off in the number 5, which may have been longer, so Speed is dropped while
    // x_pct before it is kept.
    EXPECT_TRUE(std::isnan(samples[2].vals[0]));
    EXPECT_NEAR(samples[2].time, 0.2, 1e-9);
    EXPECT_EQ(recorder.malformed_packets(), 2u);

    const std::string metrics = recorder.metrics();
    for (const char* name : {"corvane_relay_recorded_packets_total", "corvane_relay_recording_lag_seconds",
                             "corvane_relay_store_size_bytes", "corvane_relay_store_write_errors_total",
                             "corvane_relay_laps_found_total", "corvane_relay_malformed_packets_total 2"})
        EXPECT_NE(metrics.find(name), std::string::npos) << name;
}
