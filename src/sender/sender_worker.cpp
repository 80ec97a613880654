// The connection loop. The only file of the program that speaks WebSocket and TLS.
#include "sender/sender_worker.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "net/aliases.h"
#include "sender/relay_url.h"
#include "sender/retry_schedule.h"
#include "sender/timer_resolution.h"
#include "sender/tls_peer_check.h"
#include "telemetry/packet.h"
#include "text/text.h"
#ifdef _WIN32
#include "sender/windows_trust.h"
#endif

namespace corvane {

using boost::system::system_error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxIncomingMessage = 8 * 1024 * 1024;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// What the user reads after "Disconnected: ": the error's own sentence, never a source location.
std::string describe(const error_code& ec) {
    if (ec.category() == net::error::get_ssl_category()) {
        // OpenSSL's reason string, e.g. "certificate verify failed", without the library's suffix.
        std::string text = ec.message();
        if (auto paren = text.find(" ("); paren != std::string::npos) text.erase(paren);
        return text;
    }
    return ec.message();
}

std::string describe(const std::exception& e) {
    if (auto* se = dynamic_cast<const system_error*>(&e)) return describe(se->code());
    return e.what();
}

ssl::context make_tls_context() {
    ssl::context ctx(ssl::context::tls_client);
#ifdef _WIN32
    load_windows_trust(ctx.native_handle());  // the system's certificate stores, and SSL_CERT_FILE
#else
    ctx.set_default_verify_paths();  // the system's trust store; honours SSL_CERT_FILE and SSL_CERT_DIR
#endif
    ctx.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
}

// getaddrinfo cannot be interrupted, so a lookup that outlives the deadline is left to finish on its own
// and its answer dropped.
net::awaitable<tcp::resolver::results_type> resolve(const Endpoint& ep, Clock::time_point deadline) {
    struct Lookup {
        tcp::resolver resolver;
        net::steady_timer done;
        error_code ec;
        tcp::resolver::results_type results;
        bool finished = false;
    };
    auto ex = co_await net::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(Lookup{tcp::resolver(ex), net::steady_timer(ex, deadline), {}, {}, false});
    lookup->resolver.async_resolve(ep.host, ep.port, [lookup](error_code ec, tcp::resolver::results_type results) {
        lookup->ec = ec;
        lookup->results = std::move(results);
        lookup->finished = true;
        lookup->done.cancel();
    });
    co_await lookup->done.async_wait(use_tuple);
    if (!lookup->finished) throw system_error(beast::error::timeout);
    if (lookup->ec) throw system_error(lookup->ec);
    co_return lookup->results;
}

// One open WebSocket to the relay, plain or TLS. A reader runs beside the sender for the whole life of the
// connection: it answers pings, drops whatever the relay sends and notices when the relay goes away.
class Connection {
public:
    virtual ~Connection() = default;
    virtual net::awaitable<void> send(const std::string& text) = 0;
    virtual net::awaitable<void> close() = 0;
    virtual void abort() = 0;
};

template <class NextLayer>
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection<NextLayer>> {
public:
    template <class... Args>
    explicit WsConnection(const net::any_io_executor& ex, Args&&... args)
        : ws_(ex, std::forward<Args>(args)...), reader_done_(ex, Clock::time_point::max()) {}

    net::awaitable<void> open(const Endpoint& ep, const tcp::resolver::results_type& addresses,
                              Clock::time_point deadline, const SenderOptions& options) {
        auto& socket = beast::get_lowest_layer(ws_);
        socket.expires_at(deadline);  // covers connect, TLS and the upgrade
        co_await socket.async_connect(addresses, net::use_awaitable);
        // Each packet goes out as it is made. Held back for the acknowledgement of the one before (Nagle), packets
        // would reach the relay in bunches on a slow link, and the relay passes over a bunch's older ones as late.
        error_code ignored;
        socket.socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
            require_peer_name(ws_.next_layer().native_handle(), ep.host);
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Corvane Sender"); }));
        ws_.read_message_max(kMaxIncomingMessage);
        co_await ws_.async_handshake(ep.host_header, ep.target, net::use_awaitable);

        socket.expires_never();  // the WebSocket's own timers take over
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = options.close_timeout;
        timeouts.idle_timeout = options.idle_timeout;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.text(true);
        net::co_spawn(ws_.get_executor(), read_until_closed(this->shared_from_this()), net::detached);
    }

    net::awaitable<void> send(const std::string& text) override {
        if (reader_finished_) throw system_error(cause({}));
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), use_tuple);
        if (ec == net::error::operation_aborted && !reader_finished_) {
            // The socket was closed under the write; the reader fails too, and may know why.
            co_await reader_done_.async_wait(use_tuple);
        }
        if (ec) throw system_error(cause(ec));
    }

    net::awaitable<void> close() override {
        if (reader_finished_) co_return;
        // Bounded by the close timeout; a relay that fumbles the closing handshake costs nothing more.
        co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    }

    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // Of the reader's and the writer's errors, the one that is not merely the other's consequence. Only the
    // keepalive closes the socket under both without telling either, hence the time-out when both were aborted.
    error_code cause(error_code write_error) const {
        for (const error_code& e : {read_error_, write_error})
            if (e && e != net::error::operation_aborted) return e;
        return beast::error::timeout;
    }

    static net::awaitable<void> read_until_closed(std::shared_ptr<WsConnection> self) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await self->ws_.async_read(buffer, use_tuple);
            if (ec) {
                self->read_error_ = ec;
                self->reader_finished_ = true;
                self->reader_done_.cancel();
                co_return;
            }
            buffer.clear();
        }
    }

    websocket::stream<NextLayer> ws_;
    error_code read_error_;
    bool reader_finished_ = false;
    net::steady_timer reader_done_;  // never expires; cancelled when the reader ends, to wake a waiting send
};

}  // namespace

class SenderWorker::Loop {
public:
    Loop(SenderWorker& worker, ssl::context& tls) : w_(worker), options_(worker.options_), tls_(tls) {}

    net::awaitable<void> _main() {
        std::optional<std::string> last_room;
        int failures = 0;  // in a row, since a connection last opened
        while (!w_.stop_evt.is_set()) {
            const std::string room = read_room();
            if (room.empty()) {
                w_.on_status("Enter a room and click Connect.");
                co_await sleep(0.25);
                continue;
            }
            const RelayUrl url = build_relay_url(options_.endpoint, room, options_.token);

            std::optional<std::string> failure;
            std::shared_ptr<Connection> connection;
            try {
                w_.on_status("Connecting… " + url.shown);
                connection = co_await open(url.full);
                w_.connected = true;
                FineTimerResolution fine_timer;  // while streaming
                w_.on_status("Connected (room " + room + ")");
                last_room = room;
                failures = 0;
                const auto t0 = Clock::now();
                while (!w_.stop_evt.is_set()) {
                    const std::string current = read_room();
                    if (current != *last_room) {
                        w_.on_status("Room changed → reconnecting to " + (current.empty() ? "∅" : current) + "…");
                        break;
                    }
                    co_await connection->send(build_packet(*options_.source, t0));
                    co_await tick_sleep(fine_timer, 1.0 / 60.0);
                }
                co_await connection->close();
            } catch (const std::exception& e) {
                failure = describe(e);
            } catch (...) {
                failure = "unknown error";
            }
            if (connection) connection->abort();  // ends the reader; the socket is done with either way
            w_.connected = false;

            if (failure) {
                w_.on_status("Disconnected: " + *failure);
                const int quarters = retry_quarters(++failures);
                for (int i = 0; i < quarters && !w_.stop_evt.is_set(); ++i) co_await sleep(0.25);
            }
        }
        w_.on_status("Stopped.");
    }

private:
    std::string read_room() { return trim(w_.get_room().value_or("")); }

    net::awaitable<void> sleep(double seconds) {
        net::steady_timer timer(
            co_await net::this_coro::executor,
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * options_.time_scale)));
        co_await timer.async_wait(net::use_awaitable);
    }

    // The wait after each packet. Where there is a fine timer (Windows) it blocks this thread for the last part:
    // Asio's own timer there wakes through a timer thread and the completion port, a millisecond or two late.
    // What is ready runs first, within the wait: the reader, and a close it may have started, which would
    // otherwise never get its turn to write between two sends.
    net::awaitable<void> tick_sleep(FineTimerResolution& timer, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds * options_.time_scale));
        auto ex = co_await net::this_coro::executor;
        if (timer.available()) {
            co_await net::post(ex, net::use_awaitable);
            if (timer.wait_until(deadline)) co_return;
        }
        net::steady_timer fallback(ex, deadline);
        co_await fallback.async_wait(net::use_awaitable);
    }

    net::awaitable<std::shared_ptr<Connection>> open(const std::string& url) {
        const Endpoint ep = parse_endpoint(url);
        const auto deadline = Clock::now() + options_.open_timeout;
        const auto addresses = co_await resolve(ep, deadline);
        auto ex = co_await net::this_coro::executor;
        if (ep.tls) {
            auto c = std::make_shared<WsConnection<beast::ssl_stream<beast::tcp_stream>>>(ex, tls_);
            co_await c->open(ep, addresses, deadline, options_);
            co_return c;
        }
        auto c = std::make_shared<WsConnection<beast::tcp_stream>>(ex);
        co_await c->open(ep, addresses, deadline, options_);
        co_return c;
    }

    SenderWorker& w_;
    const SenderOptions& options_;
    ssl::context& tls_;
};

std::shared_ptr<SenderWorker> SenderWorker::create(RoomProvider get_room, StatusSink on_status, SenderOptions options) {
    return std::shared_ptr<SenderWorker>(
        new SenderWorker(std::move(get_room), std::move(on_status), std::move(options)));
}

SenderWorker::SenderWorker(RoomProvider get_room_func, StatusSink status_sink, SenderOptions options)
    : get_room(std::move(get_room_func)), on_status(std::move(status_sink)), options_(std::move(options)) {}

void SenderWorker::start() {
    std::lock_guard lock(thread_mutex_);
    if (thread) {
        std::lock_guard state(thread->mutex);
        if (!thread->done) return;
    }
    stop_evt.clear();
    thread = std::make_shared<ThreadHandle>();
    std::thread([self = shared_from_this(), handle = thread] {
        self->_run_loop();
        // Frees this thread's OpenSSL state before join() can return, rather than at some point after.
        OPENSSL_thread_stop();
        std::lock_guard state(handle->mutex);
        handle->done = true;
        handle->ended.notify_all();
    }).detach();
}

void SenderWorker::stop() { stop_evt.set(); }

void SenderWorker::join(std::optional<double> timeout) {
    std::shared_ptr<ThreadHandle> handle;
    {
        std::lock_guard lock(thread_mutex_);
        handle = thread;
    }
    if (!handle) return;
    std::unique_lock state(handle->mutex);
    if (timeout) {
        handle->ended.wait_for(state, std::chrono::duration<double>(std::max(*timeout, 0.0)),
                               [&] { return handle->done; });
    } else {
        handle->ended.wait(state, [&] { return handle->done; });
    }
}

bool SenderWorker::running() const {
    std::lock_guard lock(thread_mutex_);
    if (!thread) return false;
    std::lock_guard state(thread->mutex);
    return !thread->done;
}

void SenderWorker::_run_loop() {
    try {
        ssl::context tls = make_tls_context();
        net::io_context io;  // one per run, gone when the run ends
        Loop loop(*this, tls);
        std::exception_ptr failure;
        net::co_spawn(io, loop._main(), [&failure](std::exception_ptr e) { failure = e; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        connected = false;
        try {
            on_status("Loop error: " + describe(e));
        } catch (...) {
            // The owner's sink is gone too; nobody is left to tell.
        }
    } catch (...) {
        connected = false;
    }
}

}  // namespace corvane
