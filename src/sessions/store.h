#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sessions/lap_finder.h"
#include "sessions/sample.h"

namespace corvane::sessions {

// A session as the API lists it. `name` is its id in the API, unique within the room.
struct SessionInfo {
    std::string name;
    double start = 0.0;  // relay wall clock, seconds since the epoch
    double end = 0.0;    // the last packet (or the connect, before any)
    bool live = false;
    int laps = 0;
    std::int64_t packets = 0;
};

// Samples as columns, ready for the API. `t` counts from the start of each sample's lap; `lap` is filled for a
// whole session's samples only. A missing value is NaN.
struct SampleColumns {
    std::vector<int> lap;
    std::vector<double> t;
    std::vector<double> x_pct;
    std::array<std::vector<double>, kValueCount> vals;
    std::size_t size() const { return t.size(); }
};

// What goes wrong in reading: the store is not available or its file could not be read.
class StoreError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What /metrics shows of recording.
struct StoreStats {
    std::uint64_t packets_recorded = 0;  // committed to the store
    std::uint64_t packets_dropped = 0;   // not recorded: the queue was full or the store had failed
    std::uint64_t write_errors = 0;
    double lag_seconds = 0.0;  // how long the oldest packet not yet committed has waited
    std::uint64_t size_bytes = 0;
    bool recording = false;  // false once the store has failed
};

// Where a room's sessions, laps and packets are kept. Writing never waits for the disk: the calls queue what
// they are given, what does not fit is counted and dropped, and a store that fails stops recording while its
// callers go on. Reading answers from what has been committed (at most a fraction of a second behind) and
// throws StoreError when the store cannot answer. All calls are safe from any thread.
class SessionStore {
public:
    using SessionKey = std::uint64_t;  // a session being written, within this store object

    virtual ~SessionStore() = default;

    virtual SessionKey begin_session(const std::string& room, const std::string& name, double start_wall) = 0;
    virtual void append(SessionKey session, const Sample& sample) = 0;
    virtual void add_lap(SessionKey session, const Lap& lap) = 0;
    virtual void end_session(SessionKey session, double end_wall) = 0;
    // Waits until everything handed over before the call is committed (or the store has failed).
    virtual void flush() = 0;

    // The room's sessions, newest first, at most `kMaxSessionsListed`.
    virtual std::vector<SessionInfo> sessions(const std::string& room) = 0;
    // A session's laps in order; none when there is no such session.
    virtual std::optional<std::vector<Lap>> laps(const std::string& room, const std::string& session) = 0;
    // A lap's samples; none when there is no such lap.
    virtual std::optional<SampleColumns> lap_samples(const std::string& room, const std::string& session, int lap) = 0;
    // Every sample of a session with its lap, handed to `part` a few thousand at a time so that a long session
    // is never held whole; false when there is no such session.
    virtual bool session_samples(const std::string& room, const std::string& session,
                                 const std::function<void(const SampleColumns& part)>& part) = 0;

    virtual StoreStats stats() const = 0;

    static constexpr std::size_t kMaxSessionsListed = 500;
};

// A whole session's samples at once, for tests and short sessions; none when there is no such session.
std::optional<SampleColumns> all_session_samples(SessionStore& store, const std::string& room,
                                                 const std::string& session);

}  // namespace corvane::sessions
