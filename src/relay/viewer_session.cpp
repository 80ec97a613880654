// A viewer's connection. Viewers get no Beast WebSocket stream: every viewer of a room is sent the same frame
// bytes (built once, see rooms.h), so the relay writes them itself, gathered, and reads back only what a viewer
// may send (close, ping).
#include "relay/viewer_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "relay/viewer_access.h"
#include "relay/viewer_queue.h"
#include "relay/worker.h"
#include "relay/ws_frame.h"

namespace corvane::relay {

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(2);  // for the viewer's answer to our close frame
constexpr auto kStuckClose = std::chrono::seconds(5);  // a close that cannot be written ends the connection

// What may sit unsent in a viewer's socket. Left to itself the kernel lets it grow to megabytes, minutes of the
// stream that a viewer which stopped reading is handed before the queue drops a frame and the behind limit can
// see it. 16 KiB is about a second of the real stream (60 packets a second of ~300 bytes) and four of the largest
// messages; bytes in flight do not count, so a viewer that reads, near or far, leaves next to nothing unsent and
// is never held back by it.
constexpr int kViewerUnsentBytes = 16 * 1024;

void cap_unsent(tcp::socket& socket) {
    // Without it the viewer is still bounded, only later: a failure is not worth refusing the viewer for.
    const int bytes = kViewerUnsentBytes;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// One viewer: its queue, a writer that sends what is queued in one gathered write, and a reader for the little a
// viewer may send. S is the bare socket for plain viewers (no stream timer needed) or the TLS stream.
template <class S>
class ViewerSession final : public Viewer {
public:
    ViewerSession(Connection& c, S stream, std::string room, std::string where)
        : c_(c),
          worker_(c.worker),
          relay_(c.relay),
          stream_(std::move(stream)),
          queue_(relay_.config.viewer_queue),
          room_(std::move(room)),
          where_(std::move(where)),
          wake_(c.worker.ctx),
          done_(c.worker.ctx),
          answered_(Clock::now()) {
        bufs_.reserve(queue_.capacity() + 2);
        if constexpr (kPlain) {
            error_code ignored;
            stream_.non_blocking(true, ignored);  // deliver() may write at once, but never waits
        }
    }

    // `refuse_code` set: the viewer may not watch, and is closed with it and `refuse_why` at once.
    net::awaitable<void> run(std::uint16_t refuse_code = 0, const char* refuse_why = "") {
        if (refuse_code) {
            close(refuse_code, refuse_why);
        } else {
            sub_ = relay_.rooms->subscribe(room_, *this, c_.worker.index);
            if (!sub_) {
                ++relay_.refusals[RelayContext::r_viewers];
                relay_.log("refuse viewer " + where_ + " reason=too many viewers");
                close(1013, "too many viewers");
            } else {
                ++relay_.viewers;
                relay_.log("connect viewer " + where_);
            }
        }
        c_.close = [this](std::uint16_t code) { close(code, "relay shutting down"); };
        c_.tick = [this](Clock::time_point now) { tick(now); };
        if (relay_.stopping) close(1001, "relay shutting down");
        net::co_spawn(c_.worker.ctx, writer(), net::detached);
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
        c_.close = [](std::uint16_t) {};
        c_.tick = nullptr;
        if (sub_) {
            sub_.reset();
            --relay_.viewers;
            relay_.log("disconnect viewer " + where_ + " reason=" + (reason_.empty() ? "connection lost" : reason_) +
                       " dropped=" + std::to_string(queue_.drops() + skipped_));
        }
    }

    void deliver(const MessagePtr& message) override {
        if (first_) {
            // A watch of a room without a sender is how rooms are found by guessing: it counts as a failure.
            first_ = false;
            if (message == state_message(SenderState::none) || message == state_message(SenderState::gone)) {
                bool log = false;
                relay_.limits.failure(c_.client, Clock::now(), log);
            }
        }
        if (closing_ || hard_) return;
        fed_since_ping_ = true;
        std::size_t written = 0;
        if constexpr (kPlain) {
            // The common case, a viewer that keeps up: straight into the socket, no queue and no wake-up.
            if (!writing_ && queue_.empty() && !pong_pending_ && !ping_due_) {
                const auto f = message->frame();
                error_code ec;
                const std::size_t n = stream_.write_some(net::buffer(f.data(), f.size()), ec);
                if (!ec && n == f.size()) {
                    worker_.traffic.messages_out.add();
                    queue_.kept_up();
                    return;
                }
                written = ec ? 0 : n;  // the writer sends the rest, or finds out what went wrong
            }
        }
        if (queue_.push(message, written)) worker_.traffic.drops.add();
        wake();
    }

    void skipped(std::uint64_t count) override {
        skipped_ += count;
        worker_.traffic.drops.add(count);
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
        ping_due_ = false;  // nothing may follow the close frame
        if (reason_.empty()) reason_ = std::string(why) + " (" + std::to_string(code) + ")";
        queue_.clear_for_close();  // queued packets go, but one half written: the close frame goes after it
        wake();
    }

    void tick(Clock::time_point now) {
        const auto limit = relay_.config.behind_limit;
        const bool unanswered = ping_out_ && fed_since_ping_ && now - *ping_out_ >= limit;
        if (!closing_ && (queue_.behind(now, limit) || unanswered)) {
            ++relay_.closings[RelayContext::c_behind];
            close(1008, "too far behind");
        }
        // A ping after every frame queued so far comes back only once the viewer has read them all: a round trip
        // through every buffer on the way, the viewer's own kernel included, which on loopback grows to hold
        // minutes of stream for a viewer that never reads. Unanswered for the behind limit while the stream goes
        // on, the viewer is behind; in a quiet room it is only waiting.
        // A quarter of the limit apart, so one is noticed within 1.25 limits; a viewer that reads costs one
        // small frame each way per interval. Never while a write may still hold the previous one's bytes.
        if (!closing_ && !ping_out_ && !ping_due_ && !writing_ && now - answered_ >= limit / 4) {
            ping_payload_ = std::to_string(++pings_);
            ping_ = frame_header(Opcode::ping, ping_payload_.size()) + ping_payload_;
            ping_due_ = true;
            ping_out_ = now;
            fed_since_ping_ = false;
            wake();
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
            if (!pong_pending_ && !sending_close && !ping_due_ && queue_.empty()) {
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
            const std::string_view tail = sending_close ? std::string_view(close_frame_)
                                          : ping_due_   ? std::string_view(ping_)
                                                        : std::string_view();
            ping_due_ = false;
            const auto& pieces = queue_.take(pong_pending_ ? std::string_view(pong_) : std::string_view(), tail);
            writing_ = true;
            error_code ec;
            if constexpr (kPlain) {
                bufs_.clear();
                for (const auto p : pieces) bufs_.push_back(net::buffer(p.data(), p.size()));
                std::tie(ec, std::ignore) = co_await net::async_write(stream_, bufs_, use_tuple);
            } else {
                // TLS writes one buffer per record: one record for the lot is cheaper than one each.
                linear_.clear();
                for (const auto p : pieces) linear_.append(p);
                std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(linear_), use_tuple);
            }
            writing_ = false;
            pong_pending_ = false;
            worker_.traffic.messages_out.add(queue_.written(!ec));
            if (ec) {
                if (reason_.empty()) reason_ = describe(ec);
                break;
            }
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
            std::span<char> data(buf, n);
            while (!data.empty()) {
                std::size_t used = 0;
                ClientFrameReader::Control control;
                const auto result = frames.feed(data, used, control);
                data = data.subspan(used);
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
                if (control.opcode == Opcode::pong && ping_out_ && control.payload == ping_payload_) {
                    ping_out_.reset();
                    answered_ = Clock::now();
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

    // What every message touches comes first, together: with thousands of viewers each one's state is out of the
    // cache by the next message, and every further cache line it spans is another wait on memory.
    Connection& c_;
    Worker& worker_;  // c_'s, kept here so that a message need not reach into the connection
    RelayContext& relay_;
    S stream_;
    bool waiting_ = false, writing_ = false, pong_pending_ = false, ping_due_ = false;
    bool closing_ = false, close_sent_ = false, hard_ = false;
    bool reader_done_ = false, writer_done_ = false;
    bool first_ = true;            // the first message delivered: the room's state
    bool fed_since_ping_ = false;  // a message came for the viewer after the latest ping
    ViewerQueue queue_;

    const std::string room_;
    const std::string where_;
    std::unique_ptr<Subscription> sub_;
    std::vector<net::const_buffer> bufs_;  // the queue's pieces as Asio sees them (plain viewers)
    std::string linear_;                   // the queue's pieces in one piece (TLS viewers)
    std::string pong_;
    std::string ping_, ping_payload_;  // the latest ping, whole and its payload alone
    std::string close_frame_;
    net::steady_timer wake_, done_;
    Clock::time_point closing_since_;
    Clock::time_point answered_;                 // the latest ping's answer, or the connection's start
    std::optional<Clock::time_point> ping_out_;  // when the unanswered ping was asked for
    std::uint64_t pings_ = 0;
    std::uint64_t skipped_ = 0;  // packets passed over for newer ones while the relay could not keep up
    std::string reason_;
};

}  // namespace

template <class Stream>
net::awaitable<void> serve_viewer(Connection& c, Stream stream, const Request& req) {
    RelayContext& relay = c.relay;
    const auto room = query_param(req.target(), "room");
    const std::string key(req[http::field::sec_websocket_key]);
    if (!room || !valid_room(*room) || req[http::field::sec_websocket_version] != "13" || key.empty()) {
        ++relay.refusals[RelayContext::r_bad_request];
        relay.log("refuse viewer peer=" + c.peer + " reason=bad request");
        co_return co_await respond(
            stream, text_response(http::status::bad_request, "The room must be 1 to 64 characters.\n", req.version()));
    }
    // The key travels as a subprotocol; the answer names only "corvane" (when offered), never the key. A refused
    // key is told after the upgrade, as a close code the page can read.
    const std::string_view protocols = req[http::field::sec_websocket_protocol];
    std::uint16_t refuse_code = 0;
    const char* refuse_why = "";
    if (!relay.config.viewers_open()) {
        const auto offered = key_from_protocols(protocols);
        if (!offered || offered->empty()) {
            refuse_code = 4401;
            refuse_why = "a viewer key is needed";
        } else if (!relay.viewer_access.allows(*room, *offered)) {
            refuse_code = 4403;
            refuse_why = "the viewer key is wrong";
        }
    }
    const std::string where = "room=\"" + printable(*room) + "\" peer=" + c.peer;
    if (refuse_code) {
        bool log = false;
        relay.limits.failure(c.client, Clock::now(), log);
        relay.log("refuse viewer " + where + " reason=" + refuse_why);
    }

    const auto names = split_list(protocols);
    const bool named = std::find(names.begin(), names.end(), "corvane") != names.end();
    if (!co_await accept_upgrade(stream, req, named ? "corvane" : "")) co_return;
    beast::get_lowest_layer(stream).expires_never();
    cap_unsent(beast::get_lowest_layer(stream).socket());

    if constexpr (std::is_same_v<Stream, PlainStream>) {
        // Plain viewers write gathered frames straight to the socket; the stream's timer is not needed.
        ViewerSession<tcp::socket> viewer(c, stream.release_socket(), *room, where);
        co_await viewer.run(refuse_code, refuse_why);
    } else {
        ViewerSession<Stream> viewer(c, std::move(stream), *room, where);
        co_await viewer.run(refuse_code, refuse_why);
    }
}

template net::awaitable<void> serve_viewer<PlainStream>(Connection&, PlainStream, const Request&);
template net::awaitable<void> serve_viewer<TlsStream>(Connection&, TlsStream, const Request&);

}  // namespace corvane::relay
