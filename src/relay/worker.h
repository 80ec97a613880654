#pragma once

// A worker: one thread running one io_context, and the connections it serves. A connection is touched only on
// its worker's thread, so nothing of it needs a lock; it changes workers at most once, before it becomes a sender
// or a viewer, by handing its socket to a new connection on its room's worker (room_placement.h).

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "net/aliases.h"
#include "relay/read_poller.h"
#include "relay/relay_context.h"
#include "relay/sweep_slices.h"

namespace corvane::relay {

struct Worker;

// One accepted connection as the sessions along its path see it. Lives in the connection's coroutine and is
// touched on its worker's thread only.
struct Connection {
    Connection(RelayContext& r, Worker& w, std::string p) : relay(r), worker(w), peer(std::move(p)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    RelayContext& relay;
    Worker& worker;
    const std::string peer;                  // HOST:PORT, for the logs
    boost::asio::ip::address address;        // the peer's address
    std::optional<ClientLimits::Slot> slot;  // its share of its address's limits
    std::string client;  // whom failures count against: the peer's address, or the client behind a trusted proxy
    // What its worker can do to it: close it (shutdown, with 1001) and look at it once a second. Whichever session
    // holds the stream sets them to fit that stream.
    std::function<void(std::uint16_t code)> close;
    std::function<void(Clock::time_point now)> tick;
};

struct Worker {
    Worker(unsigned i, RelayContext& r) : index(i), relay(r), traffic(r.traffic[i]) {}
    const unsigned index;
    RelayContext& relay;
    net::io_context ctx{1};
    ReadPoller senders{ctx};  // its plain senders' sockets, for reading
    Traffic& traffic;
    SweepSlices<Connection> conns;  // touched on this worker's thread only
    std::thread thread;

    // The worker's thread: its handlers until the context stops, noting each time it had none left and waited.
    void run() {
        auto guard = net::make_work_guard(ctx);
        for (;;) {
            ctx.poll();  // until nothing more is ready
            waited_ = true;
            if (ctx.run_one() == 0) break;  // stopped
        }
    }

    // Since when the worker has been busy without waiting for work; the first call after a wait makes it `now`.
    // Bytes a socket holds came after that: had they come while it waited, they would have ended the wait.
    Clock::time_point busy_since(Clock::time_point now) {
        if (waited_) {
            waited_ = false;
            busy_since_ = now;
        }
        return busy_since_;
    }

private:
    bool waited_ = true;
    Clock::time_point busy_since_{};
};

// A connection's place in the relay's count of open connections, raised when it was taken and given back here.
struct OpenCount {
    explicit OpenCount(std::atomic<std::size_t>& count) : n(count) {}
    std::atomic<std::size_t>& n;
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;
    ~OpenCount() { --n; }
};

// Keeps a connection in its worker's list while it lives.
class Registered {
public:
    explicit Registered(Connection& c) : c_(c), slice_(c_.worker.conns.add(&c_)) {}
    ~Registered() { c_.worker.conns.remove(&c_, slice_); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    Connection& c_;
    const std::size_t slice_;
};

}  // namespace corvane::relay
