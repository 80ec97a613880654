// A connection's HTTP: plain or TLS by its first bytes, then requests answered by the route table until one
// becomes a sender or a viewer. Also the pieces of session_io.h, so that their templates compile here once.
#include "relay/http_session.h"

#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "relay/client_limits.h"
#include "relay/routes.h"
#include "relay/sender_session.h"
#include "relay/session_api.h"
#include "relay/session_io.h"
#include "relay/viewer_session.h"
#include "relay/worker.h"
#include "sessions/api_text.h"

namespace corvane::relay {

void close_socket(PlainStream& s) { close_socket(s.socket()); }
void close_socket(TlsStream& s) { close_socket(s.next_layer().socket()); }

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated)
        return "connection lost";
    return ec.message();
}

Response text_response(http::status status, std::string body, unsigned version, std::string_view type) {
    Response res{status, version};
    res.set(http::field::server, "corvane-relay");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    return res;
}

template <class Stream>
net::awaitable<void> respond(Stream& stream, Response res) {
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_tuple);
    close_socket(stream);
}

template net::awaitable<void> respond<PlainStream>(PlainStream&, Response);
template net::awaitable<void> respond<TlsStream>(TlsStream&, Response);

template <class Stream>
net::awaitable<bool> accept_upgrade(Stream& stream, const Request& req, std::string_view protocol) {
    const std::string_view key = req[http::field::sec_websocket_key];
    if (req[http::field::sec_websocket_version] != "13" || key.empty()) {
        auto res = text_response(http::status::bad_request, "A WebSocket upgrade needs version 13 and a key.\n",
                                 req.version());
        res.set(http::field::sec_websocket_version, "13");
        co_await respond(stream, std::move(res));
        co_return false;
    }
    const std::string accept = websocket_accept(key);
    if (accept.empty()) {
        co_await respond(stream, text_response(http::status::internal_server_error, "", req.version()));
        co_return false;
    }
    http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
    res.set(http::field::server, "corvane-relay");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::sec_websocket_accept, accept);
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return !ec;
}

template net::awaitable<bool> accept_upgrade<PlainStream>(PlainStream&, const Request&, std::string_view);
template net::awaitable<bool> accept_upgrade<TlsStream>(TlsStream&, const Request&, std::string_view);

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;

// The answer to a request the route table does not hand to a session.
Response answer(const Route& r, RelayContext& relay, unsigned version) {
    switch (r.to) {
        case Route::To::method_not_allowed: {
            auto res = text_response(http::status::method_not_allowed, "Only GET and HEAD are served here.\n", version);
            res.set(http::field::allow, "GET, HEAD");
            return res;
        }
        case Route::To::health:
            return text_response(http::status::ok, "ok\n" + relay.rooms->health(), version);
        case Route::To::metrics:
            return text_response(http::status::ok, relay.metrics(), version,
                                 "text/plain; version=0.0.4; charset=utf-8");
        case Route::To::asset:
            return text_response(http::status::ok, std::string(r.asset->body), version, r.asset->content_type);
        default:
            return text_response(http::status::not_found, "Not found.\n", version);
    }
}

constexpr std::size_t kExportPartsAhead = 2;  // CSV parts read ahead of the client; each a few thousand rows
constexpr auto kExportPoll = std::chrono::milliseconds(2);

// Whom a request's failures count against: the peer, or behind a trusted proxy the client it names.
std::string request_client(const Connection& c, const Request& req) {
    const auto& trusted = c.relay.config.trusted_proxies;
    if (std::find(trusted.begin(), trusted.end(), c.address) == trusted.end()) return c.client;
    const auto client = forwarded_client(req["X-Forwarded-For"], trusted);
    return client ? client_key(*client) : c.client;
}

// A whole session's CSV between the thread that reads the store and the connection that writes it out.
struct ExportParts {
    std::mutex mutex;
    std::condition_variable taken;
    std::deque<std::string> parts;
    bool done = false, found = false, failed = false, cancelled = false;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        taken.notify_all();
    }
};

// Reads the session on a thread of its own, so a long session never holds up the worker's connections, and
// hands it over part by part, a few parts ahead at most. The relay waits for it before the store goes.
std::shared_ptr<ExportParts> start_export(RelayContext& relay, const ApiTarget& a) {
    auto parts = std::make_shared<ExportParts>();
    std::thread([&relay, parts, room = a.room, session = a.session] {
        bool found = false, failed = false;
        try {
            found = relay.store->session_samples(room, session, [&](const sessions::SampleColumns& columns) {
                std::string text;
                sessions::append_session_samples_csv(text, columns);
                std::unique_lock lock(parts->mutex);
                parts->taken.wait(lock, [&] { return parts->parts.size() < kExportPartsAhead || parts->cancelled; });
                if (!parts->cancelled) parts->parts.push_back(std::move(text));
            });
        } catch (...) {  // the store's StoreError, or memory: the client sees the body cut short
            failed = true;
        }
        {
            std::lock_guard lock(parts->mutex);
            parts->done = true;
            parts->found = found;
            parts->failed = failed;
        }
        relay.end_export();
    }).detach();
    return parts;
}

// The answer, made where it runs, from its own copy of the target.
net::awaitable<ApiReply> answer_here(RelayContext* relay, ApiTarget a) { co_return answer_api(relay->store.get(), a); }

// The store's answer, made on one of its reader threads: a read may wait on the disk or, with JetStream, on the
// network for as long as its time-out, and the worker's other connections go on meanwhile.
net::awaitable<ApiReply> read_store(RelayContext& relay, const ApiTarget& a) {
    if (!relay.store_readers) co_return answer_api(relay.store.get(), a);
    ApiReply reply =
        co_await net::co_spawn(relay.store_readers->get_executor(), answer_here(&relay, a), net::use_awaitable);
    co_return reply;
}

// Answers an API request. False when the connection is to end after it.
template <class Stream>
net::awaitable<bool> serve_api(Connection& c, Stream& stream, const Request& req, const Route& r) {
    RelayContext& relay = c.relay;
    const bool head = req.method() == http::verb::head;
    const int access = r.to == Route::To::api ? room_access(relay, req[http::field::authorization], r.api.room) : 200;
    if (access != 200) {
        bool log = false;
        const std::string client = request_client(c, req);
        relay.limits.failure(client, Clock::now(), log);
        if (log) relay.log("refuse api peer=" + c.peer + " client=" + client + " reason=too many failed attempts");
    }
    // The wait for the store stands alone: GCC 12 destroys temporaries wrongly around a co_await inside ?:.
    const bool answered = r.to == Route::To::api_error || access == 401 || access == 403;
    ApiReply reply = r.to == Route::To::api_error ? api_error_reply(r.status, r.error)
                     : access == 401              ? api_error_reply(401, "A viewer key is needed to read this room.")
                     : access == 403              ? api_error_reply(403, "The viewer key is wrong for this room.")
                                                  : ApiReply{};
    if (!answered) reply = co_await read_store(relay, r.api);
    std::shared_ptr<ExportParts> parts;
    if (reply.session_stream && !head) {
        if (!relay.begin_export()) {
            reply = api_error_reply(503, "Too many session exports are running; try again in a moment.");
        } else {
            parts = start_export(relay, r.api);
        }
    }
    const auto status = static_cast<http::status>(reply.status);
    if (!reply.session_stream || reply.status != 200) {
        auto res = text_response(status, std::move(reply.body), req.version(), reply.content_type);
        if (!reply.filename.empty())
            res.set(http::field::content_disposition, "attachment; filename=\"" + reply.filename + "\"");
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        if (head) {
            const std::string length(res[http::field::content_length]);
            res.body().clear();
            res.set(http::field::content_length, length);
        }
        beast::get_lowest_layer(stream).expires_after(relay.config.handshake_timeout);
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        co_return !wec && res.keep_alive();
    }

    // A whole session: chunked, part by part as the store hands them over; the connection ends after it.
    http::response<http::empty_body> res{status, req.version()};
    res.set(http::field::server, "corvane-relay");
    res.set(http::field::content_type, reply.content_type);
    res.set(http::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_disposition, "attachment; filename=\"" + reply.filename + "\"");
    res.keep_alive(false);
    res.chunked(true);
    http::response_serializer<http::empty_body> header{res};
    beast::get_lowest_layer(stream).expires_after(relay.config.handshake_timeout);
    auto [hec, hn] = co_await http::async_write_header(stream, header, use_tuple);
    if (head || hec) {
        if (parts) parts->cancel();
        co_return false;
    }
    bool ok = true;
    std::string next = std::move(reply.body);  // the header row first
    net::steady_timer poll(stream.get_executor());
    for (;;) {
        if (!next.empty()) {
            beast::get_lowest_layer(stream).expires_after(relay.config.handshake_timeout);
            auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(next)), use_tuple);
            if (ec) {
                ok = false;
                break;
            }
            next.clear();
        }
        bool finished = false;
        {
            std::lock_guard lock(parts->mutex);
            if (!parts->parts.empty()) {
                next = std::move(parts->parts.front());
                parts->parts.pop_front();
                parts->taken.notify_all();
            } else if (parts->done) {
                finished = true;
                ok = parts->found && !parts->failed;
            }
        }
        if (finished) break;
        if (!next.empty()) continue;
        if (relay.stopping) {
            ok = false;
            break;
        }
        poll.expires_after(kExportPoll);
        co_await poll.async_wait(use_tuple);
    }
    parts->cancel();
    if (ok) {
        // Without the last chunk the client sees the body cut short: what a session that failed mid-way gives.
        beast::get_lowest_layer(stream).expires_after(relay.config.handshake_timeout);
        co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
    }
    co_return false;
}

// A sender or a viewer on the worker its room lives on, as if its request had been read there.
net::awaitable<void> serve_moved(Worker& w, tcp::socket socket, std::string peer, net::ip::address address,
                                 std::string client, std::optional<ClientLimits::Slot> slot, Request req, Route::To to,
                                 [[maybe_unused]] RoomPlacement::Ticket ticket) {  // held while it is served
    RelayContext& relay = w.relay;
    OpenCount count(relay.connections);  // raised by the worker it came from
    Connection c(relay, w, std::move(peer));
    c.address = address;
    c.client = std::move(client);
    c.slot = std::move(slot);
    Registered reg(c);
    PlainStream stream(std::move(socket));
    if (relay.stopping) co_return;  // the shutdown may have looked at this worker's connections already
    if (to == Route::To::sender) co_return co_await serve_sender(c, std::move(stream), req);
    co_await serve_viewer(c, std::move(stream), req);
}

// Hands a connection's socket over to `home`'s thread, with what it has shown of itself. False when the socket
// cannot be handed over; the connection is then served where it is.
bool move_to(Worker& home, Connection& c, PlainStream& stream, Request req, Route::To to,
             RoomPlacement::Ticket ticket) {
    error_code ec;
    tcp::socket& from = stream.socket();
    const auto protocol = from.local_endpoint(ec).protocol();
    if (ec) return false;
    tcp::socket to_socket(home.ctx);
    const int fd = from.release(ec);
    if (ec) return false;
    if (to_socket.assign(protocol, fd, ec)) {
        ::close(fd);
        return true;  // the connection is gone either way
    }
    ++c.relay.connections;
    net::co_spawn(home.ctx,
                  serve_moved(home, std::move(to_socket), c.peer, c.address, c.client, std::move(c.slot),
                              std::move(req), to, std::move(ticket)),
                  net::detached);
    return true;
}

template <class Stream>
net::awaitable<void> serve_http(Connection& c, Stream stream, beast::flat_buffer& buffer) {
    c.close = [&stream](std::uint16_t) { close_socket(stream); };
    RelayContext& relay = c.relay;
    for (bool first = true;; first = false) {
        if (relay.stopping) co_return;
        // The first request shares the deadline set at accept with TLS; a later one on a kept-alive connection
        // has the same time of its own.
        if (!first) beast::get_lowest_layer(stream).expires_after(relay.config.handshake_timeout);
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::unexpected_body)
                co_await respond(stream, text_response(http::status::bad_request, "The request is too large.\n", 11));
            co_return;
        }
        if (c.slot) c.slot->handshake_done();
        Request req = parser.release();
        const bool upgrade = websocket::is_upgrade(req);
        const Route r = route(req.method_string(), req.target(), upgrade);
        if (r.to == Route::To::sender || r.to == Route::To::viewer) {
            c.client = request_client(c, req);
            bool log = false;
            if (relay.limits.failing(c.client, Clock::now(), log)) {
                if (log)
                    relay.log("refuse request peer=" + c.peer + " client=" + c.client +
                              " reason=too many failed attempts; more are refused for a minute without a line");
                co_return co_await respond(
                    stream,
                    text_response(http::status::too_many_requests,
                                  "Too many failed attempts from this address: wait a minute.\n", req.version()));
            }
        }
        if (r.to == Route::To::sender || r.to == Route::To::viewer) {
            constexpr bool movable = std::is_same_v<Stream, PlainStream>;
            RoomPlacement::Ticket ticket;  // a home viewer's, held while it is served
            unsigned at = c.worker.index;
            if (const auto room = query_param(req.target(), "room"); room && valid_room(*room)) {
                if (r.to == Route::To::viewer) {
                    ticket = relay.placement.place_viewer(*room, at, movable);
                    at = ticket.worker();
                } else if (movable) {
                    at = relay.placement.home(*room);
                }
            }
            if constexpr (movable) {
                // Bytes read past the request would not go along: such a client is served where it is.
                if (at != c.worker.index && buffer.size() == 0 &&
                    move_to(*relay.workers[at], c, stream, std::move(req), r.to, std::move(ticket)))
                    co_return;
            }
            if (ticket.worker() != c.worker.index) ticket = {};  // served here after all: no home place to hold
            if (r.to == Route::To::sender) co_return co_await serve_sender(c, std::move(stream), req);
            co_return co_await serve_viewer(c, std::move(stream), req);
        }
        if (r.to == Route::To::api || r.to == Route::To::api_error) {
            if (co_await serve_api(c, stream, req, r)) continue;
            break;
        }
        auto res = answer(r, relay, req.version());
        if (upgrade) co_return co_await respond(stream, std::move(res));  // a WebSocket to nowhere: not found
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();  // the headers of the GET, with its length
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec || !res.keep_alive()) break;
    }
    close_socket(stream);
}

}  // namespace

net::awaitable<void> serve_connection(Connection& c, tcp::socket socket, ssl::context* tls) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // live packets: latency over batching

    PlainStream stream(std::move(socket));
    c.close = [&stream](std::uint16_t) { close_socket(stream); };
    if (c.relay.stopping) co_return;

    beast::flat_buffer buffer;
    stream.expires_after(c.relay.config.handshake_timeout);
    auto [ec, hello] = co_await beast::async_detect_ssl(stream, buffer, use_tuple);
    if (ec) co_return;
    if (!hello) {
        co_await serve_http(c, std::move(stream), buffer);
        co_return;
    }
    if (!tls) co_return;  // TLS without a certificate: nothing to answer with
    TlsStream secure(std::move(stream), *tls);
    c.close = [&secure](std::uint16_t) { close_socket(secure); };
    auto [hec, used] = co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), use_tuple);
    if (hec) co_return;
    buffer.consume(used);
    co_await serve_http(c, std::move(secure), buffer);
}

}  // namespace corvane::relay
