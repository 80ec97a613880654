#pragma once
// What the store tests share: a store of either kind on a folder (and, for JetStream, a nats-server) of the
// test's own, and a recorder feeding it as the relay would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nats_server.h"
#include "packet_text.h"
#include "sessions/jetstream_store.h"
#include "sessions/recorder.h"
#include "sessions/sqlite_store.h"
#include "stream_builder.h"

namespace corvane::sessions::testing {

enum class StoreKind { sqlite, jetstream };

inline std::string kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::sqlite ? "Sqlite" : "JetStream";
}

struct StoreSettings {
    std::chrono::milliseconds flush_interval{200};
    std::size_t queue_limit = std::size_t{1} << 18;
};

// A store with its defaults from a writer_address() (below), with live records refreshed as in the fixture.
inline std::unique_ptr<SessionStore> open_store(const std::string& which) {
    const auto colon = which.find(':');
    const std::string where = which.substr(colon + 1);
    if (which.starts_with("jetstream:")) {
        JetStreamStoreOptions o;
        o.urls = {where};
        o.refresh_interval = std::chrono::milliseconds(200);
        return std::make_unique<JetStreamStore>(std::move(o));
    }
    SqliteStoreOptions o;
    o.data_dir = where;
    return std::make_unique<SqliteStore>(std::move(o));
}

class StoreFixture {
public:
    using Settings = StoreSettings;

    // False (the test is to be skipped) when a JetStream store is asked for and there is no nats-server.
    bool set_up(StoreKind k) {
        kind = k;
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              ("corvane-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir);
        if (kind == StoreKind::jetstream) {
            if (!corvane::testing::nats_server_available()) return false;
            server.emplace(corvane::testing::jetstream_config(dir.string() + "-js"));
        }
        return true;
    }
    void tear_down() {
        server.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(dir.string() + "-js");
    }

    JetStreamStoreOptions jetstream_options(Settings s = {}) {
        JetStreamStoreOptions o;
        o.urls = {server->url()};
        o.flush_interval = s.flush_interval;
        o.queue_limit = s.queue_limit;
        // Short, so that a session whose writer was killed is seen as over within the tests' patience.
        o.refresh_interval = std::chrono::milliseconds(200);
        o.stale_after = std::chrono::seconds(3);
        o.log = logger();
        return o;
    }

    std::unique_ptr<SessionStore> open(Settings s = {}) {
        if (kind == StoreKind::jetstream) return std::make_unique<JetStreamStore>(jetstream_options(s));
        SqliteStoreOptions o;
        o.data_dir = dir;
        o.now = [] { return 1.7e9 + 86400; };  // the day the streams were made, so retention leaves them be
        o.flush_interval = s.flush_interval;
        o.queue_limit = s.queue_limit;
        o.log = logger();
        return std::make_unique<SqliteStore>(std::move(o));
    }

    // The store this fixture opens, for another process: "sqlite:DIR" or "jetstream:URL".
    std::string writer_address() const {
        return kind == StoreKind::jetstream ? "jetstream:" + server->url() : "sqlite:" + dir.string();
    }

    // What the store's log lines name as its place: the folder, or the server.
    std::string place() const { return kind == StoreKind::jetstream ? server->url() : dir.string(); }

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

    std::vector<std::string> log_lines() {
        std::lock_guard lk(log_mu);
        return log;
    }

    StoreKind kind = StoreKind::sqlite;
    std::filesystem::path dir;
    std::optional<corvane::testing::NatsServer> server;

private:
    std::function<void(const std::string&)> logger() {
        return [this](const std::string& line) {
            std::lock_guard lk(log_mu);
            log.push_back(line);
        };
    }
    std::mutex log_mu;
    std::vector<std::string> log;
};

}  // namespace corvane::sessions::testing
