#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// How the relay treats the connections that arrive after it is set.
enum class Misbehaviour {
    none,
    silent_upgrade,     // accept TCP, never answer the upgrade
    close_after,        // close (1001) after `count` messages
    oversized_message,  // after `count` messages, send one message of 9 MiB
    stop_reading,       // complete the upgrade, then never read again
    ping,               // send a ping once open, then behave
};

struct RecordedConnection {
    std::string target;  // the request target of the upgrade
    std::vector<std::string> messages;
    int pongs = 0;
    bool ended = false;
    int close_code = -1;  // the code of the client's close frame; -1 if none came
};

// A WebSocket relay on a loopback address with a thread of its own, plain or TLS, that records everything it
// is sent and can misbehave on demand.
class RelayFixture {
public:
    struct Tls {
        std::string cert_chain_pem;
        std::string key_pem;
    };
    using MessageHook = std::function<void(const std::string& target, const std::string& message)>;

    explicit RelayFixture(std::optional<Tls> tls = std::nullopt, std::string address = "127.0.0.1",
                          unsigned short port = 0, MessageHook on_message = {});
    ~RelayFixture();
    RelayFixture(const RelayFixture&) = delete;
    RelayFixture& operator=(const RelayFixture&) = delete;

    unsigned short port() const;
    std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/ws") const;

    void misbehave(Misbehaviour m, int count = 0);
    std::vector<RecordedConnection> connections() const;
    // Waits until `done` holds for the recorded connections; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<RecordedConnection>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens.
unsigned short unused_port();

}  // namespace corvane::testing
