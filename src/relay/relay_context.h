#pragma once

// What every part of the relay shares: its settings, its counters, its log, its rooms and the store its rooms'
// sessions are kept in. Made once by the server and outliving every thread and connection.

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/client_limits.h"
#include "relay/config.h"
#include "relay/request.h"
#include "relay/room_placement.h"
#include "relay/rooms.h"
#include "relay/viewer_access.h"
#include "sessions/recorder.h"
#include "sessions/store.h"

namespace corvane::relay {

struct Worker;

using Clock = std::chrono::steady_clock;

// Written by one thread only (its worker), read by any.
class Counter {
public:
    void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// What one worker's connections carried; written on that worker's thread only. A cache line each: side by side,
// every packet's count on one worker would take the line away from the other.
struct alignas(64) Traffic {
    Counter messages_in, messages_out, drops;
    Counter passed_over;  // packets a late read of a sender brought behind newer ones, not given to viewers
};

class RelayContext {
public:
    using LogSink = std::function<void(const std::string& line)>;
    enum Refusal { r_connections, r_bad_request, r_token, r_rooms, r_viewers, r_count };
    enum Closing { c_binary, c_too_big, c_flood, c_utf8, c_behind, c_replaced, c_forged, c_count };

    // Logs go to stdout unless `sink`.
    RelayContext(RelayConfig config, LogSink sink);
    ~RelayContext();  // ends the live sessions and waits for the session exports still reading
    RelayContext(const RelayContext&) = delete;
    RelayContext& operator=(const RelayContext&) = delete;

    void log(const std::string& line);
    // Tells each lap's room's viewers of it ({"relay":"lap",...}).
    void tell_laps(const std::vector<sessions::LapEvent>& laps);

    // A whole-session export reads the store on a thread of its own; at most this many at once.
    static constexpr std::size_t kMaxExports = 4;
    // Takes an export's place; false when all are taken. Each taken place is given back with end_export().
    bool begin_export();
    void end_export();
    // The relay's figures and the rooms' in the Prometheus text format.
    std::string metrics() const;

    const RelayConfig config;
    const unsigned threads;  // worker threads
    const TokenSet tokens;
    const ViewerAccess viewer_access;
    ClientLimits limits;           // per client address
    std::unique_ptr<Rooms> rooms;  // set once by the listener, before any thread starts
    std::vector<Worker*> workers;  // likewise; a connection moves to its room's worker (room_placement.h)
    std::vector<Traffic> traffic;  // one per worker, never resized
    RoomPlacement placement;
    std::atomic<std::size_t> connections{0}, senders{0}, viewers{0};
    std::atomic<std::uint64_t> refusals[r_count] = {};
    std::atomic<std::uint64_t> closings[c_count] = {};
    std::atomic<bool> stopping{false};
    // The kept sessions: a store with --data-dir or --store jetstream (null without), and a recorder feeding it
    // unless --record off. Set in the constructor, never changed after.
    std::unique_ptr<sessions::SessionStore> store;
    // Where the API's reads of the store run, off the workers' threads; with the store, else null.
    std::unique_ptr<boost::asio::thread_pool> store_readers;
    static constexpr std::size_t kStoreReaders = 4;
    std::unique_ptr<sessions::Recorder> recorder;

private:
    const LogSink sink_;
    std::mutex log_mutex_;
    std::mutex exports_mutex_;
    std::condition_variable exports_done_;
    std::size_t exports_ = 0;
};

}  // namespace corvane::relay
