#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "packet_text.h"
#include "sessions/recorder.h"
#include "sessions/sqlite_schema.h"
#include "sessions/sqlite_store.h"
#include "stream_builder.h"
#include "test_env.h"

using namespace corvane::sessions;
using corvane::sessions::testing::packet_text;
using corvane::sessions::testing::StreamBuilder;
namespace fs = std::filesystem;

namespace {

constexpr double L = 9.99;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("corvane-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    SqliteStoreOptions options() {
        SqliteStoreOptions o;
        o.data_dir = dir;
        o.now = [] { return 1.7e9 + 86400; };  // the day the streams were made, so retention leaves them be
        o.log = [this](const std::string& line) {
            std::lock_guard lk(log_mu);
            log.push_back(line);
        };
        return o;
    }

    // Streams through a recorder into the store as the relay would, then closes the session.
    std::vector<LapEvent> record(SessionStore& store, const std::string& room, const StreamBuilder& stream,
                                 bool close = true) {
        Recorder recorder(store);
        std::vector<LapEvent> laps;
        for (const auto& fed : stream.packets()) {
            if (fed.new_connection) recorder.connected(room, fed.wall);
            for (auto& e : recorder.packet(room, fed.wall, packet_text(fed.packet))) laps.push_back(e);
        }
        if (close)
            for (auto& e : recorder.close_all()) laps.push_back(e);
        store.flush();
        return laps;
    }

    fs::path dir;
    std::mutex log_mu;
    std::vector<std::string> log;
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

}  // namespace

TEST_F(SqliteStoreTest, KeepsSessionsLapsAndEveryPacketAsSent) {
    const StreamBuilder stream = sample_stream();
    const auto& sent = stream.packets();
    const std::string room = "x'); DROP TABLE sessions; --\"";  // outside input: only ever a bound value
    std::vector<LapEvent> events;
    {
        SqliteStore store(options());
        events = record(store, room, stream);
        EXPECT_EQ(store.stats().packets_recorded, sent.size());
    }
    SqliteStore store(options());  // everything comes back from the file, not from memory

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

    // What is not there is not there.
    EXPECT_TRUE(store.sessions("another room").empty());
    EXPECT_FALSE(store.laps(room, "123"));
    EXPECT_FALSE(store.lap_samples(room, s.name, 99));
    EXPECT_FALSE(store.lap_samples("another room", s.name, 2));
    EXPECT_FALSE(store.session_samples(room, "123", [](const SampleColumns&) {}));
    EXPECT_TRUE(log.empty());
}

TEST_F(SqliteStoreTest, ASessionLeftOpenIsClosedByTheNextProcess) {
    const StreamBuilder stream = StreamBuilder(0.5, L).drive(3);
    {
        SqliteStore store(options());
        record(store, "r", stream, /*close=*/false);
        ASSERT_TRUE(store.sessions("r").at(0).live);
    }
    SqliteStore store(options());
    const auto sessions = store.sessions("r");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0].live);
    EXPECT_EQ(sessions[0].packets, static_cast<std::int64_t>(stream.packets().size()));
}

TEST_F(SqliteStoreTest, AFullQueueDropsAndCountsWithoutWaiting) {
    auto o = options();
    o.flush_interval = std::chrono::hours(1);  // the writer runs only when asked, so the queue fills
    o.queue_limit = 100;
    SqliteStore store(o);
    const auto key = store.begin_session("r", "s", 100.0);
    Sample s;
    for (int i = 0; i < 1000; ++i) {
        s.seq = i;
        s.wall = 100.0 + i / 60.0;
        s.x_pct = i / 1000.0;
        store.append(key, s);
    }
    EXPECT_TRUE(corvane::testing::eventually([&] { return store.stats().lag_seconds > 0.0; }));
    store.flush();
    EXPECT_EQ(store.stats().lag_seconds, 0.0);
    for (int i = 1000; i < 1100; ++i) {
        s.seq = i;
        s.x_pct = i / 1000.0;
        store.append(key, s);
    }
    store.flush();
    const StoreStats stats = store.stats();
    EXPECT_EQ(stats.packets_recorded, 200u);
    EXPECT_EQ(stats.packets_dropped, 900u);
    EXPECT_TRUE(stats.recording);

    // The packets that got in come back, numbered as they were, across the hole.
    const auto all = all_session_samples(store, "r", "s");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 200u);
    EXPECT_EQ(all->x_pct[99], 0.099);
    EXPECT_EQ(all->x_pct[100], 1.0);
    EXPECT_EQ(store.sessions("r").at(0).packets, 200);
}

TEST_F(SqliteStoreTest, AKilledWriterLeavesADatabaseThatOpensWithAllItHadCommitted) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child records a car forever, telling the parent each time a flush has committed its packets.
        ::close(report[0]);
        SqliteStoreOptions o;
        o.data_dir = dir;
        SqliteStore store(o);
        const double start = Recorder::wall_now();  // recent, or the next start's retention would take it
        const auto key = store.begin_session("r", "s", start);
        Sample s;
        for (std::int64_t i = 0;; ++i) {
            s.seq = i;
            s.wall = start + i / 60.0;
            s.time = i / 60.0;
            s.t = s.time;
            s.x_pct = std::fmod(i / 600.0, 1.0);
            s.vals.fill(static_cast<double>(i));
            store.append(key, s);
            if (i % 500 == 499) {
                store.flush();
                const std::int64_t done = i + 1;
                if (::write(report[1], &done, sizeof done) != sizeof done) ::_exit(1);
            }
        }
    }
    ::close(report[1]);
    std::int64_t committed = 0;
    while (committed < 5000) ASSERT_EQ(::read(report[0], &committed, sizeof committed), sizeof committed);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    SqliteStore store(options());
    EXPECT_TRUE(store.stats().recording);
    const auto all = all_session_samples(store, "r", "s");
    ASSERT_TRUE(all);
    EXPECT_GE(static_cast<std::int64_t>(all->size()), committed);
    for (std::size_t i = 0; i < all->size(); ++i) ASSERT_EQ(all->vals[0][i], static_cast<double>(i)) << i;
    EXPECT_FALSE(store.sessions("r").at(0).live);
    EXPECT_TRUE(log.empty());
}

TEST_F(SqliteStoreTest, RetentionDeletesOldSessionsFirstAndNeverALiveOne) {
    const double now = 1.8e9, day = 86400.0;
    auto o = options();
    o.now = [now] { return now; };
    {
        SqliteStore store(o);
        auto session = [&](const char* name, double start, std::optional<double> end) {
            const auto key = store.begin_session("r", name, start);
            Sample s;
            s.wall = start;
            store.append(key, s);
            if (end) store.end_session(key, *end);
        };
        session("old", now - 41 * day, now - 40 * day);
        session("recent", now - 11 * day, now - 10 * day);
        session("running", now - 45 * day, std::nullopt);
        store.flush();
        store.apply_retention();
        std::vector<std::string> names;
        for (const auto& s : store.sessions("r")) names.push_back(s.name);
        EXPECT_EQ(names, (std::vector<std::string>{"recent", "running"}));
        EXPECT_FALSE(store.laps("r", "old"));
    }
    // At the next start retention runs by itself. The running session was closed by this start (its process is
    // gone) at its last packet, 45 days ago, so it goes too.
    SqliteStore store(o);
    EXPECT_TRUE(corvane::testing::eventually([&] { return store.sessions("r").size() == 1; }));
    EXPECT_EQ(store.sessions("r").at(0).name, "recent");
}

TEST_F(SqliteStoreTest, RetentionBySizeDeletesTheOldestUntilTheDataFits) {
    auto o = options();
    o.max_age_seconds = 0;
    std::optional<SqliteStore> store(std::in_place, o);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> noise(0, 1000);
    for (int n = 0; n < 4; ++n) {  // each about a megabyte: values that do not pack
        const auto key = store->begin_session("r", "s" + std::to_string(n), 1000.0 + n * 100);
        Sample s;
        for (int i = 0; i < 15000; ++i) {
            s.seq = i;
            s.wall = 1000.0 + n * 100 + i / 60.0;
            s.t = s.time = noise(rng);
            s.x_pct = noise(rng);
            for (auto& v : s.vals) v = noise(rng);
            store->append(key, s);
        }
        store->end_session(key, 1000.0 + n * 100 + 250);
    }
    store.reset();  // closing checkpoints everything into the database file
    const fs::path file = dir / SqliteStoreOptions::kFileName;
    const auto size_before = fs::file_size(file);
    ASSERT_GT(size_before, 3'500'000u);

    // A restart with a tighter limit: retention runs at start and keeps the newest sessions that fit.
    o.max_bytes = size_before * 6 / 10;  // room for two of the four
    store.emplace(o);
    store->apply_retention();
    std::vector<std::string> names;
    for (const auto& s : store->sessions("r")) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"s3", "s2"}));
    store.reset();
    EXPECT_LT(fs::file_size(file), size_before * 3 / 4);  // the space went back to the file system
}

TEST_F(SqliteStoreTest, AStoreThatCannotOpenSaysSoOnceAndLetsTheCallerGoOn) {
    fs::create_directories(dir.parent_path());
    std::ofstream(dir) << "a file where the folder should be";
    SqliteStore store(options());
    const auto key = store.begin_session("r", "s", 1.0);
    store.append(key, Sample{});
    store.end_session(key, 2.0);
    store.flush();
    const StoreStats stats = store.stats();
    EXPECT_FALSE(stats.recording);
    EXPECT_EQ(stats.write_errors, 1u);
    EXPECT_EQ(stats.packets_dropped, 1u);
    EXPECT_THROW(store.sessions("r"), StoreError);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("recording stopped"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(dir.string()), std::string::npos) << log[0];
    fs::remove(dir);
}

TEST_F(SqliteStoreTest, AFullDiskStopsRecordingWithOneLineAndACount) {
    // In a child, so that the file size limit that stands in for a full disk binds nobody else.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead of killing
        std::atomic<int> lines{0};
        std::string first_line;
        SqliteStoreOptions o;
        o.data_dir = dir;
        o.log = [&](const std::string& line) {
            if (lines++ == 0) first_line = line;
        };
        SqliteStore store(o);
        const auto key = store.begin_session("r", "s", 1.0);
        Sample s;
        for (int i = 0; i < 1000; ++i) {
            s.seq = i;
            store.append(key, s);
        }
        store.flush();
        const rlimit tiny{4096, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        for (int i = 1000; i < 200000; ++i) {  // never waits on the disk
            s.seq = i;
            store.append(key, s);
        }
        store.flush();
        for (int i = 0; i < 1000; ++i) store.append(key, s);
        store.flush();
        const StoreStats st = store.stats();
        char text[512];
        std::snprintf(text, sizeof text, "%d %llu %llu %llu %d %s", st.recording ? 1 : 0,
                      static_cast<unsigned long long>(st.write_errors),
                      static_cast<unsigned long long>(st.packets_recorded),
                      static_cast<unsigned long long>(st.packets_dropped), lines.load(), first_line.c_str());
        if (::write(report[1], text, std::strlen(text)) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    int recording = -1, lines = -1;
    unsigned long long errors = 0, recorded = 0, dropped = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %llu %llu %llu %d", &recording, &errors, &recorded, &dropped, &lines), 5)
        << text;
    EXPECT_EQ(recording, 0) << text;
    EXPECT_EQ(errors, 1u) << text;
    EXPECT_EQ(recorded, 1000u) << text;
    EXPECT_GE(dropped, 1000u) << text;
    EXPECT_EQ(lines, 1) << text;
    EXPECT_NE(text.find("recording stopped"), std::string::npos) << text;
}

TEST_F(SqliteStoreTest, ADatabaseFromANewerReleaseIsLeftAlone) {
    fs::create_directories(dir);
    const fs::path file = dir / SqliteStoreOptions::kFileName;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE schema_version(version INTEGER NOT NULL);"
                           "INSERT INTO schema_version VALUES(99);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        SqliteStore store(options());
        EXPECT_FALSE(store.stats().recording);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("newer release"), std::string::npos) << log[0];
    }
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(schema_version(db), 99);
    sqlite3_close(db);
}

TEST_F(SqliteStoreTest, ReadersAnswerWhileTheWriterWrites) {
    SqliteStore store(options());
    const StreamBuilder stream = StreamBuilder(0.5, 2.0).drive(60);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        record(store, "r", stream);
        done = true;
    });
    std::size_t reads = 0;
    while (!done) {
        for (const auto& s : store.sessions("r")) {
            if (auto laps = store.laps("r", s.name); laps && !laps->empty()) store.lap_samples("r", s.name, 1);
            store.session_samples("r", s.name, [](const SampleColumns&) {});
        }
        ++reads;
    }
    feeder.join();
    EXPECT_GT(reads, 0u);
    const auto sessions = store.sessions("r");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].packets, static_cast<std::int64_t>(stream.packets().size()));
    EXPECT_EQ(sessions[0].laps, 31);
}
