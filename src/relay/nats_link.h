#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

struct NatsLinkOptions {
    std::vector<std::string> urls;  // nats://host:port, tried in turn
    std::string name;               // shown by the server for this connection
    std::string ca_file;            // when set: TLS to the servers, verified against these CA certificates
    std::chrono::milliseconds reconnect_wait{250};
    std::chrono::milliseconds connect_timeout{2000};
    // Per subscription: what the client library may hold before it drops (slow consumer), and what may wait
    // on our executor before we drop.
    int pending_msgs = 8192;
    int pending_bytes = 16 * 1024 * 1024;
    int max_posted = 4096;
    // Outgoing messages waiting for the publisher thread. Enough for the 2 s a NATS server with write_deadline
    // "2s" may hold a publisher up before it cuts off a stalled node, at 8,000 packets a second.
    std::size_t max_queued = 16384;
    std::size_t max_queued_bytes = 16 * 1024 * 1024;
    std::size_t max_requests = 1024;  // requests waiting for a reply
    bool no_echo = true;              // a node never needs its own messages back
};

struct BusMessage {
    std::string subject;
    std::string reply;  // where an answer goes; empty when none is wanted
    std::string data;
    bool no_responders = false;  // the server's answer to a request that nobody listens for
};

enum class LinkEvent { connected, disconnected, reconnected, closed };

struct LinkStats {
    std::uint64_t published = 0;   // handed to the client library
    std::uint64_t received = 0;    // delivered to a handler
    std::uint64_t dropped = 0;     // outgoing refused (queue full, link down) plus incoming dropped
    std::uint64_t reconnects = 0;  // each time the link came back after a loss
    std::uint64_t disconnects = 0;
    bool up = false;
};

// One connection to a NATS cluster. It reconnects by itself for ever and restores its subscriptions.
// The client library calls back on threads of its own; everything that reaches our code is posted onto an
// executor: link events and request answers onto the link's executor (a serial one: a strand or a
// one-thread context), messages onto the executor given with each subscription. Destroy the link on its
// executor, or after that executor has stopped running; no handler of the link runs afterwards.
// Publishing never waits on the network: messages go through a bounded queue to a thread of the link.
class NatsLink {
public:
    using Executor = boost::asio::any_io_executor;
    using Handler = std::function<void(BusMessage)>;
    using EventHandler = std::function<void(LinkEvent)>;
    using SubscriptionId = std::uint64_t;

    NatsLink(Executor ex, NatsLinkOptions options, EventHandler on_event = {});
    ~NatsLink();
    NatsLink(const NatsLink&) = delete;
    NatsLink& operator=(const NatsLink&) = delete;

    // Safe from any thread. False (and counted as dropped) when the link is down or its queue is full.
    bool publish(std::string_view subject, std::string_view data, std::string_view reply = {});

    // The handler runs on `ex` in the order the messages arrived. Safe from any thread; 0 on failure.
    // After unsubscribe, called on `ex`, the handler is not called again.
    SubscriptionId subscribe(const std::string& subject, Executor ex, Handler handler);
    void unsubscribe(SubscriptionId id);

    // Sends `data` to `subject` and calls `done` on the link's executor with the first answer, or with nothing
    // after `timeout`, or at once when the link is down. Exactly one call.
    void request(std::string_view subject, std::string_view data, std::chrono::milliseconds timeout,
                 std::function<void(std::optional<std::string>)> done);

    bool up() const;
    LinkStats stats() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::relay
