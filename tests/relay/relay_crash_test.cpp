// The relay process killed (SIGKILL) while many senders stream into it with --data-dir, then started again on the
// same folder: every packet it had received half a second before the kill is kept, and each sender's packets
// that are kept are the first ones it sent, in order, with no gap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nats_server.h"
#include "sessions/sqlite_store.h"
#include "test_env.h"

#ifndef CORVANE_RELAY_PROGRAM
#define CORVANE_RELAY_PROGRAM "corvane-relay"
#endif

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// 1,000 senders, as many connections as a full relay's worth of rooms, at 10 packets a second: 60 would be 60,000
// packets a second, several cores' worth for the relay built with a sanitizer. What must be kept is judged by the
// relay's own count of packets received, so a relay that falls behind its senders (seconds behind under
// ThreadSanitizer on a busy machine: those packets wait unread in its sockets) still gives a sound verdict.
// CORVANE_CRASH_RATE=60 streams at the full rate, for measuring on a Release build.
constexpr int kSenders = 1000;
constexpr int kThreads = 4;
const double kRate = std::stod(env_or("CORVANE_CRASH_RATE", "10"));
// What a kill may take of what the relay has received: half a second, as the store's writer keeps it in a
// Release build. Built with a sanitizer, the writer's own code runs several times slower while the test's 1,000
// senders share its two cores, and it was seen 1.2 s behind: there the window is 2 s, and the rest of the test
// (a gapless prefix kept, a database that opens after the kill) is the same.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kWindow = 2000ms;
#else
constexpr auto kWindow = 500ms;
#endif

struct TempDir {
    TempDir() {
        path = std::filesystem::temp_directory_path() / ("corvane-relay-crash-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

class RelayProcess {
public:
    explicit RelayProcess(const std::filesystem::path& data_dir)
        : process_({CORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--threads", "2", "--data-dir", data_dir.string(),
                    "--client-connections", "100000", "--client-rate", "100000", "--client-half-open", "100000",
                    "--client-failures", "100000"}) {
        const std::string first =
            process_.wait_for_line([](const std::string& l) { return l.starts_with("listening on "); }, 60s);
        if (first.empty()) throw std::runtime_error("the relay did not start: " + process_.how_it_ended());
        port_ = static_cast<unsigned short>(std::stoi(first.substr(first.rfind(':') + 1)));
    }
    unsigned short port() const { return port_; }
    int stop(int sig) { return process_.stop(sig, 60s); }
    // corvane_relay_messages_in_total: the packets it has taken from its senders; -1 when it does not answer.
    long received() {
        const std::string text = loopback_http_get(port_, "/metrics");
        static const std::regex re(R"(^corvane_relay_messages_in_total (\d+)$)", std::regex::multiline);
        std::smatch m;
        return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
    }

private:
    ChildProcess process_;
    unsigned short port_ = 0;
};

std::string room_of(int sender) { return "crash-" + std::to_string(sender); }

// Packet k of a sender carries k as its speed, so that the store says which packets it kept.
std::string packet(int k) {
    return "{\"ver\": 1, \"t\": " + std::to_string(k / kRate) + ", \"vals\": {\"Speed\": " + std::to_string(k) + "}}";
}

struct Sender {
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::vector<Clock::time_point> sent;  // when each packet went, by its number
};

// Streams into the relay from a few threads, each keeping time for its share of the senders, until stopped. All
// connect first, then all start together.
class Senders {
public:
    explicit Senders(unsigned short port) : senders_(kSenders) {
        for (int t = 0; t < kThreads; ++t) threads_.emplace_back([this, port, t] { run(port, t); });
        connected_.wait();
        go_.count_down();
    }
    ~Senders() { stop(); }

    int failed() const { return failed_; }
    // Stops sending; afterwards sent() is final.
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    const std::vector<Clock::time_point>& sent(int sender) const { return senders_[sender].sent; }

private:
    void run(unsigned short port, int t) {
        boost::asio::io_context io;
        for (int i = t; i < kSenders; i += kThreads) {
            auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
            beast::error_code ec;
            ws->next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
            if (!ec) ws->handshake("127.0.0.1:" + std::to_string(port), "/ws?room=" + room_of(i), ec);
            if (ec) {
                ++failed_;
                continue;
            }
            ws->text(true);
            senders_[i].ws = std::move(ws);
        }
        connected_.count_down();
        go_.wait();
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kRate));
        auto next = Clock::now();
        for (int k = 0; !stop_; ++k, next += period) {
            std::this_thread::sleep_until(next);
            const std::string text = packet(k);
            for (int i = t; i < kSenders && !stop_; i += kThreads) {
                Sender& s = senders_[i];
                if (!s.ws) continue;
                beast::error_code ec;
                s.ws->write(boost::asio::buffer(text), ec);
                if (ec) {
                    s.ws.reset();
                    continue;
                }
                s.sent.push_back(Clock::now());
            }
        }
        for (int i = t; i < kSenders; i += kThreads) senders_[i].ws.reset();
    }

    std::vector<Sender> senders_;
    std::vector<std::thread> threads_;
    std::latch connected_{kThreads};
    std::latch go_{1};
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(RelayCrash, KilledMidStreamKeepsWhatItReceivedHalfASecondBefore) {
    TempDir dir;
    std::optional<RelayProcess> relay(std::in_place, dir.path);
    Senders senders(relay->port());
    ASSERT_EQ(senders.failed(), 0);
    // Two seconds' worth of packets have reached the relay, so that the kill finds sessions with some behind them.
    ASSERT_TRUE(eventually([&] { return relay->received() >= 2 * kRate * kSenders; }, 120s));

    // What the relay has received now must survive a kill half a second from now, and what each sender sent more
    // than half a second before the kill too unless it still waited, unread, in the relay's socket then.
    const long received = relay->received();
    ASSERT_GT(received, 0);
    const auto read_at = Clock::now();
    std::this_thread::sleep_until(read_at + kWindow);
    const auto killed_at = Clock::now();
    EXPECT_EQ(relay->stop(SIGKILL), 128 + SIGKILL);
    senders.stop();

    // Started again on the same folder: it closes the sessions the killed process left open and serves them.
    relay.emplace(dir.path);
    const std::string list = loopback_http_get(relay->port(), "/api/rooms/" + room_of(0) + "/sessions");
    EXPECT_NE(list.find("\"live\":false"), std::string::npos) << list;
    EXPECT_EQ(relay->stop(SIGTERM), 0);
    relay.reset();

    sessions::SqliteStoreOptions o;
    o.data_dir = dir.path;
    o.max_age_seconds = 0;
    sessions::SqliteStore store(o);
    long kept = 0, lost = 0;
    std::vector<double> windows;  // per sender that lost any: from its first packet lost to the kill, ms
    for (int i = 0; i < kSenders; ++i) {
        SCOPED_TRACE(room_of(i));
        const auto list = store.sessions(room_of(i));
        ASSERT_EQ(list.size(), 1u);
        std::vector<double> speeds;
        ASSERT_TRUE(store.session_samples(room_of(i), list[0].name, [&](const sessions::SampleColumns& part) {
            speeds.insert(speeds.end(), part.vals[0].begin(), part.vals[0].end());
        }));
        const auto& sent = senders.sent(i);
        ASSERT_LE(speeds.size(), sent.size());
        for (std::size_t k = 0; k < speeds.size(); ++k) ASSERT_EQ(speeds[k], static_cast<double>(k)) << "packet " << k;
        kept += static_cast<long>(speeds.size());
        lost += static_cast<long>(sent.size() - speeds.size());
        if (speeds.size() < sent.size()) windows.push_back(ms(killed_at - sent[speeds.size()]));
    }
    EXPECT_GE(kept, received) << "packets the relay had received " << ms(killed_at - read_at) << " ms before the kill";
    std::sort(windows.begin(), windows.end());
    const auto at = [&](double q) {
        return windows.empty() ? 0.0 : windows[static_cast<std::size_t>(q * static_cast<double>(windows.size() - 1))];
    };
    std::printf(
        "%d senders at %.0f a second: kept %ld packets, lost %ld; the relay had received %ld of them %.0f ms "
        "before the kill; %zu senders lost any, their first lost packet sent before the kill by: median %.0f "
        "ms, max %.0f ms\n",
        kSenders, kRate, kept, lost, received, ms(killed_at - read_at), windows.size(), at(0.5), at(1.0));
}

}  // namespace
}  // namespace corvane::testing
