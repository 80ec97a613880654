#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A plain WebSocket client on 127.0.0.1 for driving a relay from tests, on a thread of its own: it keeps every
// text message it is sent and answers the relay's close; a sender also writes. Connecting throws on failure.
class WsTestClient {
public:
    enum class Role { sender, viewer };
    WsTestClient(unsigned short port, const std::string& target, Role role);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Sender: one text message. False once the connection is gone.
    bool send(const std::string& text);
    // Viewer: what has arrived so far, and waiting for more.
    std::vector<std::string> messages() const;
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool closed() const;
    int close_code() const;  // the relay's close code, -1 before

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
