#pragma once

#include <functional>
#include <memory>
#include <string>

#include "relay/config.h"
#include "relay/rooms.h"

namespace corvane::relay {

// The relay: one port for senders, viewers and the page, plain or TLS by the first bytes; a thread per worker.
class RelayServer {
public:
    using LogSink = std::function<void(const std::string& line)>;
    // Lets a bus link wrap the local rooms; given the rooms of this process, returns the ones to use.
    using RoomsWrapper = std::function<std::unique_ptr<Rooms>(std::unique_ptr<Rooms> local)>;

    // Binds and listens; throws std::runtime_error with a sentence on failure. Logs go to stdout unless `log`.
    explicit RelayServer(RelayConfig config, LogSink log = {}, RoomsWrapper wrap = {});
    ~RelayServer();  // shuts down and waits, if still running
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::string local_address() const;  // HOST:PORT as bound
    unsigned short port() const;

    // Starts the worker threads; with `handle_signals`, SIGINT and SIGTERM call shutdown().
    void start(bool handle_signals = false);
    // Closes every connection (WebSockets with 1001), then stops the threads. Returns at once.
    void shutdown();
    void wait();  // until the threads have ended

    std::string metrics() const;  // Prometheus text format
    Rooms& rooms();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::relay
