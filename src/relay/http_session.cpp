// A connection's HTTP: plain or TLS by its first bytes, then requests answered by the route table until one
// becomes a sender or a viewer. Also the pieces of session_io.h, so that their templates compile here once.
#include "relay/http_session.h"

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/client_limits.h"
#include "relay/routes.h"
#include "relay/sender_session.h"
#include "relay/session_io.h"
#include "relay/viewer_session.h"
#include "relay/worker.h"

namespace corvane::relay {

void close_socket(PlainStream& s) { close_socket(s.socket()); }
void close_socket(TlsStream& s) { close_socket(s.next_layer().socket()); }

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    if (ec == websocket::error::message_too_big) return "message too big (1009)";
    if (ec == websocket::error::bad_frame_payload) return "invalid UTF-8 (1007)";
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

// Whom a request's failures count against: the peer, or behind a trusted proxy the client it names.
std::string request_client(const Connection& c, const Request& req) {
    const auto& trusted = c.relay.config.trusted_proxies;
    if (std::find(trusted.begin(), trusted.end(), c.address) == trusted.end()) return c.client;
    const auto client = forwarded_client(req["X-Forwarded-For"], trusted);
    return client ? client_key(*client) : c.client;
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
        if (r.to == Route::To::sender) co_return co_await serve_sender(c, std::move(stream), req);
        if (r.to == Route::To::viewer) co_return co_await serve_viewer(c, std::move(stream), req);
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
