#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sessions/store.h"

namespace corvane::sessions {

struct SqliteStoreOptions {
    std::filesystem::path data_dir;                  // holds the one database file, kFileName
    std::chrono::milliseconds flush_interval{200};   // the most a crash can lose, plus one write
    std::size_t queue_limit = std::size_t{1} << 18;  // packets waiting for the writer (about 4 s of 1,000 senders)
    std::size_t event_limit = std::size_t{1} << 16;  // sessions and laps waiting for the writer
    double max_age_seconds = 30 * 86400.0;           // sessions that ended longer ago are deleted; 0 keeps them
    std::uint64_t max_bytes = 0;                     // beyond this the oldest sessions are deleted; 0 for no limit
    std::chrono::seconds retention_interval{60};
    std::function<double()> now;  // the wall clock retention measures age by; the system clock when empty
    std::function<void(const std::string& line)> log;

    static constexpr const char* kFileName = "sessions.sqlite";
};

// The embedded store: one SQLite database in WAL mode under the data folder, written by a thread of its own in
// one transaction per flush interval (synchronous=NORMAL: a killed process loses at most what arrived since the
// last commit). Packets are kept in chunks of consecutive samples, column-packed. Sessions left open by a process
// that ended are closed on open. A store that cannot open or write logs one line, counts the error and stops
// recording; reads then throw StoreError.
class SqliteStore final : public SessionStore {
public:
    explicit SqliteStore(SqliteStoreOptions options);
    ~SqliteStore() override;  // writes what is queued, then closes

    SessionKey begin_session(const std::string& room, const std::string& name, double start_wall) override;
    void append(SessionKey session, const Sample& sample) override;
    void add_lap(SessionKey session, const Lap& lap) override;
    void end_session(SessionKey session, double end_wall) override;
    void flush() override;

    std::vector<SessionInfo> sessions(const std::string& room) override;
    std::optional<std::vector<Lap>> laps(const std::string& room, const std::string& session) override;
    std::optional<SampleColumns> lap_samples(const std::string& room, const std::string& session, int lap) override;
    bool session_samples(const std::string& room, const std::string& session,
                         const std::function<void(const SampleColumns& part)>& part) override;

    StoreStats stats() const override;

    // Applies the retention rules now rather than at the next interval, and waits until done.
    void apply_retention();

    std::filesystem::path file() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::sessions
