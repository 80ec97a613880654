#pragma once

// The relay's threads and its port: the worker threads, accepting (each connection handed to the workers in
// turn), the once-a-second look at every connection, the room lines, and shutting down. Sets up TLS and binds.
// Asio only: what a connection does once accepted is http_session's.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/aliases.h"
#include "relay/relay_context.h"
#include "relay/server.h"
#include "relay/worker.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::relay {

class Listener {
public:
    // Sets up TLS (given a certificate), the workers and the rooms on them (wrapped by `wrap`, if given), then
    // binds and listens. Throws std::runtime_error with a sentence on failure.
    Listener(RelayContext& relay, const RelayServer::RoomsWrapper& wrap);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const tcp::endpoint& bound() const { return bound_; }
    bool started() const { return started_; }

    // Starts the worker threads; with `handle_signals`, SIGINT and SIGTERM call shutdown().
    void start(bool handle_signals);
    // Closes every connection (WebSockets with 1001), then stops the threads. Returns at once; any thread.
    void shutdown();
    void wait();  // until the threads have ended

private:
    net::awaitable<void> accept_loop();
    net::awaitable<void> connection(Worker& w, tcp::socket socket, std::string peer, net::ip::address address,
                                    std::optional<ClientLimits::Slot> slot);  // none for a trusted proxy
    net::awaitable<void> sweep(Worker& w);
    net::awaitable<void> room_lines();
    net::awaitable<void> shut_down();

    RelayContext& relay_;
    std::unique_ptr<ssl::context> tls_;  // null without a certificate
    std::atomic<bool> started_{false};
    std::size_t peak_ = 0;  // open connections at their most since memory was last given back; worker 0's thread
    // Declared late so that they go first: the I/O objects and the coroutines still parked in the contexts.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::optional<tcp::acceptor> acceptor_;
    std::optional<net::signal_set> signals_;
    tcp::endpoint bound_;
};

}  // namespace corvane::relay
