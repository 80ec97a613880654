// A sender's connection, from the upgrade request to its last message. The relay reads a sender's frames itself
// rather than through a WebSocket stream: one read takes whatever the socket holds, however many packets that
// is, with no timer re-armed per read (the worker's once-a-second look keeps the idle time instead). A plain
// sender's socket leaves Asio for the worker's read poller (read_poller.h), which says when it has bytes and when
// a control frame that could not go at once may go on; a TLS stream is read the usual way, in a loop of reads.
#include "relay/sender_session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/newest_of_read.h"
#include "relay/read_poller.h"
#include "relay/token_bucket.h"
#include "relay/worker.h"
#include "relay/ws_frame.h"

namespace corvane::relay {

namespace {

// A sender read the usual way (TLS, or a socket the poller refused) holds one for its life: a message is at most
// 4 KiB and packets ~220 bytes, so 4 KiB still takes what a busy socket holds in one read, at a quarter of the
// memory of a larger buffer across 10,000 senders. Polled senders read into their worker's one buffer.
constexpr std::size_t kReadBuffer = 4 * 1024;
// Control frames waiting to be written to a sender: a few at most while it reads them.
constexpr std::size_t kMaxUnsent = 64 * 1024;

// A packet of a sender's read, and the laps the recorder found it ended.
struct Packet {
    MessagePtr message;
    std::vector<sessions::LapEvent> laps;
};

// S is the bare socket for plain senders, or the TLS stream.
template <class S>
class SenderSession final : ReadPoller::Reader {
public:
    SenderSession(Connection& c, S stream, std::string room, std::string where)
        : c_(c),
          worker_(c.worker),
          relay_(c.relay),
          config_(c.relay.config),
          last_read_(Clock::now()),
          emptied_at_(last_read_),
          frames_(config_.max_message),
          bucket_(config_.sender_rate, config_.sender_burst, last_read_),
          newest_(config_.rooms.max_lag),
          stream_(std::move(stream)),
          room_(std::move(room)),
          where_(std::move(where)),
          writer_done_(c.worker.ctx),
          read_end_(c.worker.ctx) {}

    ~SenderSession() {
        if (fd_ >= 0) ::close(fd_);  // only when the worker went away before the connection ended
    }

    net::awaitable<void> run() {
        c_.close = [this](std::uint16_t code) { close(code, "relay shutting down"); };
        c_.tick = [this](Clock::time_point now) { tick(now); };
        // Told on another thread; acted on here, and only while this connection still lives.
        auto replaced = std::make_shared<std::function<void()>>([this] {
            ++relay_.closings[RelayContext::c_replaced];
            close(1000, "replaced by a newer connection");
        });
        auto on_replaced = [ex = worker_.ctx.get_executor(), weak = std::weak_ptr(replaced)] {
            net::post(ex, [weak] {
                if (auto f = weak.lock()) (*f)();
            });
        };
        claim_ = relay_.rooms->claim(room_, on_replaced);
        if (!claim_) {
            ++relay_.refusals[RelayContext::r_rooms];
            relay_.log("refuse sender " + where_ + " reason=too many rooms");
            close(1013, "too many rooms");
        } else {
            hot_ = claim_->hot(worker_.index);
            ++relay_.senders;
            relay_.log("connect sender " + where_);
            // Recording does no I/O here: the recorder reads the packet and queues it for the store's own writer.
            if (auto* recorder = relay_.recorder.get()) {
                try {
                    relay_.tell_laps(recorder->connected(room_, sessions::Recorder::wall_now()));
                } catch (const std::exception& e) {
                    relay_.log(std::string("recording connect failed: ") + e.what());
                }
            }
        }
        if (relay_.stopping) close(1001, "relay shutting down");

        co_await reader();
        hang_up();
        while (writing_) {
            writer_done_.expires_at(Clock::time_point::max());
            co_await writer_done_.async_wait(use_tuple);
        }
        c_.close = [](std::uint16_t) {};
        c_.tick = nullptr;
        if (claim_) {
            claim_.reset();
            hot_ = {};  // its memory may go with it
            --relay_.senders;
            relay_.log("disconnect sender " + where_ + " reason=" + (reason_.empty() ? "connection lost" : reason_));
        }
    }

private:
    // The relay's close: the frame goes out, and the sender has the handshake time to answer it.
    void close(std::uint16_t code, const char* why) {
        if (closing_) return;
        closing_ = true;
        closing_since_ = Clock::now();
        if (reason_.empty()) reason_ = std::string(why) + " (" + std::to_string(code) + ")";
        send(close_frame(code, why));
    }

    void hang_up() {
        if (hung_up_) return;
        hung_up_ = true;
        if constexpr (kPlain) {
            if (polled_) {
                // Out of the poller before the socket closes; reading ends as a read on a closed socket would.
                worker_.senders.remove(fd_, *this);
                polled_ = false;
                end_reading(net::error::operation_aborted);
                ::shutdown(fd_, SHUT_RDWR);
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
        close_socket(stream_);
    }

    // Control frames out, one write at a time, in order. A sender that does not read them (pinging, say, and
    // never reading the answers) would have them pile up here once the kernel's buffers are full: it is hung up.
    void send(std::string frame) {
        if (hung_up_) return;
        if (out_.size() + frame.size() > kMaxUnsent) {
            if (reason_.empty()) reason_ = "not reading the relay's answers";
            hang_up();
            return;
        }
        out_ += frame;
        if (polled_) {
            flush();
            return;
        }
        if (writing_) return;
        writing_ = true;
        net::co_spawn(worker_.ctx, writer(), net::detached);
    }

    // A polled sender's control frames: what the socket takes goes now, the rest when the poller says it has
    // room.
    void flush() {
        while (!out_.empty() && !hung_up_) {
            const auto n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                out_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wants_room_) worker_.senders.again(fd_, *this, true);
                wants_room_ = true;
                return;
            } else {
                if (reason_.empty()) reason_ = describe(error_code(errno, net::error::get_system_category()));
                hang_up();
                return;
            }
        }
        if (wants_room_ && !hung_up_) worker_.senders.again(fd_, *this);
        wants_room_ = false;
        // After the answer to the sender's close, nothing more is said: the relay hangs up.
        if (answered_close_) hang_up();
    }

    void writable() override {
        if constexpr (kPlain) flush();
    }

    net::awaitable<void> writer() {
        std::string chunk;
        while (!out_.empty() && !hung_up_) {
            chunk.clear();
            chunk.swap(out_);
            auto [ec, n] = co_await net::async_write(stream_, net::buffer(chunk), use_tuple);
            if (ec) {
                hang_up();
                break;
            }
        }
        // After the answer to the sender's close, nothing more is said: the relay hangs up.
        if (answered_close_) hang_up();
        writing_ = false;
        writer_done_.cancel();
    }

    // Once a second, from the worker: a quiet sender is asked for a sign of life and hung up on after the idle
    // time; a close the sender does not answer ends after the handshake time.
    void tick(Clock::time_point now) {
        if (hung_up_) return;
        if (closing_) {
            if (now - closing_since_ >= config_.handshake_timeout) hang_up();
            return;
        }
        const auto quiet = now - last_read_;
        if (quiet >= config_.sender_idle_timeout) {
            reason_ = "timed out";
            hang_up();
        } else if (quiet >= config_.sender_idle_timeout / 2 && !pinged_) {
            pinged_ = true;
            send(frame_header(Opcode::ping, 0));
        }
    }

    net::awaitable<void> reader() {
        if constexpr (kPlain) {
            if (!hung_up_ && poll()) {
                while (!read_ended_) {
                    read_end_.expires_at(Clock::time_point::max());
                    co_await read_end_.async_wait(use_tuple);
                }
                co_return;
            }
        }
        buf_.reset(new char[kReadBuffer]);
        std::size_t in_read = 0;
        for (;;) {
            auto [ec, n] = co_await stream_.async_read_some(net::buffer(buf_.get(), kReadBuffer), use_tuple);
            if (ec) {
                if (reason_.empty()) reason_ = describe(ec);
                break;
            }
            // TLS hands over one record, one packet, at a time: what is already waiting belongs to the same read.
            const auto now = Clock::now();
            if (in_read == 0) read_begins(now);
            in_read += n;
            const bool full = in_read >= ReadPoller::kBuffer;
            const bool whole = full || !waiting();
            if (whole && !full) emptied_at_ = now;
            if (!got(std::span<char>(buf_.get(), n), now, whole)) break;
            if (whole) in_read = 0;
        }
        newest_.end_read([this](Packet p) { give(std::move(p)); });  // what came before the end
    }

    // Hands the socket from Asio to the worker's read poller; false when it stays with Asio, to be read the usual
    // way. Not while a control frame is being written the usual way.
    bool poll() {
        if (writing_ || !worker_.senders.add(stream_.native_handle(), *this)) return false;
        // Out of the worker's reactor, or every packet would wake it too, for a socket it does not read.
        error_code ec;
        const int fd = stream_.release(ec);
        if (ec) {
            worker_.senders.remove(stream_.native_handle(), *this);
            return false;
        }
        fd_ = fd;
        polled_ = true;
        return true;
    }

    // Whether bytes of the sender are already here, read from the socket or still in it.
    bool waiting() {
        if constexpr (kPlain) {
            return false;
        } else {
            SSL* ssl = stream_.native_handle();
            BIO* in = SSL_get_rbio(ssl);
            if (SSL_pending(ssl) > 0 || (in && BIO_ctrl_pending(in) > 0)) return true;
            error_code ec;
            return beast::get_lowest_layer(stream_).socket().available(ec) > 0 && !ec;
        }
    }

    // From the poller: one read into the worker's buffer. A read shorter than the buffer leaves the socket empty,
    // and the poller tells again when more comes; a full one asks for another turn, after the worker's other
    // senders, so that a sender with a flood of bytes waits its turn like the others.
    void readable() override {
        if constexpr (kPlain) {
            fetch_ahead();
            const auto buf = worker_.senders.buffer();
            for (;;) {
                const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    const auto got_n = static_cast<std::size_t>(n);
                    const auto now = Clock::now();
                    read_begins(now);
                    if (got_n < buf.size()) emptied_at_ = now;
                    if (!got(buf.first(got_n), now))
                        end_reading({});
                    else if (got_n == buf.size() && !read_ended_)  // not once hung up: the socket is gone
                        worker_.senders.again(fd_, *this, wants_room_);
                } else if (n == 0) {
                    end_reading(net::error::eof);
                } else if (errno == EINTR) {
                    continue;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    end_reading(error_code(errno, net::error::get_system_category()));
                }
                return;
            }
        }
    }

    // A read begins at `now`: whether the relay came to the sender late. Its bytes came after the socket was last
    // left empty and after the worker last waited for work, so the later of the two bounds how long any of them
    // waited here. Past the lag limit the read's older packets are passed over for viewers; a burst the relay
    // came to in time, which the sender or the network made, goes to them whole.
    void read_begins(Clock::time_point now) {
        const auto since = std::max(emptied_at_, worker_.busy_since(now));
        newest_.begin_read(now - since > config_.rooms.max_lag);
    }

    void end_reading(const error_code& ec) {
        if (read_ended_) return;
        read_ended_ = true;
        if (ec && reason_.empty()) reason_ = describe(ec);
        read_end_.cancel();
    }

    // What one read brought, read at `now`; `whole` unless more of the same read follows. False when the
    // connection is over.
    bool got(std::span<char> data, Clock::time_point now, bool whole = true) {
        last_read_ = now;
        pinged_ = false;
        const bool more = take(data, now);
        // Viewers get the read's packets once it is taken whole, so that they get only its newest when it held
        // a backlog.
        if (whole || !more) newest_.end_read([this](Packet p) { give(std::move(p)); });
        return more;
    }

    // What one read brought, unmasked where it lies. False when the connection is over: the sender's close came.
    bool take(std::span<char> data, Clock::time_point now) {
        while (!data.empty() && !broken_ && !hung_up_) {
            std::size_t used = 0;
            ClientFrameReader::Control control;
            const auto result = frames_.feed(data, used, control);
            data = data.subspan(used);
            switch (result) {
                case ClientFrameReader::Result::need_more:
                    break;
                case ClientFrameReader::Result::error:
                    close(1002, "protocol error");
                    broken_ = true;  // nothing more can be read of it; the sender has the close to hang up
                    break;
                case ClientFrameReader::Result::too_big:
                    ++relay_.closings[RelayContext::c_too_big];
                    close(1009, "message too big");
                    break;
                case ClientFrameReader::Result::message:
                    message(frames_.message_opcode(), frames_.message(), now);
                    break;
                case ClientFrameReader::Result::control:
                    if (control.opcode == Opcode::close) {
                        if (reason_.empty()) reason_ = "closed by the sender";
                        if (!closing_) {  // answered with its own code, then the relay hangs up
                            closing_ = true;
                            answered_close_ = true;
                            send(frame_header(Opcode::close, std::min<std::size_t>(control.payload.size(), 2)) +
                                 control.payload.substr(0, 2));
                            return true;  // the reader goes on until the writer hangs up
                        }
                        return false;  // the answer to the relay's own close
                    }
                    if (control.opcode == Opcode::ping && !closing_)
                        send(frame_header(Opcode::pong, control.payload.size()) + control.payload);
                    break;
            }
        }
        return true;
    }

    void message(Opcode opcode, std::string_view text, Clock::time_point now) {
        if (closing_) return;  // closing: drain until the sender answers
        if (opcode != Opcode::text) {
            ++relay_.closings[RelayContext::c_binary];
            close(1003, "text messages only");
            return;
        }
        if (!valid_utf8(text)) {
            ++relay_.closings[RelayContext::c_utf8];
            close(1007, "invalid UTF-8");
            return;
        }
        if (!bucket_.take(now)) {
            ++relay_.closings[RelayContext::c_flood];
            close(1008, "too many messages");
            return;
        }
        if (looks_like_relay_message(text)) {  // viewers would take it for the relay's word
            ++relay_.closings[RelayContext::c_forged];
            close(1008, "relay messages are the relay's");
            return;
        }
        worker_.traffic.messages_in.add();
        Packet packet{Message::text(text), {}};
        if (auto* recorder = relay_.recorder.get()) {
            try {
                packet.laps = recorder->packet(room_, sessions::Recorder::wall_now(), text);
            } catch (const std::exception& e) {
                relay_.log(std::string("recording packet failed: ") + e.what());
            }
        }
        if (auto out = newest_.add(std::move(packet))) {  // viewers go without it; its laps are still told
            worker_.traffic.passed_over.add();
            out->message.reset();
            give(std::move(*out));
        }
    }

    // A packet for viewers, and then the laps it ended; a packet passed over has laps only.
    void give(Packet p) {
        if (p.message) claim_->publish(std::move(p.message));
        if (!p.laps.empty()) relay_.tell_laps(p.laps);
    }

    // What a packet touches here and in its room, fetched into the cache while the read waits in the kernel.
    void fetch_ahead() const {
        // Its own lines after the first (the poller fetched that), up to and with `claim_`.
        const auto* self = reinterpret_cast<const char*>(this);
        const auto* end = reinterpret_cast<const char*>(&claim_ + 1);
        for (const char* at = self + 64; at < end; at += 64) __builtin_prefetch(at);
        for (const void* p : hot_)
            if (p) __builtin_prefetch(p);
    }

    // What every packet touches comes first, together: with thousands of senders each one's state is out of the
    // cache by its next packet, and every further cache line it spans is another wait on memory.
    Connection& c_;
    Worker& worker_;  // c_'s, kept here so that a packet need not reach into the connection
    RelayContext& relay_;
    const RelayConfig& config_;
    Claim::Hot hot_{};  // the claim's, once it is held
    Clock::time_point last_read_;
    Clock::time_point emptied_at_;  // when a read last left the socket empty
    bool pinged_ = false;           // asked for a sign of life since the last read
    bool closing_ = false, answered_close_ = false, broken_ = false, writing_ = false, hung_up_ = false;
    bool polled_ = false, read_ended_ = false;
    bool wants_room_ = false;  // polled: control frames wait for room in the socket
    int fd_ = -1;              // polled: the socket, out of Asio
    ClientFrameReader frames_;
    TokenBucket bucket_;
    NewestOfRead<Packet> newest_;  // the packets of the read being taken
    std::unique_ptr<Claim> claim_;
    // The rest is not touched by every packet (a polled sender reads through `fd_`, not the stream).
    S stream_;
    const std::string room_;
    const std::string where_;
    std::string out_;  // control frames not yet written
    net::steady_timer writer_done_;
    net::steady_timer read_end_;   // a polled reader waits on it until reading ends
    std::unique_ptr<char[]> buf_;  // read the usual way only
    std::string reason_;
    Clock::time_point closing_since_;
    static constexpr bool kPlain = std::is_same_v<S, tcp::socket>;
};

}  // namespace

template <class Stream>
net::awaitable<void> serve_sender(Connection& c, Stream stream, const Request& req) {
    RelayContext& relay = c.relay;
    c.close = [&stream](std::uint16_t) { close_socket(stream); };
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
    if (!co_await accept_upgrade(stream, req)) co_return;
    beast::get_lowest_layer(stream).expires_never();

    if constexpr (std::is_same_v<Stream, PlainStream>) {
        SenderSession<tcp::socket> sender(c, stream.release_socket(), *room, where);
        co_await sender.run();
    } else {
        SenderSession<Stream> sender(c, std::move(stream), *room, where);
        co_await sender.run();
    }
}

template net::awaitable<void> serve_sender<PlainStream>(Connection&, PlainStream, const Request&);
template net::awaitable<void> serve_sender<TlsStream>(Connection&, TlsStream, const Request&);

}  // namespace corvane::relay
