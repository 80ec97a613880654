#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sessions/store.h"

namespace corvane::sessions {

struct JetStreamStoreOptions {
    std::vector<std::string> urls;          // nats://host:port of the cluster's servers, tried in turn
    std::string name;                       // shown by the server for this connection
    std::string ca_file;                    // when set: TLS to the servers, verified against these CA certificates
    int replicas = 1;                       // copies of the stream and the bucket, up to the cluster's size
    double max_age_seconds = 30 * 86400.0;  // samples and records older than this go; 0 keeps them
    std::uint64_t max_bytes = 0;            // beyond this the oldest samples go; 0 for no limit
    std::chrono::milliseconds flush_interval{200};   // one message per session and interval
    std::size_t queue_limit = std::size_t{1} << 18;  // packets waiting for the writer
    std::size_t event_limit = std::size_t{1} << 16;  // sessions and laps waiting for the writer
    std::size_t max_in_flight = 1024;                // messages sent and not yet acknowledged by JetStream
    std::chrono::milliseconds timeout{5000};         // for each answer of the servers
    // A live session's record is put again this often; one not put for `stale_after` is over (its writer is gone).
    std::chrono::milliseconds refresh_interval{2000};
    std::chrono::milliseconds stale_after{30000};
    std::function<void(const std::string& line)> log;

    static constexpr const char* kStream = "CORVANE_REC";
    static constexpr const char* kBucket = "corvane_sessions";
};

// The clustered store: samples in a JetStream stream (file storage, on the subject of their room and session),
// sessions and laps as records in a key-value bucket, so that any node answers for any room, also after the
// node that recorded it is gone. A thread of its own sends every interval one message per session with the
// chunk of samples that came in (column-packed as in the embedded store), without waiting for the
// acknowledgements; at most `max_in_flight` wait at once, and what does not fit is dropped and counted.
// While the servers are out of reach, writing drops and counts (one log line when that starts and one when
// it ends) and reading throws StoreError; recording resumes on its own.
class JetStreamStore final : public SessionStore {
public:
    explicit JetStreamStore(JetStreamStoreOptions options);
    ~JetStreamStore() override;  // sends what is queued, marks its sessions as no longer live, then closes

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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::sessions
