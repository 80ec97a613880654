// The relay's connections. The one translation unit of the relay that speaks HTTP, WebSocket and TLS.
#include "relay/server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "net/aliases.h"
#include "net/endpoint_text.h"
#include "relay/assets.h"
#include "relay/local_rooms.h"
#include "relay/request.h"
#include "relay/ws_frame.h"

namespace corvane::relay {

using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(2);  // for the viewer's answer to our close frame
constexpr auto kStuckClose = std::chrono::seconds(5);  // a close that cannot be written ends the connection
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Written by one thread only (its worker), read by any.
class Counter {
public:
    void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// What a worker can do to each of its connections: close it (shutdown, with 1001) and look at it once a second.
struct Conn {
    std::function<void(std::uint16_t code)> close;
    std::function<void(Clock::time_point now)> tick;
};

struct Worker {
    explicit Worker(unsigned i) : index(i) {}
    const unsigned index;
    net::io_context ctx{1};
    std::unordered_set<Conn*> conns;  // touched on this worker's thread only
    Counter messages_in, messages_out, drops;
    std::thread thread;
};

// Keeps a connection in its worker's list while it lives.
class Registered {
public:
    Registered(Worker& w, Conn& c) : w_(w), c_(c) { w_.conns.insert(&c_); }
    ~Registered() { w_.conns.erase(&c_); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    Worker& w_;
    Conn& c_;
};

void close_socket(tcp::socket& s) {
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}
void close_socket(beast::tcp_stream& s) { close_socket(s.socket()); }
void close_socket(ssl::stream<beast::tcp_stream>& s) { close_socket(s.next_layer().socket()); }

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    if (ec == websocket::error::message_too_big) return "message too big (1009)";
    if (ec == websocket::error::bad_frame_payload) return "invalid UTF-8 (1007)";
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated)
        return "connection lost";
    return ec.message();
}

}  // namespace

struct RelayServer::Impl {
    enum Refusal { r_connections, r_bad_request, r_token, r_rooms, r_viewers, r_count };
    enum Closing { c_binary, c_too_big, c_flood, c_utf8, c_behind, c_replaced, c_count };

    RelayConfig config;
    LogSink log_sink;
    std::mutex log_mutex;
    TokenSet tokens;
    std::optional<ssl::context> tls;
    std::unique_ptr<Rooms> rooms;
    std::atomic<std::size_t> connections{0}, senders{0}, viewers{0};
    std::atomic<std::uint64_t> refusals[r_count] = {};
    std::atomic<std::uint64_t> closings[c_count] = {};
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    // Declared late so that they go first: the I/O objects and the coroutines still parked in the contexts.
    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::signal_set> signals;
    tcp::endpoint bound;

    Impl(RelayConfig c, LogSink sink) : config(std::move(c)), log_sink(std::move(sink)), tokens(config.tokens) {}

    void log(const std::string& line) {
        if (log_sink) return log_sink(line);
        std::lock_guard lock(log_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // ---- accepting ----

    net::awaitable<void> accept_loop() {
        std::size_t next = 0;
        for (;;) {
            Worker& w = *workers[next++ % workers.size()];
            tcp::socket socket(w.ctx);
            auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
            if (stopping) co_return;
            if (ec) {
                // Out of descriptors or similar: wait a moment rather than spin.
                net::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            error_code pec;
            const auto remote = socket.remote_endpoint(pec);
            const std::string peer = pec ? "unknown" : endpoint_text(remote);
            if (connections.load() >= config.max_connections) {
                ++refusals[r_connections];
                log("refuse connection peer=" + peer + " reason=too many connections");
                close_socket(socket);
                continue;
            }
            ++connections;
            net::co_spawn(w.ctx, session(w, std::move(socket), peer), net::detached);
        }
    }

    net::awaitable<void> session(Worker& w, tcp::socket socket, std::string peer) {
        struct Count {
            std::atomic<std::size_t>& n;
            ~Count() { --n; }
        } count{connections};
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);  // live packets: latency over batching

        beast::tcp_stream stream(std::move(socket));
        Conn conn;
        Registered reg(w, conn);
        conn.close = [&stream](std::uint16_t) { close_socket(stream); };
        if (stopping) co_return;

        beast::flat_buffer buffer;
        stream.expires_after(config.handshake_timeout);
        auto [ec, hello] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
        if (ec) co_return;
        if (!hello) {
            co_await serve_http(w, conn, std::move(stream), buffer, peer);
            co_return;
        }
        if (!tls) co_return;  // TLS without a certificate: nothing to answer with
        ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls);
        conn.close = [&secure](std::uint16_t) { close_socket(secure); };
        auto [hec, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
        if (hec) co_return;
        buffer.consume(used);
        co_await serve_http(w, conn, std::move(secure), buffer, peer);
    }

    // ---- HTTP ----

    template <class Stream>
    net::awaitable<void> serve_http(Worker& w, Conn& conn, Stream stream, beast::flat_buffer& buffer,
                                    const std::string& peer) {
        conn.close = [&stream](std::uint16_t) { close_socket(stream); };
        for (;;) {
            if (stopping) co_return;
            beast::get_lowest_layer(stream).expires_after(config.handshake_timeout);
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kHeaderLimit);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec) {
                if (ec == http::error::header_limit || ec == http::error::unexpected_body)
                    co_await respond(stream, plain(http::status::bad_request, "The request is too large.\n", 11));
                co_return;
            }
            http::request<http::empty_body> req = parser.release();
            const std::string_view target = req.target();
            const std::string_view path = target.substr(0, target.find('?'));
            if (websocket::is_upgrade(req)) {
                if (path == "/ws") co_return co_await serve_sender(w, conn, std::move(stream), req, peer);
                if (path == "/watch") co_return co_await serve_viewer(w, conn, std::move(stream), req, peer);
                co_await respond(stream, plain(http::status::not_found, "Not found.\n", req.version()));
                co_return;
            }
            auto res = route(req, path);
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
            if (wec || !res.keep_alive()) break;
        }
        close_socket(stream);
    }

    static http::response<http::string_body> plain(http::status status, std::string body, unsigned version,
                                                   std::string_view type = "text/plain; charset=utf-8") {
        http::response<http::string_body> res{status, version};
        res.set(http::field::server, "corvane-relay");
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::move(body);
        return res;
    }

    template <class Stream>
    net::awaitable<void> respond(Stream& stream, http::response<http::string_body> res) {
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, use_tuple);
        close_socket(stream);
    }

    http::response<http::string_body> route(const http::request<http::empty_body>& req, std::string_view path) {
        const unsigned v = req.version();
        if (req.method() != http::verb::get) {
            auto res = plain(http::status::method_not_allowed, "Only GET is served here.\n", v);
            res.set(http::field::allow, "GET");
            return res;
        }
        if (path == "/healthz") return plain(http::status::ok, "ok\n" + rooms->health(), v);
        if (path == "/metrics")
            return plain(http::status::ok, metrics(), v, "text/plain; version=0.0.4; charset=utf-8");
        bool page = path == "/";
        if (path.starts_with("/room/")) {
            const auto room = percent_decode(path.substr(6), false);
            page = room && valid_room(*room);
        }
        const Asset* asset = nullptr;
        if (page) {
            asset = find_asset("index.html");
        } else if (path.starts_with("/static/")) {
            asset = find_asset(path.substr(8));
        }
        if (!asset) return plain(http::status::not_found, "Not found.\n", v);
        return plain(http::status::ok, std::string(asset->body), v, asset->content_type);
    }

    // ---- senders ----

    template <class Stream>
    net::awaitable<void> serve_sender(Worker& w, Conn& conn, Stream stream, const http::request<http::empty_body>& req,
                                      const std::string& peer) {
        const auto room = query_param(req.target(), "room");
        if (!room || !valid_room(*room)) {
            ++refusals[r_bad_request];
            log("refuse sender peer=" + peer + " reason=invalid room");
            co_return co_await respond(
                stream, plain(http::status::bad_request, "The room must be 1 to 64 characters.\n", req.version()));
        }
        const std::string where = "room=\"" + printable(*room) + "\" peer=" + peer;
        if (!tokens.empty() && !tokens.accepts(query_param(req.target(), "token").value_or(""))) {
            ++refusals[r_token];
            log("refuse sender " + where + " reason=wrong or missing token");
            co_return co_await respond(stream,
                                       plain(http::status::unauthorized, "Wrong or missing token.\n", req.version()));
        }

        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        conn.close = [](std::uint16_t) {};
        beast::get_lowest_layer(*ws).expires_never();
        ws->set_option(websocket::stream_base::timeout{config.handshake_timeout, config.sender_idle_timeout, true});
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "corvane-relay"); }));
        ws->read_message_max(config.max_message);
        auto [aec] = co_await ws->async_accept(req, use_tuple);
        if (aec) co_return;

        std::string closed_for;  // why the relay closed it, when it did
        auto close_with = [ws, &closed_for](std::uint16_t code, std::string reason) {
            if (!closed_for.empty()) return;
            closed_for = reason + " (" + std::to_string(code) + ")";
            net::co_spawn(
                ws->get_executor(),
                [ws, code, reason]() -> net::awaitable<void> {
                    co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                             use_tuple);
                },
                net::detached);
        };
        conn.close = [&](std::uint16_t code) { close_with(code, "relay shutting down"); };

        // Told on another thread; acted on here, and only while this connection still lives.
        auto replaced = std::make_shared<std::function<void()>>([&] {
            ++closings[c_replaced];
            close_with(1000, "replaced by a newer connection");
        });
        auto on_replaced = [ex = ws->get_executor(), weak = std::weak_ptr(replaced)] {
            net::post(ex, [weak] {
                if (auto f = weak.lock()) (*f)();
            });
        };
        auto claim = rooms->claim(*room, on_replaced);
        if (!claim) {
            ++refusals[r_rooms];
            log("refuse sender " + where + " reason=too many rooms");
            close_with(1013, "too many rooms");
            co_return;
        }
        ++senders;
        log("connect sender " + where);

        double allowance = config.sender_burst;
        auto refilled = Clock::now();
        beast::flat_buffer message;
        std::string reason;
        for (;;) {
            message.clear();  // keeps its capacity
            auto [ec, n] = co_await ws->async_read(message, use_tuple);
            if (ec) {
                if (ec == websocket::error::message_too_big) ++closings[c_too_big];
                if (ec == websocket::error::bad_frame_payload) ++closings[c_utf8];
                reason = ec == websocket::error::closed ? "closed by the sender" : describe(ec);
                break;
            }
            if (!closed_for.empty()) continue;  // closing: drain until the sender answers
            if (!ws->got_text()) {
                ++closings[c_binary];
                close_with(1003, "text messages only");
                continue;
            }
            const auto now = Clock::now();
            allowance =
                std::min(config.sender_burst,
                         allowance + std::chrono::duration<double>(now - refilled).count() * config.sender_rate);
            refilled = now;
            if (allowance < 1.0) {
                ++closings[c_flood];
                close_with(1008, "too many messages");
                continue;
            }
            allowance -= 1.0;
            const auto data = message.cdata();
            claim->publish(Message::text(std::string_view(static_cast<const char*>(data.data()), data.size())));
            w.messages_in.add();
        }
        claim.reset();
        --senders;
        log("disconnect sender " + where + " reason=" + (closed_for.empty() ? reason : closed_for));
    }

    // ---- viewers ----

    template <class Stream>
    net::awaitable<void> serve_viewer(Worker& w, Conn& conn, Stream stream, const http::request<http::empty_body>& req,
                                      const std::string& peer) {
        const auto room = query_param(req.target(), "room");
        const std::string key(req[http::field::sec_websocket_key]);
        if (!room || !valid_room(*room) || req[http::field::sec_websocket_version] != "13" || key.empty()) {
            ++refusals[r_bad_request];
            log("refuse viewer peer=" + peer + " reason=bad request");
            co_return co_await respond(
                stream, plain(http::status::bad_request, "The room must be 1 to 64 characters.\n", req.version()));
        }
        const std::string accept = websocket_accept(key);
        if (accept.empty()) co_return co_await respond(stream, plain(http::status::internal_server_error, "", 11));

        http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
        res.set(http::field::server, "corvane-relay");
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        res.set(http::field::sec_websocket_accept, accept);
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        if (ec) co_return;
        beast::get_lowest_layer(stream).expires_never();

        const std::string where = "room=\"" + printable(*room) + "\" peer=" + peer;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            // Plain viewers write gathered frames straight to the socket; the stream's timer is not needed.
            ViewerSession<tcp::socket> viewer(*this, w, stream.release_socket(), *room, where);
            co_await viewer.run(conn);
        } else {
            ViewerSession<Stream> viewer(*this, w, std::move(stream), *room, where);
            co_await viewer.run(conn);
        }
    }

    // One viewer: a bounded ring of shared frames, a writer that sends what is queued in one gathered write,
    // and a reader for the little a viewer may send (close, ping).
    template <class S>
    class ViewerSession final : public Viewer {
    public:
        ViewerSession(Impl& relay, Worker& w, S stream, std::string room, std::string where)
            : relay_(relay),
              w_(w),
              stream_(std::move(stream)),
              room_(std::move(room)),
              where_(std::move(where)),
              ring_(std::max<std::size_t>(2, relay.config.viewer_queue)),
              wake_(w.ctx),
              done_(w.ctx) {
            inflight_.reserve(ring_.size());
            bufs_.reserve(ring_.size() + 2);
            if constexpr (kPlain) {
                error_code ignored;
                stream_.non_blocking(true, ignored);  // deliver() may write at once, but never waits
            }
        }

        net::awaitable<void> run(Conn& conn) {
            sub_ = relay_.rooms->subscribe(room_, *this, w_.index);
            if (!sub_) {
                ++relay_.refusals[r_viewers];
                relay_.log("refuse viewer " + where_ + " reason=too many viewers");
                close(1013, "too many viewers");
            } else {
                ++relay_.viewers;
                relay_.log("connect viewer " + where_);
            }
            conn.close = [this](std::uint16_t code) { close(code, "relay shutting down"); };
            conn.tick = [this](Clock::time_point now) { tick(now); };
            if (relay_.stopping) close(1001, "relay shutting down");
            net::co_spawn(w_.ctx, writer(), net::detached);
            co_await reader();
            reader_done_ = true;
            if (!closing_) {  // gone without a close handshake
                hard_ = true;
                close_socket(stream_);
            }
            wake();
            while (!writer_done_) {
                done_.expires_at(Clock::time_point::max());
                co_await done_.async_wait(use_tuple);
            }
            conn.close = [](std::uint16_t) {};
            conn.tick = nullptr;
            if (sub_) {
                sub_.reset();
                --relay_.viewers;
                relay_.log("disconnect viewer " + where_ + " reason=" +
                           (reason_.empty() ? "connection lost" : reason_) + " dropped=" + std::to_string(drops_));
            }
        }

        void deliver(const MessagePtr& message) override {
            if (closing_ || hard_) return;
            if constexpr (kPlain) {
                // The common case, a viewer that keeps up: straight into the socket, no queue and no wake-up.
                if (!writing_ && size_ == 0 && !pong_pending_) {
                    const auto f = message->frame();
                    error_code ec;
                    const std::size_t n = stream_.write_some(net::buffer(f.data(), f.size()), ec);
                    if (!ec && n == f.size()) {
                        w_.messages_out.add();
                        behind_since_.reset();
                        return;
                    }
                    offset_ = ec ? 0 : n;  // the writer sends the rest, or finds out what went wrong
                }
            }
            const std::size_t cap = ring_.size();
            if (size_ == cap) {  // full: the oldest goes, the newest matters
                if (offset_ > 0) {
                    // The oldest is half written and must be finished: the one after it goes instead.
                    const std::size_t second = (head_ + 1) % cap;
                    ring_[second] = std::move(ring_[head_]);
                    head_ = second;
                } else {
                    ring_[head_].reset();
                    head_ = (head_ + 1) % cap;
                }
                --size_;
                ++drops_;
                w_.drops.add();
                dropped_ = true;
                if (!behind_since_) behind_since_ = Clock::now();
            }
            ring_[(head_ + size_) % cap] = message;
            ++size_;
            wake();
        }

    private:
        void wake() {
            if (waiting_) wake_.cancel();
        }

        void close(std::uint16_t code, const char* why) {
            if (closing_) return;
            closing_ = true;
            closing_since_ = Clock::now();
            close_frame_ = close_frame(code, why);
            if (reason_.empty()) reason_ = std::string(why) + " (" + std::to_string(code) + ")";
            // Queued packets are dropped, except one already half written: the close frame goes after it.
            MessagePtr partial = offset_ > 0 && size_ > 0 ? std::move(ring_[head_]) : nullptr;
            for (auto& m : ring_) m.reset();
            size_ = partial ? 1 : 0;
            ring_[head_] = std::move(partial);
            wake();
        }

        void tick(Clock::time_point now) {
            if (!closing_ && behind_since_ && now - *behind_since_ >= relay_.config.behind_limit) {
                ++relay_.closings[c_behind];
                close(1008, "too far behind");
            }
            if (closing_ && !hard_ && now - closing_since_ >= kStuckClose) {
                hard_ = true;
                close_socket(stream_);
            }
        }

        net::awaitable<void> writer() {
            for (;;) {
                if (hard_) break;
                const bool sending_close = closing_ && !close_sent_;
                if (!pong_pending_ && !sending_close && size_ == 0) {
                    waiting_ = true;
                    if (close_sent_) {  // wait briefly for the viewer's answer, then hang up
                        if (!reader_done_) {
                            wake_.expires_after(kCloseGrace);
                            co_await wake_.async_wait(use_tuple);
                        }
                        waiting_ = false;
                        break;
                    }
                    wake_.expires_at(Clock::time_point::max());
                    co_await wake_.async_wait(use_tuple);
                    waiting_ = false;
                    continue;
                }
                bufs_.clear();
                if (offset_ > 0 && size_ > 0) {  // the rest of a frame deliver() began
                    inflight_.push_back(std::move(ring_[head_]));
                    head_ = (head_ + 1) % ring_.size();
                    --size_;
                    const auto f = inflight_.back()->frame().substr(offset_);
                    bufs_.push_back(net::buffer(f.data(), f.size()));
                }
                offset_ = 0;
                if (pong_pending_) bufs_.push_back(net::buffer(pong_));
                while (size_ > 0) {
                    inflight_.push_back(std::move(ring_[head_]));
                    head_ = (head_ + 1) % ring_.size();
                    --size_;
                    const auto f = inflight_.back()->frame();
                    bufs_.push_back(net::buffer(f.data(), f.size()));
                }
                if (sending_close) bufs_.push_back(net::buffer(close_frame_));
                dropped_ = false;
                writing_ = true;
                error_code ec;
                if constexpr (kPlain) {
                    std::tie(ec, std::ignore) = co_await net::async_write(stream_, bufs_, use_tuple);
                } else {
                    // TLS writes one buffer per record: one record for the lot is cheaper than one each.
                    linear_.clear();
                    for (const auto& b : bufs_) linear_.append(static_cast<const char*>(b.data()), b.size());
                    std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(linear_), use_tuple);
                }
                writing_ = false;
                pong_pending_ = false;
                w_.messages_out.add(inflight_.size());
                inflight_.clear();
                if (ec) {
                    if (reason_.empty()) reason_ = describe(ec);
                    break;
                }
                if (!dropped_) behind_since_.reset();
                if (sending_close) close_sent_ = true;
            }
            hard_ = true;
            close_socket(stream_);
            writer_done_ = true;
            done_.cancel();
        }

        net::awaitable<void> reader() {
            char buf[1024];
            ClientFrameReader frames;
            bool broken = false;  // after a protocol error: only waiting for the viewer to hang up
            for (;;) {
                auto [ec, n] = co_await stream_.async_read_some(net::buffer(buf), use_tuple);
                if (ec) co_return;
                if (broken) continue;
                std::string_view data(buf, n);
                while (!data.empty()) {
                    std::size_t used = 0;
                    ClientFrameReader::Control control;
                    const auto result = frames.feed(data, used, control);
                    data.remove_prefix(used);
                    if (result == ClientFrameReader::Result::error) {
                        close(1002, "protocol error");
                        broken = true;
                        break;
                    }
                    if (result != ClientFrameReader::Result::control) continue;
                    if (control.opcode == Opcode::close) {
                        if (reason_.empty()) reason_ = "closed by the viewer";
                        close(1000, "");
                        co_return;
                    }
                    if (control.opcode == Opcode::ping && !pong_pending_ && !closing_) {
                        pong_ = frame_header(Opcode::pong, control.payload.size()) + control.payload;
                        pong_pending_ = true;
                        wake();
                    }
                }
            }
        }

        static constexpr bool kPlain = std::is_same_v<S, tcp::socket>;

        Impl& relay_;
        Worker& w_;
        S stream_;
        const std::string room_;
        const std::string where_;
        std::unique_ptr<Subscription> sub_;

        std::vector<MessagePtr> ring_;
        std::size_t head_ = 0, size_ = 0;
        std::size_t offset_ = 0;            // bytes of the oldest queued frame already written by deliver()
        std::vector<MessagePtr> inflight_;  // kept alive while their bytes are being written
        std::vector<net::const_buffer> bufs_;
        std::string linear_;
        std::string pong_;
        std::string close_frame_;
        net::steady_timer wake_, done_;

        bool waiting_ = false, writing_ = false, pong_pending_ = false;
        bool closing_ = false, close_sent_ = false, hard_ = false;
        bool reader_done_ = false, writer_done_ = false;
        bool dropped_ = false;
        std::uint64_t drops_ = 0;
        Clock::time_point closing_since_;
        std::optional<Clock::time_point> behind_since_;
        std::string reason_;
    };

    // ---- housekeeping ----

    net::awaitable<void> sweep(Worker& w) {
        net::steady_timer timer(w.ctx);
        const auto period = std::min<Clock::duration>(std::chrono::seconds(1), config.behind_limit / 4);
        for (;;) {
            timer.expires_after(period);
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (ec) co_return;
            const auto now = Clock::now();
            for (Conn* c : w.conns)
                if (c->tick) c->tick(now);
        }
    }

    net::awaitable<void> room_lines() {
        net::steady_timer timer(workers[0]->ctx);
        std::map<std::string, std::uint64_t> before;
        for (;;) {
            timer.expires_after(config.stats_interval);
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (ec) co_return;
            std::map<std::string, std::uint64_t> now;
            const double seconds = std::chrono::duration<double>(config.stats_interval).count();
            for (const RoomInfo& r : rooms->list()) {
                const auto it = before.find(r.name);
                const std::uint64_t then = it == before.end() || it->second > r.packets ? 0 : it->second;
                char rate[32];
                std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(r.packets - then) / seconds);
                log("room \"" + printable(r.name) + "\": sender " + (r.sender ? "connected" : "none") + ", " +
                    std::to_string(r.viewers) + " viewers, " + rate + " packets/s");
                now[r.name] = r.packets;
            }
            before.swap(now);
        }
    }

    net::awaitable<void> shut_down() {
        stopping = true;
        error_code ignored;
        acceptor->close(ignored);
        if (signals) signals->cancel(ignored);
        for (auto& w : workers)
            net::post(w->ctx, [&w = *w] {
                for (Conn* c : w.conns)
                    if (c->close) c->close(1001);
            });
        net::steady_timer timer(workers[0]->ctx);
        const auto deadline = Clock::now() + kShutdownGrace;
        while (connections.load() > 0 && Clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(use_tuple);
        }
        for (auto& w : workers) w->ctx.stop();
    }

    std::string metrics() const {
        std::uint64_t in = 0, out = 0, drops = 0;
        for (const auto& w : workers) {
            in += w->messages_in.get();
            out += w->messages_out.get();
            drops += w->drops.get();
        }
        std::ostringstream m;
        auto gauge = [&](const char* name, const char* help, std::uint64_t v) {
            m << "# HELP corvane_relay_" << name << ' ' << help << "\n# TYPE corvane_relay_" << name << " gauge\n"
              << "corvane_relay_" << name << ' ' << v << '\n';
        };
        auto counter = [&](const char* name, const char* help, std::uint64_t v) {
            m << "# HELP corvane_relay_" << name << ' ' << help << "\n# TYPE corvane_relay_" << name << " counter\n"
              << "corvane_relay_" << name << ' ' << v << '\n';
        };
        gauge("rooms", "Rooms with a sender or viewers.", rooms->list().size());
        gauge("senders", "Connected senders.", senders.load());
        gauge("viewers", "Connected viewers.", viewers.load());
        gauge("connections", "Open connections of any kind.", connections.load());
        counter("messages_in_total", "Messages received from senders.", in);
        counter("messages_out_total", "Messages written to viewers.", out);
        counter("dropped_messages_total", "Messages dropped for viewers that could not keep up.", drops);
        m << "# HELP corvane_relay_refusals_total Connections refused, by reason.\n"
             "# TYPE corvane_relay_refusals_total counter\n";
        const char* refusal_names[] = {"connections", "bad_request", "token", "rooms", "viewers"};
        for (int i = 0; i < r_count; ++i)
            m << "corvane_relay_refusals_total{reason=\"" << refusal_names[i] << "\"} " << refusals[i].load() << '\n';
        m << "# HELP corvane_relay_closes_total Connections the relay closed, by reason.\n"
             "# TYPE corvane_relay_closes_total counter\n";
        const char* closing_names[] = {"binary", "too_big", "flood", "invalid_utf8", "behind", "replaced"};
        for (int i = 0; i < c_count; ++i)
            m << "corvane_relay_closes_total{reason=\"" << closing_names[i] << "\"} " << closings[i].load() << '\n';
        m << rooms->metrics();
        return m.str();
    }
};

RelayServer::RelayServer(RelayConfig config, LogSink log, RoomsWrapper wrap)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(log))) {
    Impl& s = *impl_;
    const RelayConfig& c = s.config;
    if (!c.cert_file.empty()) {
        s.tls.emplace(ssl::context::tls_server);
        SSL_CTX* ctx = s.tls->native_handle();
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, c.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, c.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1)
            throw std::runtime_error("Cannot use the certificate " + c.cert_file + " with the key " + c.key_file + ".");
    }
    const unsigned n = c.threads ? c.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<LocalRooms::Executor> executors;
    for (unsigned i = 0; i < n; ++i) {
        s.workers.push_back(std::make_unique<Worker>(i));
        executors.push_back(s.workers.back()->ctx.get_executor());
    }
    std::unique_ptr<Rooms> local = std::make_unique<LocalRooms>(std::move(executors), c.rooms);
    s.rooms = wrap ? wrap(std::move(local)) : std::move(local);

    auto& ctx = s.workers[0]->ctx;
    error_code ec;
    const std::string host = c.host == "localhost" ? "127.0.0.1" : c.host;
    tcp::endpoint ep;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) {
        ep = tcp::endpoint(address, c.port);
    } else {
        tcp::resolver resolver(ctx);
        auto results = resolver.resolve(host, std::to_string(c.port), ec);
        if (ec || results.empty()) throw std::runtime_error("Cannot find the address " + c.host + ".");
        ep = *results.begin();
    }
    s.acceptor.emplace(ctx);
    if (s.acceptor->open(ep.protocol(), ec) || s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec) ||
        s.acceptor->bind(ep, ec) || s.acceptor->listen(net::socket_base::max_listen_connections, ec))
        throw std::runtime_error("Cannot listen on " + c.host + ":" + std::to_string(c.port) + ": " + ec.message() +
                                 ".");
    s.bound = s.acceptor->local_endpoint();
}

RelayServer::~RelayServer() {
    if (impl_->started) {
        shutdown();
        wait();
    }
}

std::string RelayServer::local_address() const { return endpoint_text(impl_->bound); }
unsigned short RelayServer::port() const { return impl_->bound.port(); }
Rooms& RelayServer::rooms() { return *impl_->rooms; }
std::string RelayServer::metrics() const { return impl_->metrics(); }

void RelayServer::start(bool handle_signals) {
    Impl& s = *impl_;
    if (s.started.exchange(true)) return;
    auto& ctx0 = s.workers[0]->ctx;
    if (handle_signals) {
        s.signals.emplace(ctx0, SIGINT, SIGTERM);
        s.signals->async_wait([this](const error_code& ec, int) {
            if (!ec) shutdown();
        });
    }
    net::co_spawn(ctx0, s.accept_loop(), net::detached);
    net::co_spawn(ctx0, s.room_lines(), net::detached);
    for (auto& w : s.workers) {
        net::co_spawn(w->ctx, s.sweep(*w), net::detached);
        w->thread = std::thread([&ctx = w->ctx] {
            auto guard = net::make_work_guard(ctx);
            ctx.run();
        });
    }
}

void RelayServer::shutdown() {
    Impl& s = *impl_;
    if (!s.started) return;
    net::post(s.workers[0]->ctx, [&s] {
        if (!s.stopping) net::co_spawn(s.workers[0]->ctx, s.shut_down(), net::detached);
    });
}

void RelayServer::wait() {
    for (auto& w : impl_->workers)
        if (w->thread.joinable()) w->thread.join();
}

}  // namespace corvane::relay
