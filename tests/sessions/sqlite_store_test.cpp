// What only the embedded store does: retention by its own rules, a full disk, a file from a newer release. The
// cases every store passes are in session_store_test.cpp.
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

#include "sessions/recorder.h"
#include "sessions/sqlite_schema.h"
#include "sessions/sqlite_store.h"
#include "test_env.h"

using namespace corvane::sessions;
namespace fs = std::filesystem;

namespace {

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

    fs::path dir;
    std::mutex log_mu;
    std::vector<std::string> log;
};

}  // namespace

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
        const std::string name = std::string("s").append(std::to_string(n));  // GCC 12 misreads "s" + ... here
        const auto key = store->begin_session("r", name, 1000.0 + n * 100);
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
