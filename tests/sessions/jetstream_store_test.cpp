// What only the store on NATS JetStream does: any node answers for what another recorded, and it rides out the
// servers going away.
#include <gtest/gtest.h>

#include <random>

#include "store_fixture.h"
#include "test_env.h"

using namespace corvane::sessions;
using namespace corvane::sessions::testing;
using corvane::testing::eventually;

namespace {

// A skip in SetUp keeps the test body from running, but GoogleTest still calls TearDown, so
// tear_down has to cope with a set_up that returned false.
class JetStreamStoreTest : public ::testing::Test, protected StoreFixture {
protected:
    void SetUp() override {
        if (!set_up(StoreKind::jetstream)) GTEST_SKIP() << "nats-server is missing";
    }
    void TearDown() override { tear_down(); }
};

// Two NaN values count as equal, since a value missing from a packet is NaN and == would refuse
// it. Lap and t are compared as whole columns with ==, so a NaN in t would fail here.
void expect_same(const SampleColumns& a, const SampleColumns& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.lap, b.lap);
    EXPECT_EQ(a.t, b.t);
    for (std::size_t k = 0; k < kValueCount; ++k)
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE((std::isnan(a.vals[k][i]) && std::isnan(b.vals[k][i])) || a.vals[k][i] == b.vals[k][i]);
}

TEST_F(JetStreamStoreTest, AnotherNodeAnswersForWhatOneRecordedAlsoWhenThatOneIsGone) {
    auto recording = std::make_unique<JetStreamStore>(jetstream_options());
    auto other = std::make_unique<JetStreamStore>(jetstream_options());  // a connection of its own: another node
    // Forty seconds from position 0.5 cross the line at 4.995, 14.985, 24.975 and 34.965 s, which
    // gives the four laps asked for below.
    const auto events = record(*recording, "room 7", StreamBuilder(0.5, 9.99).drive(40));
    ASSERT_GE(events.size(), 4u);
    const std::string session = events[0].session;

    auto answers = [&](SessionStore& s) {
        auto sessions = s.sessions("room 7");
        auto laps = s.laps("room 7", session);
        auto lap3 = s.lap_samples("room 7", session, 3);
        auto all = all_session_samples(s, "room 7", session);
        return std::tuple{sessions, laps, lap3, all};
    };
    const auto [sessions, laps, lap3, all] = answers(*recording);
    recording.reset();
    for (int i = 0; i < 2; ++i) {  // by the same store object, and by one made after the recording node left
        const auto [o_sessions, o_laps, o_lap3, o_all] = answers(*other);
        ASSERT_EQ(o_sessions.size(), 1u);
        EXPECT_EQ(o_sessions[0].name, sessions.at(0).name);
        EXPECT_EQ(o_sessions[0].packets, sessions[0].packets);
        EXPECT_EQ(o_sessions[0].laps, sessions[0].laps);
        ASSERT_TRUE(o_laps && laps);
        ASSERT_EQ(o_laps->size(), laps->size());
        for (std::size_t l = 0; l < laps->size(); ++l) EXPECT_EQ((*o_laps)[l].time, (*laps)[l].time);
        ASSERT_TRUE(o_lap3 && lap3);
        expect_same(*o_lap3, *lap3);
        ASSERT_TRUE(o_all && all);
        expect_same(*o_all, *all);
        other = std::make_unique<JetStreamStore>(jetstream_options());
    }
}

TEST_F(JetStreamStoreTest, AnOutageDropsAndCountsAndRecordingResumesWhenTheServerIsBack) {
    JetStreamStore store(jetstream_options());
    const auto key = store.begin_session("r", "s", 100.0);
    Sample s;
    std::int64_t seq = 0;
    // Each sample carries its own sequence number in every value, and seq runs on from call to
    // call, also while samples are dropped. A sample read back therefore tells its place in the
    // stream. The closing flush settles the counts before the stats are read.
    auto feed = [&](int n) {
        for (int i = 0; i < n; ++i, ++seq) {
            s.seq = seq;
            s.wall = 100.0 + static_cast<double>(seq) / 60.0;
            s.vals.fill(static_cast<double>(seq));
            store.append(key, s);
        }
        store.flush();
    };
    feed(300);
    ASSERT_EQ(store.stats().packets_recorded, 300u);

    server->kill();
    // The store notices the loss in its own time, so the test waits for the recording flag before
    // feeding; otherwise some of the 200 samples might not be counted as dropped.
    ASSERT_TRUE(eventually([&] { return !store.stats().recording; }, std::chrono::seconds(30)));
    feed(200);  // never waits for the servers
    StoreStats stats = store.stats();
    EXPECT_EQ(stats.packets_recorded, 300u);
    EXPECT_EQ(stats.packets_dropped, 200u);
    EXPECT_GE(stats.write_errors, 1u);
    // A query that cannot reach the servers throws, which keeps an outage apart from a room
    // without sessions.
    EXPECT_THROW(store.sessions("r"), StoreError);
    EXPECT_THROW(store.lap_samples("r", "s", 1), StoreError);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("recording stopped"), std::string::npos) << log_lines()[0];

    server->start();
    ASSERT_TRUE(eventually([&] { return store.stats().recording; }, std::chrono::seconds(30)));
    feed(100);
    stats = store.stats();
    EXPECT_EQ(stats.packets_recorded, 400u);
    EXPECT_EQ(stats.packets_dropped, 200u);
    const auto all = all_session_samples(store, "r", "s");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 400u);
    EXPECT_EQ(all->vals[0][299], 299.0);
    EXPECT_EQ(all->vals[0][300], 500.0);  // across the hole, numbered as they were
    // Counts what was stored, 300 + 100, and does not follow the highest sequence number, 599.
    EXPECT_EQ(store.sessions("r").at(0).packets, 400);
    const auto log = log_lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("recording resumed"), std::string::npos) << log[1];
}

TEST_F(JetStreamStoreTest, RetentionTakesTheOldestFirstBySizeAndByAge) {
    {
        // The block closes this store before the second one opens, while the server keeps what was
        // recorded.
        auto o = jetstream_options();
        o.max_age_seconds = 0;
        o.max_bytes = 130'000;  // about two of the four sessions below
        JetStreamStore store(o);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> noise(0, 1000);
        for (int n = 0; n < 4; ++n) {  // values that do not pack: about 60 KB each
            const auto key = store.begin_session("r", std::string("s").append(std::to_string(n)), 1000.0 + n);
            Sample s;
            for (int i = 0; i < 1000; ++i) {
                s.seq = i;
                s.t = s.time = s.x_pct = noise(rng);
                for (auto& v : s.vals) v = noise(rng);
                store.append(key, s);
            }
            store.end_session(key, 1001.0 + n);
            store.flush();
        }
        EXPECT_EQ(all_session_samples(store, "r", "s3")->size(), 1000u);
        EXPECT_EQ(all_session_samples(store, "r", "s2")->size(), 1000u);
        // Two sessions come to about 120 KB and three to about 180 KB, so the 130,000-byte limit
        // keeps s3 and s2 whole and leaves nothing of s0. How much of s1 is left depends on where
        // the cut falls, so it is not checked.
        EXPECT_EQ(all_session_samples(store, "r", "s0")->size(), 0u);
    }
    // A later start with an age limit: the stream and the bucket take it, and everything older goes.
    auto o = jetstream_options();
    o.max_age_seconds = 2;
    JetStreamStore store(o);
    record(store, "age", StreamBuilder(0.5, 9.99).drive(3));
    // Has to be read within the two-second limit, before the session just recorded expires too.
    ASSERT_EQ(store.sessions("age").size(), 1u);
    EXPECT_TRUE(eventually([&] { return store.sessions("age").empty() && store.sessions("r").empty(); }));
    EXPECT_FALSE(store.session_samples("r", "s3", [](const SampleColumns&) {}));
}

}  // namespace
