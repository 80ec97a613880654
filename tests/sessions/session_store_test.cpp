// The cases every session store passes, run against each: the embedded SQLite one and the one on NATS JetStream.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "store_fixture.h"
#include "test_env.h"

using namespace corvane::sessions;
using namespace corvane::sessions::testing;
namespace fs = std::filesystem;

namespace {

constexpr double L = 9.99;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The writer that the test below kills records a car forever, telling the parent each time a flush has committed
// its packets. It runs in a process of its own started afresh from this program (CORVANE_TEST_STORE_WRITER names
// the store, CORVANE_TEST_STORE_WRITER_FD the pipe), before main: a fork of a test that already runs threads
// (the nats-server's reader) could not start the store's own threads under ThreadSanitizer.
[[noreturn]] void run_writer(const std::string& which, int fd) {
    auto store = open_store(which);
    const double start = Recorder::wall_now();  // recent, or the next start's retention would take it
    const auto key = store->begin_session("r", "s", start);
    Sample s;
    for (std::int64_t i = 0;; ++i) {
        s.seq = i;
        s.wall = start + i / 60.0;
        s.time = i / 60.0;
        s.t = s.time;
        s.x_pct = std::fmod(i / 600.0, 1.0);
        s.vals.fill(static_cast<double>(i));
        store->append(key, s);
        if (i % 500 == 499) {
            store->flush();
            const std::int64_t done = i + 1;
            if (::write(fd, &done, sizeof done) != sizeof done) ::_exit(1);
        }
    }
}

[[maybe_unused]] const bool is_writer = [] {
    const char* which = std::getenv("CORVANE_TEST_STORE_WRITER");
    const char* fd = std::getenv("CORVANE_TEST_STORE_WRITER_FD");
    if (which && fd) run_writer(which, std::atoi(fd));
    return false;
}();

// This program again as the writer of `which`, reporting on `fd`; its process id, or -1.
pid_t start_writer(const std::string& which, int fd) {
    std::vector<std::string> env{"CORVANE_TEST_STORE_WRITER=" + which,
                                 "CORVANE_TEST_STORE_WRITER_FD=" + std::to_string(fd)};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

class StoreTest : public ::testing::TestWithParam<StoreKind>, protected StoreFixture {
protected:
    void SetUp() override {
        if (!set_up(GetParam())) GTEST_SKIP() << "nats-server is missing";
    }
    void TearDown() override { tear_down(); }
};

StreamBuilder sample_stream() {
    // Laps: first, three clean, unfinished; half a second of packets with nothing usable in lap 2.
    return StreamBuilder(0.5, L)
        .drive(10)
        .drive(0.5,
               [](Packet& p) {
                   p.x_pct = NaN;
                   p.vals.fill(NaN);
                   p.vals[0] = -INFINITY;
               })
        .drive(25);
}

TEST_P(StoreTest, KeepsSessionsLapsAndEveryPacketAsSent) {
    const StreamBuilder stream = sample_stream();
    const auto& sent = stream.packets();
    const std::string room = "x'); DROP TABLE sessions; --\" *.>";  // outside input: never code, nor a subject
    std::vector<LapEvent> events;
    {
        auto store = open();
        events = record(*store, room, stream);
        EXPECT_EQ(store->stats().packets_recorded, sent.size());
    }
    auto reopened = open();  // everything comes back from what was kept, not from memory
    SessionStore& store = *reopened;

    const auto sessions = store.sessions(room);
    ASSERT_EQ(sessions.size(), 1u);
    const SessionInfo& s = sessions[0];
    EXPECT_EQ(s.name, events[0].session);
    EXPECT_FALSE(s.live);
    EXPECT_EQ(s.packets, static_cast<std::int64_t>(sent.size()));
    EXPECT_EQ(s.laps, 5);
    EXPECT_EQ(s.start, sent.front().wall);
    EXPECT_EQ(s.end, sent.back().wall);

    const auto laps = store.laps(room, s.name);
    ASSERT_TRUE(laps);
    ASSERT_EQ(laps->size(), events.size());
    for (std::size_t i = 0; i < laps->size(); ++i) {
        const Lap& got = (*laps)[i];
        const Lap& want = events[i].lap;
        EXPECT_EQ(got.number, want.number);
        EXPECT_EQ(got.time, want.time);
        EXPECT_EQ(got.valid, want.valid);
        EXPECT_EQ(got.reason, want.reason);
        EXPECT_EQ(got.sectors, want.sectors);
        EXPECT_EQ(got.start_wall, want.start_wall);
        EXPECT_EQ(got.end_wall, want.end_wall);
        EXPECT_EQ(got.first_seq, want.first_seq);
        EXPECT_EQ(got.end_seq, want.end_seq);
    }

    // Lap 2 holds the packets without position; they come back as sent, timed from the lap's start.
    const Lap& lap2 = (*laps)[1];
    const auto cols = store.lap_samples(room, s.name, 2);
    ASSERT_TRUE(cols);
    ASSERT_EQ(cols->size(), static_cast<std::size_t>(lap2.end_seq - lap2.first_seq));
    EXPECT_GT(cols->t.front(), 0.0);
    EXPECT_LE(cols->t.front(), 1 / 60.0 + 1e-9);
    EXPECT_NEAR(cols->t.back(), *lap2.time, 1 / 60.0);
    std::size_t without_position = 0;
    for (std::size_t i = 0; i < cols->size(); ++i) {
        const Packet& p = sent[static_cast<std::size_t>(lap2.first_seq) + i].packet;
        ASSERT_TRUE(same(cols->x_pct[i], p.x_pct)) << i;
        for (std::size_t k = 0; k < kValueCount; ++k) ASSERT_TRUE(same_value(cols->vals[k][i], p.vals[k])) << i;
        if (std::isnan(cols->x_pct[i])) ++without_position;
    }
    EXPECT_EQ(without_position, 30u);
    // The last lap too: its packets end where the session does.
    const Lap& last = laps->back();
    const auto last_cols = store.lap_samples(room, s.name, last.number);
    ASSERT_TRUE(last_cols);
    EXPECT_EQ(last_cols->size(), static_cast<std::size_t>(last.end_seq - last.first_seq));

    // The whole session: every packet once, in order, each with its lap and timed from that lap's start.
    const auto all = all_session_samples(store, room, s.name);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), sent.size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        const Lap* lap = nullptr;
        for (const Lap& l : *laps)
            if (static_cast<std::int64_t>(i) >= l.first_seq && static_cast<std::int64_t>(i) < l.end_seq) lap = &l;
        ASSERT_TRUE(lap) << i;
        ASSERT_EQ(all->lap[i], lap->number) << i;
        ASSERT_TRUE(same(all->vals[0][i], sent[i].packet.vals[0])) << i;
        ASSERT_GE(all->t[i], 0.0) << i;
    }

    // What is not there is not there, wildcards included.
    EXPECT_TRUE(store.sessions("another room").empty());
    EXPECT_TRUE(store.sessions("*").empty());
    EXPECT_FALSE(store.laps(room, "123"));
    EXPECT_FALSE(store.laps(room, "*"));
    EXPECT_FALSE(store.lap_samples(room, s.name, 99));
    EXPECT_FALSE(store.lap_samples("another room", s.name, 2));
    EXPECT_FALSE(store.session_samples(room, "123", [](const SampleColumns&) {}));
    EXPECT_FALSE(store.session_samples(room, ">", [](const SampleColumns&) {}));
    EXPECT_TRUE(log_lines().empty());
}

TEST_P(StoreTest, ASessionLeftOpenIsClosedByTheNextProcess) {
    const StreamBuilder stream = StreamBuilder(0.5, L).drive(3);
    {
        auto store = open();
        record(*store, "r", stream, /*close=*/false);
        ASSERT_TRUE(store->sessions("r").at(0).live);
    }
    auto store = open();
    const auto sessions = store->sessions("r");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].live);
    EXPECT_EQ(sessions[0].packets, static_cast<std::int64_t>(stream.packets().size()));
    EXPECT_EQ(sessions[0].end, stream.packets().back().wall);
}

TEST_P(StoreTest, AFullQueueDropsAndCountsWithoutWaiting) {
    // The writer runs only when asked, so the queue fills.
    auto store = open({.flush_interval = std::chrono::hours(1), .queue_limit = 100});
    const auto key = store->begin_session("r", "s", 100.0);
    Sample s;
    for (int i = 0; i < 1000; ++i) {
        s.seq = i;
        s.wall = 100.0 + i / 60.0;
        s.x_pct = i / 1000.0;
        store->append(key, s);
    }
    EXPECT_TRUE(corvane::testing::eventually([&] { return store->stats().lag_seconds > 0.0; }));
    store->flush();
    EXPECT_EQ(store->stats().lag_seconds, 0.0);
    for (int i = 1000; i < 1100; ++i) {
        s.seq = i;
        s.x_pct = i / 1000.0;
        store->append(key, s);
    }
    store->flush();
    const StoreStats stats = store->stats();
    EXPECT_EQ(stats.packets_recorded, 200u);
    EXPECT_EQ(stats.packets_dropped, 900u);
    EXPECT_TRUE(stats.recording);

    // The packets that got in come back, numbered as they were, across the hole.
    const auto all = all_session_samples(*store, "r", "s");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 200u);
    EXPECT_EQ(all->x_pct[99], 0.099);
    EXPECT_EQ(all->x_pct[100], 1.0);
    EXPECT_EQ(store->sessions("r").at(0).packets, 200);
}

TEST_P(StoreTest, AKilledWriterLeavesAllItHadCommitted) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = start_writer(writer_address(), report[1]);
    ASSERT_GT(child, 0);
    ::close(report[1]);
    std::int64_t committed = 0;
    while (committed < 5000) ASSERT_EQ(::read(report[0], &committed, sizeof committed), sizeof committed);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto store = open();
    EXPECT_TRUE(store->stats().recording);
    const auto all = all_session_samples(*store, "r", "s");
    ASSERT_TRUE(all);
    EXPECT_GE(static_cast<std::int64_t>(all->size()), committed);
    for (std::size_t i = 0; i < all->size(); ++i) ASSERT_EQ(all->vals[0][i], static_cast<double>(i)) << i;
    // Over once the next process opens the file, or once the record its writer kept fresh has gone stale.
    EXPECT_TRUE(corvane::testing::eventually([&] { return !store->sessions("r").at(0).live; }));
    EXPECT_TRUE(log_lines().empty());
}

TEST_P(StoreTest, AStoreThatCannotOpenSaysSoOnceAndLetsTheCallerGoOn) {
    if (kind == StoreKind::jetstream) {
        server->kill();
    } else {
        fs::create_directories(dir.parent_path());
        std::ofstream(dir) << "a file where the folder should be";
    }
    auto store = open();
    const auto key = store->begin_session("r", "s", 1.0);
    store->append(key, Sample{});
    store->end_session(key, 2.0);
    store->flush();
    const StoreStats stats = store->stats();
    EXPECT_FALSE(stats.recording);
    EXPECT_EQ(stats.write_errors, 1u);
    EXPECT_EQ(stats.packets_dropped, 1u);
    EXPECT_THROW(store->sessions("r"), StoreError);
    const auto log = log_lines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("recording stopped"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(place()), std::string::npos) << log[0];
}

TEST_P(StoreTest, ReadersAnswerWhileTheWriterWrites) {
    auto store = open();
    const StreamBuilder stream = StreamBuilder(0.5, 2.0).drive(60);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        record(*store, "r", stream);
        done = true;
    });
    std::size_t reads = 0;
    while (!done) {
        for (const auto& s : store->sessions("r")) {
            if (auto laps = store->laps("r", s.name); laps && !laps->empty()) store->lap_samples("r", s.name, 1);
            store->session_samples("r", s.name, [](const SampleColumns&) {});
        }
        ++reads;
    }
    feeder.join();
    EXPECT_GT(reads, 0u);
    const auto sessions = store->sessions("r");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].packets, static_cast<std::int64_t>(stream.packets().size()));
    EXPECT_EQ(sessions[0].laps, 31);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(StoreKind::sqlite, StoreKind::jetstream), kind_name);

}  // namespace
