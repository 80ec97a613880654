/*
 * Runs a WebSocket server on a background thread so that tests can watch and upset a real client
 * connection. The constructor opens the listener and starts the thread; there accept_loop spawns
 * one session per socket, which does the TLS handshake if there is a TLS context and hands the
 * stream to serve for the upgrade and the message loop. The records and the misbehaviour settings
 * are shared with the test's threads, so they are touched under one mutex, and changes go through
 * update, which also wakes wait_until.
 */
#include "relay_fixture.h"

#include "net/aliases.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::testing {

// Errors come back as the first element of the awaited tuple instead of being thrown, so a dropped
// connection ends a coroutine with a plain co_return.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct RelayFixture::Impl {
    // Declared so that the I/O context, and the sessions it still holds, go before what they refer to.
    std::optional<ssl::context> tls;
    // Set before the thread starts and only read afterwards, so it needs no lock. It runs on the
    // relay's thread without the mutex held, so a hook may call connections().
    MessageHook on_message;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedConnection> records;
    Misbehaviour misbehaviour = Misbehaviour::none;
    int count = 0;

    net::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // The lock is released before notifying, so a woken waiter can take it at once. The mutex is
    // not recursive: f must not call update or anything else that locks it.
    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            net::co_spawn(io, session(std::move(socket)), net::detached);
        }
    }

    net::awaitable<void> session(tcp::socket socket) {
        Misbehaviour m;
        int n;
        {
            // Both settings are copied once, so a later misbehave() leaves this connection as it
            // is and affects only sessions that start after it.
            std::lock_guard lock(mutex);
            m = misbehaviour;
            n = count;
        }
        // This comes before the TLS branch, so on a TLS relay the client's handshake goes
        // unanswered too.
        if (m == Misbehaviour::silent_upgrade) {
            // Swallow whatever comes until the client gives up.
            char sink[4096];
            for (;;) {
                auto [ec, got] = co_await socket.async_read_some(net::buffer(sink), use_tuple);
                if (ec) co_return;
            }
        }
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream));
            co_await serve(ws, m, n);
        } else {
            // The stream lives in this coroutine's frame and serve borrows it by reference, so
            // serve has to be awaited here, not spawned.
            websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(socket)));
            co_await serve(ws, m, n);
        }
    }

    template <class Ws>
    net::awaitable<void> serve(Ws& ws, Misbehaviour m, int n) {
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        // The upgrade request is read separately so that its target can be recorded before the
        // upgrade is accepted. A connection that fails here leaves no record.
        auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
        if (rec) co_return;
        std::size_t index;
        const std::string target(request.target());
        // The index is kept rather than a reference, because another session's push_back may move
        // the vector's elements. Records are only ever appended, so the index stays valid.
        update([&] {
            index = records.size();
            records.push_back({target, {}, 0, false, -1});
        });
        // Beast calls this from within a read, so pongs are counted only while the loop below is
        // reading.
        ws.control_callback([this, index](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) update([&] { ++records[index].pongs; });
        });
        ws.read_message_max(64 * 1024 * 1024);
        auto [aec] = co_await ws.async_accept(request, use_tuple);
        if (aec) {
            update([&] { records[index].ended = true; });
            co_return;
        }
        if (m == Misbehaviour::stop_reading) {
            // Waiting keeps ws, and with it the socket, alive without reading from it. The
            // record's ended flag stays false meanwhile.
            net::steady_timer forever(io, std::chrono::hours(24));
            co_await forever.async_wait(use_tuple);
            co_return;
        }
        if (m == Misbehaviour::ping) co_await ws.async_ping({}, use_tuple);

        int received = 0;
        buffer.clear();
        for (;;) {
            auto [ec, got] = co_await ws.async_read(buffer, use_tuple);
            if (ec) {
                // Only error::closed means that a close frame arrived: a client closing normally
                // gives 1000, a dropped TCP connection gives -1.
                const int code = ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : -1;
                update([&] {
                    records[index].ended = true;
                    records[index].close_code = code;
                });
                co_return;
            }
            std::string message = beast::buffers_to_string(buffer.data());
            buffer.clear();
            // The hook runs before the message is recorded, so once wait_until sees a message, the
            // hook has finished with it.
            if (on_message) on_message(target, message);
            update([&] { records[index].messages.push_back(std::move(message)); });
            ++received;
            // received is at least 1 here, so a count of 2 acts right after the second message and
            // a count of 0 never matches.
            if (m == Misbehaviour::close_after && received == n) {
                co_await ws.async_close(websocket::close_code::going_away, use_tuple);
                update([&] { records[index].ended = true; });
                co_return;
            }
            if (m == Misbehaviour::oversized_message && received == n) {
                const std::string big(9 * 1024 * 1024, 'x');
                co_await ws.async_write(net::buffer(big), use_tuple);
            }
        }
    }
};

// Opening, binding and listening happen on the caller's thread, so a failure throws from here, and
// clients can connect as soon as the constructor returns.
RelayFixture::RelayFixture(std::optional<Tls> tls, std::string address, unsigned short port, MessageHook on_message)
    : impl_(std::make_unique<Impl>()) {
    impl_->on_message = std::move(on_message);
    if (tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(net::buffer(tls->cert_chain_pem));
        impl_->tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(net::ip::make_address(address), port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping makes run() return with sessions still suspended. The thread must be joined before Impl
// goes, because destroying io then destroys the coroutine frames that use the other members.
RelayFixture::~RelayFixture() {
    impl_->io.stop();
    impl_->thread.join();
}

// Asks the socket, so it gives the real port even when the constructor was passed 0.
unsigned short RelayFixture::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string RelayFixture::url(std::string_view host, std::string_view path) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
           std::string(path);
}

void RelayFixture::misbehave(Misbehaviour m, int count) {
    // Both values change under one lock, so a session cannot pair the new misbehaviour with the
    // old count.
    impl_->update([&] {
        impl_->misbehaviour = m;
        impl_->count = count;
    });
}

std::vector<RecordedConnection> RelayFixture::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool RelayFixture::wait_until(const std::function<bool(const std::vector<RecordedConnection>&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // done runs with the mutex held, so it must look only at the records it is given; calling
    // connections() from it would deadlock.
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

// Binding to port 0 makes the system pick a free port; the acceptor closes on return, which leaves
// the number unbound.
unsigned short unused_port() {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace corvane::testing
