/*
 * Drives a relay from a test through a blocking interface over an asynchronous stream. The
 * constructor connects and upgrades synchronously, then starts a thread on which read keeps
 * collecting messages. Results reach the test's threads through members guarded by mu, with cv
 * signalled on each message and at the end.
 */
#include "ws_test_client.h"

#include "net/aliases.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/post.hpp>

#include <future>

namespace corvane::testing {

// Everything on the stream happens on one thread of the client's own: a read always waits, so the relay's
// close is answered even for a sender, and writes are posted to it.
struct WsTestClient::Impl {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> got;
    bool ended = false;
    int code = -1;
    std::thread thread;

    // Each completed read starts the next, which also keeps run() busy; after an error nothing is
    // started again, so run() can return. Calling read() with mu held is fine because async_read
    // never runs its handler inline.
    void read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lk(mu);
            if (ec) {
                ended = true;
                if (ec == websocket::error::closed) code = ws.reason().code;
                cv.notify_all();
                return;
            }
            got.push_back(beast::buffers_to_string(buffer.data()));
            // async_read appends to the buffer, so without this the next message would begin with
            // the previous one.
            buffer.consume(buffer.size());
            cv.notify_all();
            read();
        });
    }
};

WsTestClient::WsTestClient(unsigned short port, const std::string& target, Role) : impl_(new Impl) {
    auto& m = *impl_;
    beast::get_lowest_layer(m.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    m.ws.text(true);
    m.ws.handshake("127.0.0.1:" + std::to_string(port), target);
    // The first read is queued before the thread starts, so that run() has work to wait for.
    m.read();
    m.thread = std::thread([&m] { m.io.run(); });
}

// Closing the socket on the client's thread fails the pending read, which lets run() return and
// the join finish. No close frame is sent.
WsTestClient::~WsTestClient() {
    net::post(impl_->io, [&m = *impl_] {
        beast::error_code ignored;
        beast::get_lowest_layer(m.ws).close(ignored);
    });
    impl_->thread.join();
}

// Blocks the caller until the posted write reports its result or ten seconds pass.
bool WsTestClient::send(const std::string& text) {
    std::promise<bool> done;
    net::post(impl_->io, [&] {
        impl_->ws.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return f.get();
}

std::vector<std::string> WsTestClient::messages() const {
    std::lock_guard lk(impl_->mu);
    return impl_->got;
}

bool WsTestClient::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // done runs with mu held, so it must not call messages() or closed(). It sees only the
    // messages, so a connection that ends early does not cut the wait short.
    return impl_->cv.wait_for(lk, timeout, [&] { return done(impl_->got); });
}

bool WsTestClient::closed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ended;
}

// Also stays -1 when the connection was lost without a close frame.
int WsTestClient::close_code() const {
    std::lock_guard lk(impl_->mu);
    return impl_->code;
}

}  // namespace corvane::testing
