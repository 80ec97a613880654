#pragma once

// What every part of the relay shares: its settings, its counters, its log and its rooms. Made once by the
// server and outliving every thread and connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/client_limits.h"
#include "relay/config.h"
#include "relay/request.h"
#include "relay/rooms.h"
#include "relay/viewer_access.h"

namespace corvane::relay {

using Clock = std::chrono::steady_clock;

// Written by one thread only (its worker), read by any.
class Counter {
public:
    void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// What one worker's connections carried; written on that worker's thread only.
struct Traffic {
    Counter messages_in, messages_out, drops;
};

class RelayContext {
public:
    using LogSink = std::function<void(const std::string& line)>;
    enum Refusal { r_connections, r_bad_request, r_token, r_rooms, r_viewers, r_count };
    enum Closing { c_binary, c_too_big, c_flood, c_utf8, c_behind, c_replaced, c_forged, c_count };

    // Logs go to stdout unless `sink`.
    RelayContext(RelayConfig config, LogSink sink);
    RelayContext(const RelayContext&) = delete;
    RelayContext& operator=(const RelayContext&) = delete;

    void log(const std::string& line);
    // The relay's figures and the rooms' in the Prometheus text format.
    std::string metrics() const;

    const RelayConfig config;
    const unsigned threads;  // worker threads
    const TokenSet tokens;
    const ViewerAccess viewer_access;
    ClientLimits limits;           // per client address
    std::unique_ptr<Rooms> rooms;  // set once by the listener, before any thread starts
    std::vector<Traffic> traffic;  // one per worker, never resized
    std::atomic<std::size_t> connections{0}, senders{0}, viewers{0};
    std::atomic<std::uint64_t> refusals[r_count] = {};
    std::atomic<std::uint64_t> closings[c_count] = {};
    std::atomic<bool> stopping{false};

private:
    const LogSink sink_;
    std::mutex log_mutex_;
};

}  // namespace corvane::relay
