// The relay in this process on 127.0.0.1: senders, viewers, limits, misbehaviour, routes and shutdown; and the
// real worker streaming through it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string_view>
#include <thread>

#include "net/aliases.h"
#include "relay/server.h"
#include "relay/viewer_access.h"
#include "relay/ws_frame.h"
#include "sender/sender_worker.h"
#include "telemetry/simulated_source.h"
#include "test_certs.h"
#include "test_env.h"
#include "text/text.h"

using namespace corvane;
using namespace corvane::relay;
using namespace std::chrono_literals;

namespace {

RelayConfig test_config() {
    RelayConfig c;
    c.port = 0;
    c.threads = 2;
    c.handshake_timeout = 2s;
    // One address (127.0.0.1) plays every client here: its limits are out of the way unless a test sets them.
    c.clients.max_connections = 100'000;
    c.clients.connect_rate = 1e6;
    c.clients.connect_burst = 1e6;
    c.clients.max_half_open = 100'000;
    c.clients.failures_per_minute = 1e6;
    // The tests here count every packet. On a busy machine one worker can be held up for longer than the lag
    // while the other reads on: live-first skipping is not what they test (the fan-out's own test does).
    c.rooms.max_lag = std::chrono::minutes(10);
    return c;
}

// A relay in this process on 127.0.0.1, whose log lines the test can read.
class Relay {
public:
    explicit Relay(RelayConfig config = test_config(), RelayServer::RoomsWrapper wrap = {}) {
        server = std::make_unique<RelayServer>(
            config,
            [this](const std::string& line) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                changed_.notify_all();
            },
            std::move(wrap));
        server->start();
    }
    ~Relay() { server.reset(); }  // it logs to the lines below until it is gone
    unsigned short port() const { return server->port(); }
    std::string log() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    // The value of the metric line `name` (without labels or with them, as written); -1 when there is none.
    long long metric(const std::string& name) const {
        const std::string all = "\n" + server->metrics();
        const auto at = all.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stoll(all.substr(at + name.size() + 2));
    }
    // Waits until the metrics contain `needle`.
    bool wait_metric(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (server->metrics().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<RelayServer> server;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Runs one asynchronous operation on `io` for at most `timeout`; the error it ended with, or timed_out. An
// operation still running then is cancelled and waited for, so its handler never outlives this call.
template <class Start, class Cancel>
error_code run_for(net::io_context& io, Start start, Cancel cancel, std::chrono::milliseconds timeout = 10s) {
    error_code result = net::error::timed_out;
    bool done = false;
    io.restart();
    start([&](error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    io.run_for(timeout);
    if (!done) {
        cancel();
        io.restart();
        while (!done && io.run_one()) {}
        result = net::error::timed_out;
    }
    return result;
}

// A test's WebSocket client, plain or TLS, driven synchronously with a time-out on every step.
template <class Next>
class Client {
public:
    explicit Client(net::io_context& io, ssl::context* tls = nullptr) : io_(io) {
        if constexpr (std::is_same_v<Next, tcp::socket>)
            ws_.emplace(io);
        else
            ws_.emplace(io, *tls);
    }

    // Opens `target`; the status of the answer (101 when upgraded), or 0 when none came.
    int open(unsigned short port, const std::string& target) {
        auto& socket = beast::get_lowest_layer(*ws_);
        if (run_for(
                io_,
                [&](auto h) {
                    socket.async_connect({net::ip::make_address("127.0.0.1"), port}, h);
                },
                cancel_))
            return 0;
        if constexpr (!std::is_same_v<Next, tcp::socket>) {
            if (!SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost")) return 0;
            if (run_for(
                    io_, [&](auto h) { ws_->next_layer().async_handshake(ssl::stream_base::client, h); }, cancel_))
                return 0;
        }
        websocket::response_type res;
        const auto ec = run_for(
            io_, [&](auto h) { ws_->async_handshake(res, "127.0.0.1", target, h); }, cancel_);
        if (ec && res.result_int() == 0) return 0;
        return res.result_int();
    }

    bool send(const std::string& text, bool binary = false) {
        ws_->binary(binary);
        return !run_for(
            io_, [&](auto h) { ws_->async_write(net::buffer(text), h); }, cancel_);
    }

    // The next message; empty when the connection ended (close_code() tells how) or nothing came in time.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 10s) {
        beast::flat_buffer buffer;
        const auto ec = run_for(
            io_, [&](auto h) { ws_->async_read(buffer, h); }, cancel_, timeout);
        if (ec) {
            error_ = ec;
            if (ec == websocket::error::closed) close_code_ = ws_->reason().code;
            return std::nullopt;
        }
        return beast::buffers_to_string(buffer.data());
    }

    // Reads until the relay closes; its close code, or -1 when it ended otherwise.
    int read_until_closed(std::chrono::milliseconds timeout = 10s) {
        while (read(timeout)) {}
        return close_code_;
    }

    error_code error() const { return error_; }  // how the last read failed
    void close() {
        run_for(
            io_, [&](auto h) { ws_->async_close(websocket::close_code::normal, h); }, cancel_, 2s);
    }
    websocket::stream<Next>& ws() { return *ws_; }

private:
    net::io_context& io_;
    std::optional<websocket::stream<Next>> ws_;
    std::function<void()> cancel_ = [this] {
        error_code ignored;
        beast::get_lowest_layer(*ws_).cancel(ignored);
    };
    int close_code_ = -1;
    error_code error_;
};
using Plain = Client<tcp::socket>;
using Secure = Client<ssl::stream<tcp::socket>>;

const std::string kNone = R"({"relay":"state","sender":"none"})";
const std::string kConnected = R"({"relay":"state","sender":"connected"})";
const std::string kGone = R"({"relay":"state","sender":"gone"})";

// A plain HTTP GET (or another method); the status and body.
std::pair<int, std::string> http_get(unsigned short port, const std::string& target,
                                     http::verb method = http::verb::get) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    error_code ec;
    http::read(stream, buffer, res, ec);
    return {res.result_int(), res.body()};
}

std::string packet(int i) { return R"({"ver": 1, "t": )" + std::to_string(i) + R"(, "vals": {"Speed": 1.5}})"; }

// Serves TLS with a certificate for localhost from a test CA, whose file it returns for the clients.
std::string serve_tls(RelayConfig& config, const std::string& name) {
    static const auto ca = corvane::testing::make_ca("Corvane Test CA");
    const auto leaf = corvane::testing::make_server_cert(ca, "localhost", "DNS:localhost,IP:127.0.0.1");
    const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cert.pem") << leaf.cert << ca.cert;
    std::ofstream(dir / "key.pem") << leaf.key;
    std::ofstream(dir / "ca.pem") << ca.cert;
    config.cert_file = (dir / "cert.pem").string();
    config.key_file = (dir / "key.pem").string();
    return (dir / "ca.pem").string();
}

}  // namespace

// ---- senders and viewers ----

TEST(Relay, PacketsReachViewersInOrderWithStates) {
    Relay relay;
    net::io_context io;
    Plain early(io);
    ASSERT_EQ(early.open(relay.port(), "/watch?room=246810"), 101);
    EXPECT_EQ(early.read(), kNone);

    Plain sender(io);
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=246810&token=anything"), 101);
    EXPECT_EQ(early.read(), kConnected);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sender.send(packet(i)));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(early.read(), packet(i));

    // A late viewer: the state, then the room's last packet, then live ones.
    Plain late(io);
    ASSERT_EQ(late.open(relay.port(), "/watch?room=246810"), 101);
    EXPECT_EQ(late.read(), kConnected);
    EXPECT_EQ(late.read(), packet(49));
    ASSERT_TRUE(sender.send(packet(50)));
    EXPECT_EQ(late.read(), packet(50));
    EXPECT_EQ(early.read(), packet(50));

    // Another room hears nothing of it.
    Plain other(io);
    ASSERT_EQ(other.open(relay.port(), "/watch?room=other"), 101);
    EXPECT_EQ(other.read(), kNone);

    sender.close();
    EXPECT_EQ(early.read(), kGone);
    EXPECT_EQ(late.read(), kGone);
    EXPECT_FALSE(other.read(300ms));
    EXPECT_TRUE(relay.wait_log("disconnect sender room=\"246810\""));
    EXPECT_NE(relay.log().find("connect viewer room=\"246810\" peer=127.0.0.1:"), std::string::npos);
}

TEST(Relay, TokensAreCheckedBeforeTheUpgradeAndNeverLogged) {
    for (const auto& tokens : {std::vector<std::string>{"s3cret-one"}, {"s3cret-one", "s3cret-two"}}) {
        SCOPED_TRACE(tokens.size());
        RelayConfig config = test_config();
        config.tokens = tokens;
        Relay relay(config);
        net::io_context io;
        struct Case {
            std::string target;
            int status;
        };
        const int second = tokens.size() > 1 ? 101 : 401;
        const Case cases[] = {{"/ws?room=1&token=s3cret-one", 101},
                              {"/ws?room=1&token=s3cret-two", second},
                              {"/ws?room=1&token=wrong", 401},
                              {"/ws?room=1&token=", 401},
                              {"/ws?room=1&token=s3cret-on", 401},
                              {"/ws?room=1&token=s3cret-onee", 401},
                              {"/ws?room=1", 401},
                              {"/ws?room=&token=s3cret-one", 400},
                              {"/ws?room=%20&token=s3cret-one", 400},
                              {"/nowhere?room=1", 404}};
        int refused = 0;
        for (const Case& c : cases) {
            Plain client(io);
            EXPECT_EQ(client.open(relay.port(), c.target), c.status) << c.target;
            refused += c.status == 401;
        }
        EXPECT_TRUE(relay.wait_log("reason=wrong or missing token"));
        EXPECT_EQ(relay.log().find("s3cret"), std::string::npos) << relay.log();
        EXPECT_TRUE(relay.wait_metric("corvane_relay_refusals_total{reason=\"token\"} " + std::to_string(refused)));
        // Viewers need no token.
        Plain viewer(io);
        EXPECT_EQ(viewer.open(relay.port(), "/watch?room=1"), 101);
    }
}

TEST(Relay, NewSenderReplacesTheOldOne) {
    Relay relay;
    net::io_context io;
    Plain viewer(io), first(io), second(io);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=r"), 101);
    EXPECT_EQ(viewer.read(), kNone);
    ASSERT_EQ(first.open(relay.port(), "/ws?room=r"), 101);
    EXPECT_EQ(viewer.read(), kConnected);
    ASSERT_TRUE(first.send("from first"));
    EXPECT_EQ(viewer.read(), "from first");

    ASSERT_EQ(second.open(relay.port(), "/ws?room=r"), 101);
    EXPECT_EQ(first.read_until_closed(), 1000);  // the old connection is told and let go
    ASSERT_TRUE(second.send("from second"));
    EXPECT_EQ(viewer.read(), "from second");  // no "gone" in between: the room never lost its sender
    EXPECT_TRUE(relay.wait_metric("corvane_relay_senders 1"));
    EXPECT_TRUE(relay.wait_metric("corvane_relay_closes_total{reason=\"replaced\"} 1"));
}

TEST(Relay, SenderMisbehaviourEndsInItsCloseCodeAndOthersCarryOn) {
    RelayConfig config = test_config();
    config.sender_rate = 50;
    config.sender_burst = 20;
    Relay relay(config);
    net::io_context io;
    Plain viewer(io), good(io);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=good"), 101);
    ASSERT_EQ(viewer.read(), kNone);  // in the room before the sender comes
    ASSERT_EQ(good.open(relay.port(), "/ws?room=good"), 101);
    ASSERT_EQ(viewer.read(), kConnected);

    struct Case {
        const char* name;
        std::function<void(Plain&)> act;
        int code;
    };
    const Case cases[] = {
        {"binary", [](Plain& c) { c.send("\x01\x02", true); }, 1003},
        {"oversized", [](Plain& c) { c.send(std::string(4097, 'x')); }, 1009},
        {"invalid UTF-8", [](Plain& c) { c.send("caf\xc3("); }, 1007},
        {"flood",
         [](Plain& c) {
             for (int i = 0; i < 100 && c.send("{}"); ++i)
                 ;
         },
         1008},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plain bad(io);
        ASSERT_EQ(bad.open(relay.port(), "/ws?room=bad"), 101);
        c.act(bad);
        EXPECT_EQ(bad.read_until_closed(), c.code);
        // The well-behaved sender's viewer still gets everything.
        ASSERT_TRUE(good.send(packet(n)));
        EXPECT_EQ(viewer.read(), packet(n));
        ++n;
    }
    // Exactly at the limit is fine.
    Plain edge(io), edge_viewer(io);
    ASSERT_EQ(edge_viewer.open(relay.port(), "/watch?room=edge"), 101);
    EXPECT_EQ(edge_viewer.read(), kNone);
    ASSERT_EQ(edge.open(relay.port(), "/ws?room=edge"), 101);
    ASSERT_TRUE(edge.send(std::string(4096, 'y')));
    EXPECT_EQ(edge_viewer.read(), kConnected);
    EXPECT_EQ(edge_viewer.read(), std::string(4096, 'y'));
}

TEST(Relay, AQuietSenderIsPingedAndHungUpOnAfterTheIdleTime) {
    RelayConfig config = test_config();
    // The worker looks once a second: 3 s leaves the ping half (1.5 s to 3 s) room for a look however the
    // seconds fall; with 2 s, two looks 1.01 s apart could pass the ping by.
    config.sender_idle_timeout = 3s;
    Relay relay(config);
    net::io_context io;
    Plain quiet(io);  // never reads, so never answers
    ASSERT_EQ(quiet.open(relay.port(), "/ws?room=quiet"), 101);
    EXPECT_TRUE(relay.wait_log("disconnect sender room=\"quiet\""));
    EXPECT_NE(relay.log().find("reason=timed out"), std::string::npos) << relay.log();
    // What it was sent before: a ping, which an answer would have made count as life.
    bool pinged = false;
    quiet.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) pinged = true;
    });
    quiet.read();
    EXPECT_TRUE(pinged);
}

// A sender that pings without reading the answers: once the kernel's buffers are full they would pile up in the
// relay without end; it is hung up instead.
TEST(Relay, ASenderThatPingsButNeverReadsIsHungUp) {
    Relay relay;
    net::io_context io;
    Plain pinger(io);
    ASSERT_EQ(pinger.open(relay.port(), "/ws?room=pings"), 101);
    std::string pings;
    for (int i = 0; i < 500; ++i) {
        pings += "\x89\xfd";
        pings += std::string(4, '\0');  // a mask of zeros leaves the payload as it is
        pings += std::string(125, 'p');
    }
    auto& socket = beast::get_lowest_layer(pinger.ws());
    error_code ec;
    for (std::size_t sent = 0; !ec && sent < (256u << 20); sent += pings.size())
        net::write(socket, net::buffer(pings), ec);
    EXPECT_TRUE(ec) << "the relay took 256 MiB of pings without hanging up";
    EXPECT_TRUE(relay.wait_log("disconnect sender room=\"pings\""));
    EXPECT_NE(relay.log().find("reason=not reading the relay's answers"), std::string::npos) << relay.log();
}

TEST(Relay, SenderWithinTheRateOutlastsItsBurst) {
    RelayConfig config = test_config();
    config.sender_rate = 100;
    config.sender_burst = 5;
    Relay relay(config);
    net::io_context io;
    Plain viewer(io), sender(io);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=paced"), 101);
    ASSERT_EQ(viewer.read(), kNone);
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=paced"), 101);
    ASSERT_EQ(viewer.read(), kConnected);
    // Eight bursts' worth at no more than half the rate: the bucket refills faster than the sender empties it.
    // The pause paces the sender (a busy machine only makes it slower); it waits for nothing.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(sender.send(packet(i)));
        ASSERT_EQ(viewer.read(), packet(i));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(relay.metric("corvane_relay_closes_total{reason=\"flood\"}"), 0);
    EXPECT_EQ(relay.metric("corvane_relay_senders"), 1);
}

TEST(Relay, ViewerLimitsRefuseWith1013) {
    RelayConfig config = test_config();
    config.rooms.max_room_viewers = 2;
    config.rooms.max_viewers = 3;
    Relay relay(config);
    net::io_context io;
    std::vector<std::unique_ptr<Plain>> viewers;
    auto join = [&](const std::string& room) {
        viewers.push_back(std::make_unique<Plain>(io));
        EXPECT_EQ(viewers.back()->open(relay.port(), "/watch?room=" + room), 101);
        return viewers.back().get();
    };
    EXPECT_EQ(join("a")->read(), kNone);
    EXPECT_EQ(join("a")->read(), kNone);
    EXPECT_EQ(join("a")->read_until_closed(), 1013);  // the room is full
    EXPECT_EQ(join("b")->read(), kNone);
    EXPECT_EQ(join("c")->read_until_closed(), 1013);  // the relay is full
    viewers[0]->close();
    EXPECT_TRUE(relay.wait_metric("corvane_relay_viewers 2"));
    EXPECT_EQ(join("c")->read(), kNone);  // room again once one left
    EXPECT_TRUE(relay.wait_log("reason=too many viewers"));
}

TEST(Relay, SlowViewerLosesTheOldestAndIsClosedWhileOthersGetEverything) {
    RelayConfig config = test_config();
    config.viewer_queue = 4;
    config.behind_limit = 1s;
    config.sender_rate = 100'000;
    config.sender_burst = 100'000;
    Relay relay(config);
    net::io_context io;

    // A viewer that stops reading: a small receive buffer fills at once.
    Plain stuck(io);
    beast::get_lowest_layer(stuck.ws()).open(tcp::v4());
    beast::get_lowest_layer(stuck.ws()).set_option(net::socket_base::receive_buffer_size(4096));
    ASSERT_EQ(stuck.open(relay.port(), "/watch?room=fast"), 101);

    Plain fast(io), sender(io);
    ASSERT_EQ(fast.open(relay.port(), "/watch?room=fast"), 101);
    ASSERT_TRUE(relay.wait_metric("corvane_relay_viewers 2"));  // both in the room before the sender comes
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=fast"), 101);
    ASSERT_EQ(fast.read(), kNone);
    ASSERT_EQ(fast.read(), kConnected);

    // 4 KiB packets at a pace the reading viewer keeps up with, until the relay gives up on the stuck one.
    const std::string pad(3900, 'p');
    int sent = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!relay.wait_log("reason=too far behind (1008)", 0ms)) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the stuck viewer was never closed";
        const std::string p = packet(sent++) + pad;
        ASSERT_TRUE(sender.send(p));
        ASSERT_EQ(fast.read(), p);
    }
    EXPECT_TRUE(relay.wait_metric("corvane_relay_closes_total{reason=\"behind\"} 1"));
    EXPECT_FALSE(relay.wait_metric("corvane_relay_dropped_messages_total 0", 10ms));
    EXPECT_TRUE(relay.wait_metric("corvane_relay_viewers 1"));  // the stuck one is gone, the fast one stays
    // What the stuck viewer reads at last: whole packets in order with gaps (never a torn frame), then the end.
    EXPECT_EQ(stuck.read(), kNone);
    EXPECT_EQ(stuck.read(), kConnected);
    const std::regex whole(R"(^\{"ver": 1, "t": ([0-9]+), "vals": \{"Speed": 1.5\}\}p{3900}$)");
    int last = -1, got = 0;
    while (auto m = stuck.read()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*m, match, whole)) << m->substr(0, 60);
        const int n = std::stoi(match[1]);
        EXPECT_GT(n, last);
        last = n;
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, sent);
    const auto end_ec = stuck.error();
    EXPECT_TRUE(end_ec == websocket::error::closed || end_ec == net::error::eof ||
                end_ec == net::error::connection_reset)
        << end_ec.message();
}

TEST(Relay, StuckViewerKeepsTheNewestPackets) {
    RelayConfig config = test_config();
    config.viewer_queue = 8;
    config.behind_limit = 600s;  // behind, but never closed for it here
    config.sender_rate = 100'000;
    config.sender_burst = 100'000;
    Relay relay(config);
    net::io_context io;
    Plain stuck(io), sender(io);
    beast::get_lowest_layer(stuck.ws()).open(tcp::v4());
    beast::get_lowest_layer(stuck.ws()).set_option(net::socket_base::receive_buffer_size(4096));
    ASSERT_EQ(stuck.open(relay.port(), "/watch?room=stuck"), 101);
    ASSERT_TRUE(relay.wait_metric("corvane_relay_viewers 1"));
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=stuck"), 101);

    // Until the queue has turned over a few times: more than the socket buffers and the queue hold.
    const std::string pad(3900, 'p');
    int sent = 0;
    while (relay.metric("corvane_relay_dropped_messages_total") < 32) {
        ASSERT_LT(sent, 100'000) << "the relay never dropped a packet for a viewer that does not read";
        ASSERT_TRUE(sender.send(packet(sent++) + pad));
    }
    ASSERT_TRUE(corvane::testing::eventually(
        [&] { return relay.metric("corvane_relay_messages_in_total") == sent; }));  // all of it queued or dropped
    // What the viewer's socket took before the queue began to drop: the two states and a few packets (16 KiB may
    // sit unsent, a little more is in the viewer's small buffer), where the kernel left to itself takes hundreds.
    EXPECT_LE(relay.metric("corvane_relay_messages_out_total"), 2 + 24);

    // The viewer reads at last: whole packets in order with gaps, the newest ones last.
    EXPECT_EQ(stuck.read(), kNone);
    EXPECT_EQ(stuck.read(), kConnected);
    const std::regex whole(R"(^\{"ver": 1, "t": ([0-9]+), "vals": \{"Speed": 1.5\}\}p{3900}$)");
    std::vector<int> got;
    while (got.empty() || got.back() != sent - 1) {
        const auto m = stuck.read();
        ASSERT_TRUE(m) << "the last packet sent, " << sent - 1 << ", never came; the last one read was "
                       << (got.empty() ? -1 : got.back());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*m, match, whole)) << m->substr(0, 60);
        got.push_back(std::stoi(match[1]));
        if (got.size() > 1) {
            ASSERT_GT(got.back(), got[got.size() - 2]);
        }
    }
    EXPECT_LT(got.size(), static_cast<std::size_t>(sent));
    // What the queue held at the end is the newest: the last packets without a gap.
    ASSERT_GE(got.size(), config.viewer_queue);
    for (std::size_t k = 1; k < config.viewer_queue; ++k)
        EXPECT_EQ(got[got.size() - 1 - k], sent - 1 - static_cast<int>(k));
    EXPECT_EQ(relay.metric("corvane_relay_closes_total{reason=\"behind\"}"), 0);
}

// A TCP hop between a client and the relay, on a thread of its own, that can hold the client's bytes back and
// then pass them on in one write: they land in the relay's socket together, as a backlog does.
class Hop {
public:
    explicit Hop(unsigned short relay_port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        relay_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("hop: cannot listen");
        port_ = ntohs(at.sin_port);
        at.sin_port = htons(relay_port);
        if (::connect(relay_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
            ::pipe2(done_, O_CLOEXEC) != 0)
            throw std::runtime_error("hop: cannot reach the relay");
        thread_ = std::thread([this] { run(); });
    }
    ~Hop() {
        tell('q');
        thread_.join();
        for (int fd : {listener_, client_, relay_, wake_[0], wake_[1], done_[0], done_[1]})
            if (fd >= 0) ::close(fd);
    }
    unsigned short port() const { return port_; }
    void hold() { tell('h'); }
    // Everything the client wrote meanwhile, in one write.
    void release() { tell('r'); }

private:
    void tell(char c) {
        char ack;
        if (::write(wake_[1], &c, 1) != 1 || ::read(done_[0], &ack, 1) != 1) throw std::runtime_error("hop: gone");
    }
    static void write_all(int fd, std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        bytes.clear();
    }
    void run() {
        std::array<char, 64 * 1024> buf;
        std::string pending;
        bool held = false, relay_open = true;
        for (;;) {
            pollfd fds[] = {{wake_[0], POLLIN, 0},
                            {client_ >= 0 ? client_ : listener_, POLLIN, 0},
                            {relay_open ? relay_ : -1, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) continue;
            if (fds[0].revents) {
                char c = 0;
                if (::read(wake_[0], &c, 1) != 1 || c == 'q') return void(::write(done_[1], &c, 1));
                held = c == 'h';
                int waiting = 0;
                while (c == 'r' && ::ioctl(client_, FIONREAD, &waiting) == 0 && waiting > 0) {
                    const auto n = ::read(client_, buf.data(), buf.size());
                    if (n <= 0) break;
                    pending.append(buf.data(), static_cast<std::size_t>(n));
                }
                if (!held) write_all(relay_, pending);
                if (::write(done_[1], &c, 1) != 1) return;
            } else if (fds[1].revents && client_ < 0) {
                client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            } else if (fds[1].revents) {
                const auto n = ::read(client_, buf.data(), buf.size());
                if (n <= 0) {
                    ::shutdown(relay_, SHUT_WR);
                    ::close(std::exchange(client_, -1));
                    continue;
                }
                pending.append(buf.data(), static_cast<std::size_t>(n));
                if (!held) write_all(relay_, pending);
            } else if (fds[2].revents) {
                const auto n = ::read(relay_, buf.data(), buf.size());
                if (n <= 0) {
                    relay_open = false;
                    if (client_ >= 0) ::shutdown(client_, SHUT_WR);
                } else if (client_ >= 0) {
                    std::string bytes(buf.data(), static_cast<std::size_t>(n));
                    write_all(client_, bytes);
                }
            }
        }
    }

    int listener_ = -1, client_ = -1, relay_ = -1;
    int wake_[2] = {-1, -1}, done_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
};

namespace {

// Records what the relay was given to publish, to compare with what the viewer got; `before` sees each packet
// first, on the sender's worker.
class RecordingRooms final : public Rooms {
public:
    explicit RecordingRooms(std::unique_ptr<Rooms> inner, std::function<void(std::string_view)> before = {})
        : inner_(std::move(inner)), before_(std::move(before)) {}
    std::unique_ptr<Claim> claim(const std::string& room, std::function<void()> on_replaced) override {
        class Recording final : public Claim {
        public:
            Recording(std::unique_ptr<Claim> c, RecordingRooms& r) : c_(std::move(c)), r_(r) {}
            void publish(MessagePtr packet) override {
                if (r_.before_) r_.before_(packet->payload());
                {
                    std::lock_guard lock(r_.mutex);
                    r_.published.emplace_back(packet->payload());
                }
                c_->publish(std::move(packet));
            }

        private:
            std::unique_ptr<Claim> c_;
            RecordingRooms& r_;
        };
        auto c = inner_->claim(room, std::move(on_replaced));
        return c ? std::make_unique<Recording>(std::move(c), *this) : nullptr;
    }
    std::unique_ptr<Subscription> subscribe(const std::string& room, Viewer& v, unsigned worker) override {
        return inner_->subscribe(room, v, worker);
    }
    void announce(const std::string& room, SenderState state) override { inner_->announce(room, state); }
    void tell(const std::string& room, MessagePtr message) override { inner_->tell(room, std::move(message)); }
    std::vector<RoomInfo> list() const override { return inner_->list(); }

    std::mutex mutex;
    std::vector<std::string> published;

private:
    std::unique_ptr<Rooms> inner_;
    const std::function<void(std::string_view)> before_;
};

}  // namespace

// Packets that waited in a sender's socket while the relay was busy elsewhere reach viewers as the newest of
// them; the rest are counted, not queued into lateness. A burst the relay came to in time (the sender or the
// network made it) reaches them whole. Over TLS each packet is a record of its own, which the relay is handed one
// at a time.
TEST(Relay, ABacklogReachesViewersAsItsNewestOnlyWhenTheRelayCameLate) {
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        RelayConfig config = test_config();
        config.rooms.max_lag = RoomLimits{}.max_lag;  // the relay's own rule, not the tests' every packet
        const std::string ca_file = secure ? serve_tls(config, "relay-backlog") : "";
        // Packet 6 holds the sender's worker up, as other work would, until more packets wait in its socket and
        // twice the lag limit has passed.
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, sent = false;
        Relay relay(config, [&](std::unique_ptr<Rooms> local) {
            return std::make_unique<RecordingRooms>(std::move(local), [&](std::string_view payload) {
                if (payload != packet(6)) return;
                const auto until = std::chrono::steady_clock::now() + 2 * config.rooms.max_lag;
                std::unique_lock lock(mutex);
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return sent; });
                lock.unlock();
                std::this_thread::sleep_until(until);
            });
        });
        net::io_context io;
        ssl::context client_tls(ssl::context::tls_client);
        if (secure) client_tls.load_verify_file(ca_file);
        Plain viewer(io), plain(io);
        Secure tls(io, &client_tls);
        ASSERT_EQ(viewer.open(relay.port(), "/watch?room=backlog"), 101);
        ASSERT_EQ(viewer.read(), kNone);
        Hop hop(relay.port());
        ASSERT_EQ(secure ? tls.open(hop.port(), "/ws?room=backlog") : plain.open(hop.port(), "/ws?room=backlog"), 101);
        ASSERT_EQ(viewer.read(), kConnected);
        auto send = [&](int i) { return secure ? tls.send(packet(i)) : plain.send(packet(i)); };
        ASSERT_TRUE(send(0));
        ASSERT_EQ(viewer.read(), packet(0));

        // A burst after a quiet spell longer than the lag limit, with the relay waiting for work meanwhile.
        std::this_thread::sleep_for(2 * config.rooms.max_lag);
        hop.hold();
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(send(i));
        hop.release();
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(viewer.read(), packet(i));

        ASSERT_TRUE(send(6));
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return holding; });
        }
        hop.hold();
        for (int i = 7; i <= 11; ++i) ASSERT_TRUE(send(i));
        hop.release();
        {
            std::lock_guard lock(mutex);
            sent = true;
        }
        changed.notify_all();
        EXPECT_EQ(viewer.read(), packet(6));
        EXPECT_EQ(viewer.read(), packet(10));
        EXPECT_EQ(viewer.read(), packet(11));
        ASSERT_TRUE(send(12));
        EXPECT_EQ(viewer.read(), packet(12));
        EXPECT_EQ(relay.metric("corvane_relay_messages_in_total"), 13);
        EXPECT_EQ(relay.metric("corvane_relay_passed_over_packets_total"), 3);
        if (secure) std::filesystem::remove_all(std::filesystem::path(ca_file).parent_path());
    }
}

TEST(Relay, ViewersThatNeverReadAreClosedAtTheRealRateWhileAReaderMissesNothing) {
    // Over loopback minutes of stream fit in the sockets of a viewer that never reads: in the relay's, unless what
    // may sit unsent there is capped, and in the viewer's own, whose receive buffer the kernel grows unless the
    // viewer set it. Half of these set a small one; the others leave the kernel's.
    constexpr int kStuck = 50;
    RelayConfig config = test_config();
    config.behind_limit = 1s;
    Relay relay(config);
    net::io_context io;
    std::vector<std::unique_ptr<Plain>> stuck;
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(std::make_unique<Plain>(io));
        auto& socket = beast::get_lowest_layer(stuck.back()->ws());
        socket.open(tcp::v4());
        if (i % 2) socket.set_option(net::socket_base::receive_buffer_size(4096));
        ASSERT_EQ(stuck.back()->open(relay.port(), "/watch?room=live"), 101);  // and never read again
    }
    Plain reader(io), sender(io);
    ASSERT_EQ(reader.open(relay.port(), "/watch?room=live"), 101);
    ASSERT_TRUE(relay.wait_metric("corvane_relay_viewers " + std::to_string(kStuck + 1)));
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=live"), 101);
    ASSERT_EQ(reader.read(), kNone);
    ASSERT_EQ(reader.read(), kConnected);

    // The real rate, 60 packets a second of about 300 bytes, until every stuck viewer is closed and gone.
    const auto gone = [&] {
        return relay.metric("corvane_relay_closes_total{reason=\"behind\"}") == kStuck &&
               relay.metric("corvane_relay_viewers") == 1 && relay.metric("corvane_relay_connections") == 2;
    };
    const std::string pad(240, 'p');
    int sent = 0;
    auto next = std::chrono::steady_clock::now();
    const auto deadline = next + 120s;
    while (!gone()) {
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
            << "after " << sent << " packets: " << relay.metric("corvane_relay_closes_total{reason=\"behind\"}")
            << " closed for being behind, " << relay.metric("corvane_relay_viewers") << " viewers";
        const std::string p = packet(sent++) + pad;
        ASSERT_TRUE(sender.send(p));
        ASSERT_EQ(reader.read(), p);  // every packet, in order
        next += std::chrono::microseconds(1'000'000 / 60);
        std::this_thread::sleep_until(next);
    }
}

TEST(Relay, AdversarialConnectionsEndCleanly) {
    Relay relay;
    net::io_context io;
    // An upgrade that never completes is cut at the handshake time-out.
    {
        tcp::socket s(io);
        s.connect({net::ip::make_address("127.0.0.1"), relay.port()});
        net::write(s, net::buffer(std::string("GET /watch?room=1 HTTP/1.1\r\nHost: x\r\n")));
        char c;
        error_code ec;
        const auto t0 = std::chrono::steady_clock::now();
        s.read_some(net::buffer(&c, 1), ec);
        EXPECT_TRUE(ec);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    }
    // Headers past the limit.
    {
        tcp::socket s(io);
        s.connect({net::ip::make_address("127.0.0.1"), relay.port()});
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'b') + "\r\n\r\n";
        error_code ec;
        net::write(s, net::buffer(req), ec);
        std::string answer(12, '\0');
        net::read(s, net::buffer(answer), ec);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
    }
    // A viewer that speaks garbage after upgrading is closed with 1002.
    {
        Plain v(io);
        ASSERT_EQ(v.open(relay.port(), "/watch?room=1"), 101);
        EXPECT_EQ(v.read(), kNone);
        net::write(beast::get_lowest_layer(v.ws()), net::buffer(std::string("\x81\x05hello")));  // unmasked
        EXPECT_EQ(v.read_until_closed(), 1002);
    }
    // A thousand viewers join and leave; the relay ends up with none and still serves.
    {
        Plain sender(io);
        ASSERT_EQ(sender.open(relay.port(), "/ws?room=crowd"), 101);
        ASSERT_TRUE(sender.send("first"));
        // The upgrade's answer comes before the relay takes the room: the crowd comes once "first" is in it.
        ASSERT_TRUE(relay.wait_log("connect sender room=\"crowd\""));
        ASSERT_TRUE(relay.wait_metric("corvane_relay_messages_in_total 1"));
        std::vector<std::unique_ptr<Plain>> crowd;
        for (int i = 0; i < 1000; ++i) {
            crowd.push_back(std::make_unique<Plain>(io));
            ASSERT_EQ(crowd.back()->open(relay.port(), "/watch?room=crowd"), 101) << i;
        }
        EXPECT_TRUE(relay.wait_metric("corvane_relay_viewers 1000"));
        ASSERT_TRUE(sender.send("to all"));
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(crowd[i]->read(), kConnected);
            ASSERT_EQ(crowd[i]->read(), "first");
            ASSERT_EQ(crowd[i]->read(), "to all");
            if (i % 2) crowd[i]->close();  // half say goodbye, half just vanish
        }
        crowd.clear();
        EXPECT_TRUE(relay.wait_metric("corvane_relay_viewers 0"));
    }
    EXPECT_EQ(http_get(relay.port(), "/healthz"), std::make_pair(200, std::string("ok\n")));
}

TEST(Relay, HttpRoutes) {
    Relay relay;
    struct Case {
        std::string target;
        int status;
        std::string body_has;
        http::verb method = http::verb::get;
    };
    for (const Case& c : {Case{"/", 200, "<"}, Case{"/room/246810", 200, "<"}, Case{"/room/caf%C3%A9", 200, "<"},
                          Case{"/room/%FF", 404, ""}, Case{"/room/", 404, ""}, Case{"/static/nope.js", 404, ""},
                          Case{"/static/../../etc/passwd", 404, ""}, Case{"/healthz", 200, "ok\n"},
                          Case{"/metrics", 200, "# TYPE corvane_relay_messages_in_total counter"},
                          Case{"/", 405, "", http::verb::post}}) {
        const auto [status, body] = http_get(relay.port(), c.target, c.method);
        EXPECT_EQ(status, c.status) << c.target;
        EXPECT_NE(body.find(c.body_has), std::string::npos) << c.target;
    }
}

TEST(Relay, ShutdownClosesEveryoneWith1001) {
    Relay relay;
    net::io_context io;
    Plain viewer(io), sender(io);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=z"), 101);
    EXPECT_EQ(viewer.read(), kNone);
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=z"), 101);
    EXPECT_EQ(viewer.read(), kConnected);
    relay.server->shutdown();
    EXPECT_EQ(viewer.read_until_closed(), 1001);
    EXPECT_EQ(sender.read_until_closed(), 1001);
    relay.server->wait();
}

// ---- through: the real worker, the relay, a viewer ----

class Through : public ::testing::TestWithParam<bool> {};

TEST_P(Through, SenderWorkerToViewerUnchangedAndInOrder) {
    const bool secure = GetParam();
    RelayConfig config = test_config();
    config.tokens = {"tok"};
    const std::string ca_file = secure ? serve_tls(config, "relay-test") : "";
    RecordingRooms* recording = nullptr;
    Relay relay(config, [&](std::unique_ptr<Rooms> local) {
        auto r = std::make_unique<RecordingRooms>(std::move(local));
        recording = r.get();
        return r;
    });

    net::io_context io;
    ssl::context client_tls(ssl::context::tls_client);
    std::optional<Plain> plain;
    std::optional<Secure> tls;
    std::function<std::optional<std::string>()> read;
    if (secure) {
        client_tls.load_verify_file(ca_file);
        client_tls.set_verify_mode(ssl::verify_peer);
        tls.emplace(io, &client_tls);
        ASSERT_EQ(tls->open(relay.port(), "/watch?room=246810"), 101);
        read = [&] { return tls->read(); };
    } else {
        plain.emplace(io);
        ASSERT_EQ(plain->open(relay.port(), "/watch?room=246810"), 101);
        read = [&] { return plain->read(); };
    }
    ASSERT_EQ(read(), kNone);

    SenderOptions options;
    options.endpoint = std::string(secure ? "wss" : "ws") + "://localhost:" + std::to_string(relay.port()) + "/ws";
    options.token = "tok";
    options.source = std::make_shared<SimulatedSource>();
    if (secure) ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto worker =
        SenderWorker::create([] { return std::optional<std::string>("246810"); }, [](const std::string&) {}, options);
    worker->start();
    ASSERT_EQ(read(), kConnected);
    std::vector<std::string> got;
    for (int i = 0; i < 60; ++i) {
        auto m = read();
        ASSERT_TRUE(m);
        got.push_back(*m);
    }
    worker->stop();
    worker->join(10);
    EXPECT_EQ(read(), kGone);
    if (secure) ::unsetenv("SSL_CERT_FILE");

    std::lock_guard lock(recording->mutex);
    ASSERT_GE(recording->published.size(), got.size());
    EXPECT_EQ(std::vector<std::string>(recording->published.begin(), recording->published.begin() + got.size()), got);
    // In order: the packets' own clock only goes forward.
    const std::regex t_field(R"(^\{"ver": 1, "t": ([-+.0-9eE]+),)");
    double last = -1;
    for (const auto& m : got) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(m, match, t_field)) << m;
        const double t = std::stod(match[1]);
        EXPECT_GT(t, last);
        last = t;
    }
}

INSTANTIATE_TEST_SUITE_P(Relay, Through, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// ---- the relay on the open internet: as an attacker would try it ----

namespace {

// Sets headers on a test client's upgrade request.
template <class C>
void with_headers(C& client, std::vector<std::pair<std::string, std::string>> headers) {
    client.ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
}

// Writes `request` on a new connection and reads until the relay closes it (or `timeout`): all it answered.
std::string raw_exchange(unsigned short port, const std::string& request, std::chrono::milliseconds timeout = 10s) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer(request));
    s.non_blocking(true);
    std::string all;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        error_code ec;
        const auto n = s.read_some(net::buffer(buf), ec);
        if (ec == net::error::would_block) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (ec) break;
        all.append(buf, n);
    }
    return all;
}

std::string upgrade_request(const std::string& target, const std::string& extra = "") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
}

// A masked client frame (mask 0: the payload stays readable).
std::string client_frame(unsigned char first, std::string_view payload, bool masked = true) {
    std::string f;
    f.push_back(static_cast<char>(first));
    f.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
    if (masked) f.append(4, '\0');
    f.append(payload);
    return f;
}

std::string close_payload(unsigned code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

}  // namespace

TEST(RelayDoors, ViewerKeysTravelAsSubprotocolAndAreNeverEchoedOrLogged) {
    RelayConfig config = test_config();
    config.viewer_tokens = {"viewer-t0ken-for-all"};
    config.watch_secret = "a-watch-secret-of-32-characters!";
    Relay relay(config);
    const std::string room_key = ViewerAccess::watch_key(config.watch_secret, "246810");
    ASSERT_EQ(room_key.size(), 64u);
    auto offer = [](std::string_view key) { return "corvane, corvane-key." + hex_encode(key); };
    struct Case {
        const char* name;
        std::string room;
        std::optional<std::string> protocols;
        int close;  // 0: watches
    };
    const Case cases[] = {
        {"no key", "246810", std::nullopt, 4401},
        {"only the plain protocol", "246810", "corvane", 4401},
        {"key not hex", "246810", "corvane, corvane-key.zz", 4401},
        {"wrong token", "246810", offer("viewer-t0ken-for-al"), 4403},
        {"watch key of another room", "246811", offer(room_key), 4403},
        {"the secret itself", "246810", offer(config.watch_secret), 4403},
        {"viewer token", "246810", offer("viewer-t0ken-for-all"), 0},
        {"viewer token, any room", "elsewhere", offer("viewer-t0ken-for-all"), 0},
        {"the room's watch key", "246810", offer(room_key), 0},
    };
    net::io_context io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plain viewer(io);
        if (c.protocols) with_headers(viewer, {{"Sec-WebSocket-Protocol", *c.protocols}});
        ASSERT_EQ(viewer.open(relay.port(), "/watch?room=" + c.room), 101);
        if (c.close) {
            EXPECT_EQ(viewer.read_until_closed(), c.close);
        } else {
            EXPECT_EQ(viewer.read(), kNone);
        }
    }
    // The answer names "corvane" only; the key is never sent back.
    const std::string answer = raw_exchange(
        relay.port(), upgrade_request("/watch?room=246810", "Sec-WebSocket-Protocol: " + offer(room_key) + "\r\n"), 1s);
    EXPECT_NE(answer.find("Sec-WebSocket-Protocol: corvane\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(room_key), std::string::npos);
    EXPECT_EQ(answer.find(hex_encode(room_key)), std::string::npos);
    EXPECT_TRUE(relay.wait_log("reason=the viewer key is wrong"));
    EXPECT_TRUE(relay.wait_log("reason=a viewer key is needed"));
    const std::string log = relay.log();
    for (const std::string& secret : {std::string("viewer-t0ken"), room_key, hex_encode(room_key), config.watch_secret,
                                      hex_encode("viewer-t0ken-for-all")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Senders are not viewers: their token rule is unchanged.
    Plain sender(io);
    EXPECT_EQ(sender.open(relay.port(), "/ws?room=246810"), 101);
}

TEST(RelayDoors, AnAddressThatProbesRoomsIsSlowedWhileAnotherStreams) {
    RelayConfig config = test_config();
    config.clients.failures_per_minute = 10;
    config.trusted_proxies = {net::ip::make_address("127.0.0.1")};  // the clients' addresses come from the proxy
    Relay relay(config);
    net::io_context io;
    const auto as = [](Plain& c, const std::string& client) { with_headers(c, {{"X-Forwarded-For", client}}); };

    Plain sender(io), viewer(io);
    as(sender, "198.51.100.9");
    as(viewer, "198.51.100.9");
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=live"), 101);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=live"), 101);
    ASSERT_EQ(viewer.read(), kConnected);

    // The prober guesses rooms; each empty room it finds counts against it, until it is refused before the upgrade.
    int answered = 0, status = 0, n = 0;
    for (; n < 200; ++n) {
        Plain probe(io);
        as(probe, "203.0.113.7, 127.0.0.1");
        status = probe.open(relay.port(), "/watch?room=guess-" + std::to_string(n));
        if (status != 101) break;
        ++answered;
        ASSERT_EQ(probe.read(), kNone);
        ASSERT_TRUE(sender.send(packet(n)));  // the stream goes on meanwhile
        ASSERT_EQ(viewer.read(), packet(n));
    }
    EXPECT_EQ(status, 429);
    EXPECT_GE(answered, 10);
    EXPECT_LE(answered, 11);  // one more if the loop took over 6 s
    // Refused at once for as long as it keeps trying; a second's worth of probes gets through at most one.
    int later = 0, tries = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 1s) {
        Plain probe(io);
        as(probe, "203.0.113.7");
        ++tries;
        if (probe.open(relay.port(), "/watch?room=guess-x" + std::to_string(tries)) == 101) ++later;
    }
    std::printf("[ figures  ] after the limit: %d of %d probes in 1 s answered\n", later, tries);
    EXPECT_LE(later, 1);
    // The other client is undisturbed: it still streams and may open more.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(sender.send(packet(1000 + i)));
        ASSERT_EQ(viewer.read(), packet(1000 + i));
    }
    Plain another(io);
    as(another, "198.51.100.9");
    ASSERT_EQ(another.open(relay.port(), "/watch?room=live"), 101);
    EXPECT_EQ(another.read(), kConnected);
    EXPECT_TRUE(relay.wait_metric("corvane_relay_client_refusals_total{limit=\"failures\"} "));
    EXPECT_FALSE(relay.wait_metric("corvane_relay_client_refusals_total{limit=\"failures\"} 0\n", 10ms));
    // One line for the address, not one per attempt.
    const std::string log = relay.log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("too many failed attempts", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // A wrong sender token is a failure too; without trust in the peer, X-Forwarded-For changes nothing.
    RelayConfig untrusting = test_config();
    untrusting.tokens = {"right"};
    untrusting.clients.failures_per_minute = 3;
    Relay other(untrusting);
    for (int i = 0; i < 3; ++i) {
        Plain wrong(io);
        as(wrong, "192.0.2." + std::to_string(i));
        EXPECT_EQ(wrong.open(other.port(), "/ws?room=r&token=wrong"), 401);
    }
    Plain even_right(io);
    as(even_right, "192.0.2.99");
    EXPECT_EQ(even_right.open(other.port(), "/ws?room=r&token=right"), 429);
    const std::string body = raw_exchange(other.port(), upgrade_request("/watch?room=r"), 2s);
    EXPECT_NE(body.find("HTTP/1.1 429"), std::string::npos);
    EXPECT_NE(body.find("Too many failed attempts from this address"), std::string::npos);
}

TEST(RelayDoors, ConnectionsPastTheAddressLimitAreRefusedAtOnce) {
    RelayConfig config = test_config();
    config.clients.max_connections = 3;
    Relay relay(config);
    net::io_context io;
    std::vector<std::unique_ptr<Plain>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Plain>(io));
        ASSERT_EQ(held.back()->open(relay.port(), "/watch?room=r"), 101);
    }
    Plain fourth(io);
    EXPECT_NE(fourth.open(relay.port(), "/watch?room=r"), 101);  // closed before any answer
    EXPECT_TRUE(relay.wait_metric("corvane_relay_client_refusals_total{limit=\"connections\"} 1"));
    EXPECT_TRUE(relay.wait_metric("corvane_relay_client_addresses 1"));
    EXPECT_TRUE(relay.wait_log("reason=too many connections from this address (connections)"));
    held.pop_back();
    EXPECT_TRUE(relay.wait_metric("corvane_relay_connections 2"));  // its share of the address is given back
    Plain again(io);
    EXPECT_EQ(again.open(relay.port(), "/watch?room=r"), 101);
}

TEST(RelayDoors, ViewerOnlyRoomsNeverTakeASendersPlace) {
    RelayConfig config = test_config();
    config.tokens = {"t"};
    config.rooms.max_rooms = 2;
    config.rooms.max_viewer_rooms = 20;
    Relay relay(config);
    net::io_context io;
    std::vector<std::unique_ptr<Plain>> squatters;
    for (int i = 0; i < 21; ++i) {
        squatters.push_back(std::make_unique<Plain>(io));
        ASSERT_EQ(squatters.back()->open(relay.port(), "/watch?room=squat-" + std::to_string(i)), 101);
        if (i < 20) {
            EXPECT_EQ(squatters.back()->read(), kNone) << i;
        }
    }
    EXPECT_EQ(squatters.back()->read_until_closed(), 1013);  // the 21st viewer-only room
    Plain sender(io), viewer(io);
    ASSERT_EQ(sender.open(relay.port(), "/ws?room=new&token=t"), 101);
    ASSERT_TRUE(sender.send(packet(1)));
    ASSERT_TRUE(relay.wait_log("connect sender room=\"new\""));  // else the viewer would open a 21st room
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=new"), 101);
    EXPECT_EQ(viewer.read(), kConnected);
    EXPECT_EQ(viewer.read(), packet(1));
    // A sender for a squatted room turns it into a sender's room.
    Plain squat_sender(io);
    ASSERT_EQ(squat_sender.open(relay.port(), "/ws?room=squat-0&token=t"), 101);
    EXPECT_EQ(squatters[0]->read(), kConnected);
}

TEST(RelayDoors, OneDeadlineForTheWholeHandshake) {
    RelayConfig config = test_config();
    config.handshake_timeout = 3s;
    Relay relay(config);
    // Waits most of the deadline, then drips a request a byte at a time: the deadline from accept still holds.
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), relay.port()});
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);
    const std::string req = upgrade_request("/watch?room=drip");
    error_code ec;
    for (std::size_t i = 0; i < req.size() - 2 && !ec; ++i) {  // never quite done
        net::write(s, net::buffer(req.data() + i, 1), ec);
        std::this_thread::sleep_for(100ms);
        if (std::chrono::steady_clock::now() - t0 > 15s) break;
    }
    char c;
    s.read_some(net::buffer(&c, 1), ec);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ figures  ] a dripped handshake was closed %.2f s after connecting (deadline 3 s)\n", took);
    EXPECT_TRUE(ec);
    EXPECT_LT(took, 5.0);  // twice the time (5.5 s) was the fault; this leaves 2 s of slack
}

TEST(RelayDoors, SendersCannotForgeTheRelaysMessages) {
    Relay relay;
    net::io_context io;
    Plain viewer(io), honest(io);
    ASSERT_EQ(viewer.open(relay.port(), "/watch?room=f"), 101);
    ASSERT_EQ(viewer.read(), kNone);
    const std::string forged[] = {
        R"({"relay":"state","sender":"gone","by":"a forger"})",
        R"({ "relay" : "state", "sender": "gone"})",
        "{\t\r\n\"relay\"\v:1}",
        "{\xc2\xa0\"relay\"\xe2\x80\xa8:1}",      // no-break space, line separator
        "{\xe3\x80\x80\"relay\"\xef\xbb\xbf:1}",  // ideographic space, byte order mark
        "{\xe1\x9a\x80\xe2\x80\xaf\xe2\x81\x9f\"relay\":1}",
    };
    for (const std::string& text : forged) {
        SCOPED_TRACE(text);
        Plain forger(io);
        ASSERT_EQ(forger.open(relay.port(), "/ws?room=f"), 101);
        ASSERT_TRUE(forger.send(text));
        EXPECT_EQ(forger.read_until_closed(), 1008);
    }
    // Texts that only look alike pass.
    const std::string fine[] = {R"({"relayed":1})", R"({"x":1,"relay":2})", R"( {"relay":1})", R"({"relay"})",
                                "{\xe2\x80\x8b\"relay\":1}"};  // a zero-width space is no white space
    ASSERT_EQ(honest.open(relay.port(), "/ws?room=f"), 101);
    for (const std::string& text : fine) ASSERT_TRUE(honest.send(text));
    ASSERT_TRUE(honest.send("end"));
    std::vector<std::string> seen;
    while (auto m = viewer.read()) {
        seen.push_back(*m);
        if (*m == "end") break;
    }
    for (const std::string& text : forged) EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
    for (const std::string& text : fine) EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 1) << text;
    EXPECT_TRUE(relay.wait_metric("corvane_relay_closes_total{reason=\"forged\"} 6"));
}

TEST(RelayDoors, HostileViewerFramesEndIn1002) {
    struct Case {
        const char* name;
        std::string bytes;
        bool error;
    };
    const std::string fragment_start = client_frame(0x01, "ab");  // text, not final
    const Case cases[] = {
        {"continuation without a start", client_frame(0x80, "x"), true},
        {"new message inside a fragmented one", fragment_start + client_frame(0x81, "x"), true},
        {"fragments in order", fragment_start + client_frame(0x00, "c") + client_frame(0x80, "d"), false},
        {"ping between fragments", fragment_start + client_frame(0x89, "p") + client_frame(0x80, "d"), false},
        {"close with one byte", client_frame(0x88, "\x03"), true},
        {"close 999", client_frame(0x88, close_payload(999)), true},
        {"close 1004", client_frame(0x88, close_payload(1004)), true},
        {"close 1005", client_frame(0x88, close_payload(1005)), true},
        {"close 1006", client_frame(0x88, close_payload(1006)), true},
        {"close 1015", client_frame(0x88, close_payload(1015)), true},
        {"close 2999", client_frame(0x88, close_payload(2999)), true},
        {"close 5000", client_frame(0x88, close_payload(5000)), true},
        {"close 1000", client_frame(0x88, close_payload(1000)), false},
        {"close 1014", client_frame(0x88, close_payload(1014)), false},
        {"close 4999", client_frame(0x88, close_payload(4999)), false},
        {"close without a code", client_frame(0x88, ""), false},
        {"reserved bit", client_frame(0xc1, "x"), true},
        {"unmasked", client_frame(0x81, "x", false), true},
        {"ping of 126 bytes", std::string("\x89\xfe\x00\x7e", 4) + std::string(4 + 126, '\0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFrameReader reader;
        std::string bytes = c.bytes;  // unmasked where it lies
        bool error = false;
        // A byte at a time, as the worst network would hand it over.
        for (std::size_t i = 0; i < bytes.size() && !error; ++i) {
            std::size_t used = 0;
            ClientFrameReader::Control control;
            std::span<char> one = std::span<char>(bytes).subspan(i, 1);
            while (!one.empty()) {
                const auto r = reader.feed(one, used, control);
                if (r == ClientFrameReader::Result::error) {
                    error = true;
                    break;
                }
                one = one.subspan(used);
            }
        }
        EXPECT_EQ(error, c.error);
    }
    // On the wire: the relay answers an invalid close code with 1002, not 1000.
    Relay relay;
    net::io_context io;
    for (const std::string& bytes : {client_frame(0x88, close_payload(999)), client_frame(0x80, "x")}) {
        Plain v(io);
        ASSERT_EQ(v.open(relay.port(), "/watch?room=1"), 101);
        EXPECT_EQ(v.read(), kNone);
        net::write(beast::get_lowest_layer(v.ws()), net::buffer(bytes));
        EXPECT_EQ(v.read_until_closed(), 1002);
    }
}

TEST(RelayDoors, HeadHasNoBodyAndOtherMethodsAreTold) {
    Relay relay;
    // HEAD then GET on one connection: the second answer must start right after the first one's headers.
    const std::string both = raw_exchange(relay.port(),
                                          "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto head_end = both.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << both;
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200")) << both;
    EXPECT_NE(both.substr(0, head_end).find("Content-Length: 3"), std::string::npos) << both;
    EXPECT_TRUE(both.substr(head_end + 4).starts_with("HTTP/1.1 200")) << both;
    EXPECT_TRUE(both.ends_with("\r\n\r\nok\n")) << both;

    const std::string missing =
        raw_exchange(relay.port(), "HEAD /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
    EXPECT_TRUE(missing.ends_with("\r\n\r\n")) << missing;

    const std::string post =
        raw_exchange(relay.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
}

namespace {

// This process's resident memory, in KiB.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// The bytes of a TLS ClientHello, made once with a client that never goes further.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return {};
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    std::string hello;
    if (ssl && in && out) {
        SSL_set_bio(ssl, in, out);
        char* data = nullptr;
        // It wants to read the server's answer: the hello has been written.
        if (SSL_set_tlsext_host_name(ssl, "localhost") == 1 &&
            SSL_get_error(ssl, SSL_connect(ssl)) == SSL_ERROR_WANT_READ) {
            const long n = BIO_get_mem_data(out, &data);
            if (n > 0) hello.assign(data, static_cast<std::size_t>(n));
        }
    } else {
        BIO_free(in);
        BIO_free(out);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

}  // namespace

TEST(RelayDoors, HalfOpenTlsHandshakesAreCappedPerAddressAndTheirMemoryGoesBack) {
    RelayConfig config = test_config();
    const auto dir = std::filesystem::path(serve_tls(config, "relay-halfopen")).parent_path();
    config.handshake_timeout = 60s;
    const std::string hello = client_hello();
    ASSERT_FALSE(hello.empty());

    // Each sends its hello, reads the relay's answer, and stays silent.
    net::io_context io;
    auto half_open = [&](unsigned short port, std::size_t n, std::vector<tcp::socket>& held) {
        std::size_t answered = 0;
        for (std::size_t i = 0; i < n; ++i) {
            held.emplace_back(io);
            error_code ec;
            held.back().connect({net::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) net::write(held.back(), net::buffer(hello), ec);
            char c;
            if (!ec) held.back().read_some(net::buffer(&c, 1), ec);  // the server's hello, or the refusal
            if (!ec) ++answered;
        }
        return answered;
    };

    {  // The default cap per address.
        RelayConfig capped = config;
        capped.clients.max_half_open = 32;
        Relay relay(capped);
        std::vector<tcp::socket> held;
        EXPECT_EQ(half_open(relay.port(), 40, held), 32u);
        EXPECT_TRUE(relay.wait_metric("corvane_relay_client_refusals_total{limit=\"half_open\"} 8"));
    }
    {  // 500 of them, and what they leave behind.
        Relay relay(config);
        const long before = rss_kib();
        std::vector<tcp::socket> held;
        EXPECT_EQ(half_open(relay.port(), 500, held), 500u);
        EXPECT_TRUE(relay.wait_metric("corvane_relay_connections 500"));
        const long during = rss_kib();
        held.clear();
        EXPECT_TRUE(relay.wait_metric("corvane_relay_connections 0"));
        // The once-a-second look hands the memory back: at least half of what the burst took.
        // The sanitizers' own allocators keep freed memory (quarantine, no trim): only the plain build can tell.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        constexpr bool kMemoryComesBack = false;
#else
        constexpr bool kMemoryComesBack = true;
#endif
        long after = rss_kib();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (kMemoryComesBack && after > before + (during - before) / 2 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            after = rss_kib();
        }
        std::printf(
            "[ figures  ] RSS of the test process: %ld KiB before, %ld KiB with 500 half-open TLS "
            "handshakes, %ld KiB after they closed (%+ld KiB)\n",
            before, during, after, after - before);
        if (kMemoryComesBack) {
            EXPECT_LE(after, before + (during - before) / 2);
        }
        EXPECT_EQ(http_get(relay.port(), "/healthz").first, 200);  // and it still serves
    }
    std::filesystem::remove_all(dir);
}
