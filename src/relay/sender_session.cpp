// A sender's connection, from the upgrade request to its last message.
#include "relay/sender_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>

#include "relay/token_bucket.h"
#include "relay/worker.h"

namespace corvane::relay {

template <class Stream>
net::awaitable<void> serve_sender(Connection& c, Stream stream, const Request& req) {
    RelayContext& relay = c.relay;
    const auto room = query_param(req.target(), "room");
    if (!room || !valid_room(*room)) {
        ++relay.refusals[RelayContext::r_bad_request];
        relay.log("refuse sender peer=" + c.peer + " reason=invalid room");
        co_return co_await respond(
            stream, text_response(http::status::bad_request, "The room must be 1 to 64 characters.\n", req.version()));
    }
    const std::string where = "room=\"" + printable(*room) + "\" peer=" + c.peer;
    if (!relay.tokens.empty() && !relay.tokens.accepts(query_param(req.target(), "token").value_or(""))) {
        ++relay.refusals[RelayContext::r_token];
        relay.log("refuse sender " + where + " reason=wrong or missing token");
        bool log = false;
        relay.limits.failure(c.client, Clock::now(), log);
        co_return co_await respond(
            stream, text_response(http::status::unauthorized, "Wrong or missing token.\n", req.version()));
    }

    const RelayConfig& config = relay.config;
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    c.close = [](std::uint16_t) {};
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
    c.close = [&](std::uint16_t code) { close_with(code, "relay shutting down"); };

    // Told on another thread; acted on here, and only while this connection still lives.
    auto replaced = std::make_shared<std::function<void()>>([&] {
        ++relay.closings[RelayContext::c_replaced];
        close_with(1000, "replaced by a newer connection");
    });
    auto on_replaced = [ex = ws->get_executor(), weak = std::weak_ptr(replaced)] {
        net::post(ex, [weak] {
            if (auto f = weak.lock()) (*f)();
        });
    };
    auto claim = relay.rooms->claim(*room, on_replaced);
    if (!claim) {
        ++relay.refusals[RelayContext::r_rooms];
        relay.log("refuse sender " + where + " reason=too many rooms");
        close_with(1013, "too many rooms");
        co_return;
    }
    ++relay.senders;
    relay.log("connect sender " + where);
    // Recording does no I/O here: the recorder reads the packet and queues it for the store's own writer.
    sessions::Recorder* const recorder = relay.recorder.get();
    if (recorder) {
        try {
            relay.tell_laps(recorder->connected(*room, sessions::Recorder::wall_now()));
        } catch (const std::exception& e) {
            relay.log(std::string("recording connect failed: ") + e.what());
        }
    }

    TokenBucket bucket(config.sender_rate, config.sender_burst, Clock::now());
    beast::flat_buffer message;
    std::string reason;
    for (;;) {
        message.clear();  // keeps its capacity
        auto [ec, n] = co_await ws->async_read(message, use_tuple);
        if (ec) {
            if (ec == websocket::error::message_too_big) ++relay.closings[RelayContext::c_too_big];
            if (ec == websocket::error::bad_frame_payload) ++relay.closings[RelayContext::c_utf8];
            reason = ec == websocket::error::closed ? "closed by the sender" : describe(ec);
            break;
        }
        if (!closed_for.empty()) continue;  // closing: drain until the sender answers
        if (!ws->got_text()) {
            ++relay.closings[RelayContext::c_binary];
            close_with(1003, "text messages only");
            continue;
        }
        if (!bucket.take(Clock::now())) {
            ++relay.closings[RelayContext::c_flood];
            close_with(1008, "too many messages");
            continue;
        }
        const auto data = message.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (looks_like_relay_message(text)) {  // viewers would take it for the relay's word
            ++relay.closings[RelayContext::c_forged];
            close_with(1008, "relay messages are the relay's");
            continue;
        }
        claim->publish(Message::text(text));
        c.worker.traffic.messages_in.add();
        if (recorder) {
            try {
                auto laps = recorder->packet(*room, sessions::Recorder::wall_now(), text);
                if (!laps.empty()) relay.tell_laps(laps);
            } catch (const std::exception& e) {
                relay.log(std::string("recording packet failed: ") + e.what());
            }
        }
    }
    claim.reset();
    --relay.senders;
    relay.log("disconnect sender " + where + " reason=" + (closed_for.empty() ? reason : closed_for));
}

template net::awaitable<void> serve_sender<PlainStream>(Connection&, PlainStream, const Request&);
template net::awaitable<void> serve_sender<TlsStream>(Connection&, TlsStream, const Request&);

}  // namespace corvane::relay
