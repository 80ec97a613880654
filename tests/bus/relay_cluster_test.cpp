// Several corvane-relay processes joined over a nats-server of the test's own, all on 127.0.0.1.
#include "nats_server.h"
#include "relay/bus_subjects.h"
#include "test_env.h"
#include "text/text.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#ifndef CORVANE_RELAY_PROGRAM
#define CORVANE_RELAY_PROGRAM "corvane-relay"
#endif

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Role = WsTestClient::Role;

const std::string connected = R"({"relay":"state","sender":"connected"})";
const std::string link_down = R"({"relay":"state","sender":"link-down"})";

// One relay node in a child process.
class RelayNode {
public:
    RelayNode(const std::string& nats_url, const std::string& name, std::vector<std::string> more = {})
        : process_(arguments(nats_url, name, std::move(more))) {
        std::string first = process_.wait_for_line([](const std::string& l) { return l.starts_with("listening on "); });
        if (first.empty()) throw std::runtime_error("relay " + name + " did not start");
        port_ = static_cast<unsigned short>(std::stoi(first.substr(first.rfind(':') + 1)));
        if (process_.wait_for_line([](const std::string& l) { return l == "bus link up"; }).empty())
            throw std::runtime_error("relay " + name + " did not join the bus");
    }
    ~RelayNode() { EXPECT_EQ(process_.stop(SIGTERM), 0) << "the relay did not end cleanly"; }

    unsigned short port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    std::unique_ptr<WsTestClient> viewer(const std::string& room) {
        return std::make_unique<WsTestClient>(port_, "/watch?room=" + percent_encode(room), Role::viewer);
    }
    std::unique_ptr<WsTestClient> sender(const std::string& room) {
        return std::make_unique<WsTestClient>(port_, "/ws?room=" + percent_encode(room), Role::sender);
    }
    // A figure from /metrics, summed over its labels; -1 when absent.
    long metric(const std::string& name) {
        std::string text = loopback_http_get(port_, "/metrics");
        std::regex re("^" + name + "(\\{[^}]*\\})? (\\d+)$", std::regex::multiline);
        long sum = -1;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            sum = std::max(sum, 0L) + std::stol((*it)[2]);
        return sum;
    }

private:
    static std::vector<std::string> arguments(const std::string& nats_url, const std::string& name,
                                              std::vector<std::string> more) {
        std::vector<std::string> args{CORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--threads", "2", "--nats",
                                      nats_url, "--node-name", name,
                                      // every packet is counted here: no skipping for newer ones on a busy machine
                                      "--viewer-max-lag", "600",
                                      // one address (127.0.0.1) plays every client and polls the API and the
                                      // metrics every 10 ms: the per-address limits are out of the way
                                      "--client-connections", "100000", "--client-rate", "100000", "--client-half-open",
                                      "100000", "--client-failures", "100000"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    ChildProcess process_;
    unsigned short port_ = 0;
};

std::string packet(int i) { return R"({"ver": 1, "t": )" + std::to_string(i) + R"(, "vals": {"Speed": 1.5}})"; }

int index_of(const std::string& m) {
    auto at = m.find("\"t\": ");
    return m.starts_with(R"({"ver")") && at != std::string::npos ? std::stoi(m.substr(at + 5)) : -1;
}

std::vector<std::string> packets_in(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (index_of(m) >= 0) out.push_back(m);
    return out;
}

std::vector<std::string> packets(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(packet(i));
    return out;
}

auto has(const std::string& m) {
    return [m](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), m) != v.end(); };
}

// Sends packets [from, to) at about 200 a second: within the relay's rate limit and the viewers' queues.
void stream(WsTestClient& sender, int from, int to) {
    for (int i = from; i < to; ++i) {
        ASSERT_TRUE(sender.send(packet(i)));
        std::this_thread::sleep_for(5ms);
    }
}

long out_msgs(NatsServer& server, const std::string& name) { return server.connection_figure(name, "out_msgs"); }

class RelayClusterTest : public ::testing::Test {
protected:
    NatsServer server;
    RelayNode a{server.url(), "node-a"};
    RelayNode b{server.url(), "node-b"};
};

TEST_F(RelayClusterTest, ViewersOnBothNodesGetEveryPacketAndANodeWithoutViewersNone) {
    RelayNode c{server.url(), "node-c"};
    auto va = a.viewer("car 7.*");
    auto vb = b.viewer("car 7.*");
    auto sender = a.sender("car 7.*");
    ASSERT_TRUE(vb->wait_for(has(connected)));
    // B listens to the room; before that, a packet would reach it only as the room's last one.
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", relay::packets_subject("car 7.*")); }));
    stream(*sender, 0, 300);
    auto last_arrived = [](const std::vector<std::string>& v) { return !v.empty() && v.back() == packet(299); };
    ASSERT_TRUE(va->wait_for(last_arrived));
    ASSERT_TRUE(vb->wait_for(last_arrived));
    EXPECT_EQ(packets_in(va->messages()), packets(0, 300));
    EXPECT_EQ(packets_in(vb->messages()), packets(0, 300));

    EXPECT_GE(out_msgs(server, "node-b"), 300);
    const long to_c = out_msgs(server, "node-c");  // the sender's claim on the control subject, nothing more
    EXPECT_GE(to_c, 0);
    EXPECT_LE(to_c, 3);
    EXPECT_EQ(c.metric("corvane_relay_bus_remote_packets_total"), 0);
    EXPECT_EQ(b.metric("corvane_relay_bus_remote_packets_total"), 300);
}

TEST_F(RelayClusterTest, LateViewerOnAnotherNodeGetsTheLastPacket) {
    auto sender = a.sender("late");
    stream(*sender, 0, 5);
    // The claim and the five packets have reached the bus: the viewer comes after them.
    ASSERT_TRUE(eventually([&] { return server.connection_figure("node-a", "in_msgs") >= 6; }));
    auto vb = b.viewer("late");
    ASSERT_TRUE(vb->wait_for(has(packet(4))));
    stream(*sender, 5, 8);
    ASSERT_TRUE(vb->wait_for(has(packet(7))));
    EXPECT_EQ(packets_in(vb->messages()), packets(4, 8));
}

TEST_F(RelayClusterTest, SenderOnAnotherNodeReplacesTheOlderAndRacesEndWithOne) {
    auto vb = b.viewer("moving");
    auto first = a.sender("moving");
    ASSERT_TRUE(vb->wait_for(has(connected)));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", relay::packets_subject("moving")); }));
    stream(*first, 0, 3);
    ASSERT_TRUE(vb->wait_for(has(packet(2))));
    auto second = b.sender("moving");
    ASSERT_TRUE(eventually([&] { return a.metric("corvane_relay_bus_replaced_total") == 1; }));
    EXPECT_TRUE(eventually([&] { return a.metric("corvane_relay_senders") == 0; }));
    stream(*second, 3, 6);
    ASSERT_TRUE(vb->wait_for(has(packet(5))));
    EXPECT_EQ(packets_in(vb->messages()), packets(0, 6));

    // Two senders at the same moment on two nodes, a few times over: one stays each time.
    std::vector<std::unique_ptr<WsTestClient>> keep;
    for (int round = 1; round <= 5; ++round) {
        const std::string room = "race " + std::to_string(round);
        std::unique_ptr<WsTestClient> on_a, on_b;
        std::thread ta([&] { on_a = a.sender(room); });
        std::thread tb([&] { on_b = b.sender(room); });
        ta.join();
        tb.join();
        auto replaced = [&] {
            return a.metric("corvane_relay_bus_replaced_total") + b.metric("corvane_relay_bus_replaced_total");
        };
        ASSERT_TRUE(eventually([&] { return replaced() == 1 + round; })) << room;
        std::this_thread::sleep_for(300ms);  // a second replacement would have come by now
        EXPECT_EQ(replaced(), 1 + round) << room;
        EXPECT_TRUE(eventually([&] {
            return a.metric("corvane_relay_senders") + b.metric("corvane_relay_senders") == 1 + round;
        })) << room;
        keep.push_back(std::move(on_a));
        keep.push_back(std::move(on_b));
    }
}

TEST_F(RelayClusterTest, BusKilledMidStreamLocalViewersMissNothingRemoteOnesSeeItDownAndBack) {
    auto va = a.viewer("steady");
    auto vb = b.viewer("steady");
    auto sender = a.sender("steady");
    ASSERT_TRUE(vb->wait_for(has(connected)));

    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        // About 100 a second, for at most 30 s.
        for (int i = 0; i < 3000 && !stop; ++i) {
            if (!sender->send(packet(i))) return;
            sent = i + 1;
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(vb->wait_for([](const auto& v) { return packets_in(v).size() >= 20; }));
    server.kill();
    ASSERT_TRUE(vb->wait_for(has(link_down)));
    // Each node notices the loss on its own: B's viewer heard of it, A may not have yet.
    EXPECT_TRUE(
        eventually([&] { return loopback_http_get(a.port(), "/healthz").find("bus is down") != std::string::npos; }));
    std::this_thread::sleep_for(500ms);  // the outage goes on a while
    server.start();
    const int at_restart = sent;
    ASSERT_TRUE(vb->wait_for([&](const auto& v) { return index_of(v.back()) > at_restart; }));
    std::this_thread::sleep_for(200ms);
    stop = true;
    streamer.join();

    const int total = sent;
    ASSERT_TRUE(va->wait_for(has(packet(total - 1))));
    EXPECT_EQ(packets_in(va->messages()), packets(0, total));
    auto seen = vb->messages();
    auto down = std::find(seen.begin(), seen.end(), link_down);
    EXPECT_NE(std::find(down, seen.end(), connected), seen.end());
    int last = -1;
    for (const auto& p : packets_in(seen)) {
        EXPECT_GT(index_of(p), last);
        last = index_of(p);
    }
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_TRUE(eventually([&] { return loopback_http_get(a.port(), "/healthz") == "ok\n"; }));
    EXPECT_TRUE(eventually([&] { return a.metric("corvane_relay_bus_reconnects_total") == 1; }));
}

// A node that records finds the laps of its sender; the viewers on the other node hear of them as its own do, after
// the packet that closed the lap.
TEST_F(RelayClusterTest, LapFoundOnTheSendersNodeReachesViewersOnTheOther) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-cluster-laps-" + std::to_string(process_id()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(p, ignored);
        }
    } cleanup{dir};
    RelayNode recording{server.url(), "node-rec", {"--data-dir", dir.string()}};
    auto vb = b.viewer("lapping");
    auto vr = recording.viewer("lapping");
    auto sender = recording.sender("lapping");
    ASSERT_TRUE(vb->wait_for(has(connected)));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", relay::messages_subject("lapping")); }));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", relay::packets_subject("lapping")); }));

    // Half a lap, the line, and on: the first lap ends at the line (started mid-lap, so not timed).
    auto at = [](int i) {
        const double x = std::fmod(0.5 + 0.04 * i, 1.0);
        return "{\"ver\": 1, \"t\": " + std::to_string(0.05 * i) + ", \"x_pct\": " + std::to_string(x) + "}";
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender->send(at(i)));
    auto lap = [](const std::string& m) { return m.starts_with(R"({"relay":"lap","session":)"); };
    auto heard = [&](WsTestClient& v) {
        EXPECT_TRUE(v.wait_for([&](const auto& seen) { return !seen.empty() && seen.back() == at(19); }));
        auto seen = v.messages();
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), lap), 1);
        auto it = std::find_if(seen.begin(), seen.end(), lap);
        return it == seen.end() || it == seen.begin() ? std::string() : *(it - 1) + "\n" + *it;
    };
    const std::string on_recording = heard(*vr);
    EXPECT_NE(on_recording.find(R"("lap":1,)"), std::string::npos) << on_recording;
    EXPECT_EQ(heard(*vb), on_recording);  // the same message after the same packet
    EXPECT_EQ(b.metric("corvane_relay_bus_remote_messages_total"), 1);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A node that stops (SIGSTOP: swapped out, its network quiet without a reset) while a sender on another node
// streams megabytes: with the server settings the cluster guide gives, the server cuts the stopped node off
// instead of holding up the sender's node, so a healthy node's viewers miss nothing and the sender's node drops
// nothing; the stopped node catches up once it runs again.
TEST(RelayClusterStall, AStoppedNodeCostsOnlyItsOwnViewers) {
    NatsServer server({R"(write_deadline: "2s")", "max_pending: 8MB"});  // as docs/cluster.md sets them
    RelayNode a{server.url(), "node-a", {"--sender-rate", "5000", "--sender-burst", "5000"}};
    RelayNode b{server.url(), "node-b", {"--viewer-queue", "100000"}};  // this viewer's own pace is not tested
    RelayNode c{server.url(), "node-c"};
    const std::string room = "stall";
    auto vb = b.viewer(room);
    auto vc = c.viewer(room);
    auto sender = a.sender(room);
    ASSERT_TRUE(eventually([&] {
        return server.subscribed("node-b", relay::packets_subject(room)) &&
               server.subscribed("node-c", relay::packets_subject(room));
    }));

    ASSERT_EQ(::kill(c.pid(), SIGSTOP), 0);
    struct Resume {  // however the test ends, the node runs again and can be stopped cleanly
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{c.pid()};
    // About 3.5 MB a second for 5 s: more than a stopped connection's buffers and the server's 8 MB for it.
    const std::string padding(3000, 'x');
    auto big = [&](int i) { return R"({"ver": 1, "t": )" + std::to_string(i) + R"(, "pad": ")" + padding + "\"}"; };
    constexpr int kPackets = 5000;
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_TRUE(sender->send(big(i)));
        if (i % 10 == 9) std::this_thread::sleep_for(10ms);  // paced, not timed: the count is what is checked
    }
    auto last_arrived = [&](const std::vector<std::string>& v) { return !v.empty() && v.back() == big(kPackets - 1); };
    EXPECT_TRUE(vb->wait_for(last_arrived, 60s));
    ASSERT_EQ(::kill(c.pid(), SIGCONT), 0);

    std::vector<std::string> expected;
    for (int i = 0; i < kPackets; ++i) expected.push_back(big(i));
    EXPECT_EQ(packets_in(vb->messages()), expected) << "a healthy node's viewer lost packets";
    EXPECT_EQ(a.metric("corvane_relay_bus_dropped_total"), 0) << "the sender's node dropped publishes";

    // The stopped node was cut off, not the others; running again, it reconnects and its viewer gets the stream.
    EXPECT_TRUE(eventually([&] { return c.metric("corvane_relay_bus_disconnects_total") >= 1; }, 30s));
    ASSERT_TRUE(sender->send(big(kPackets)));
    EXPECT_TRUE(vc->wait_for(has(big(kPackets)), 30s));
    EXPECT_EQ(b.metric("corvane_relay_bus_disconnects_total"), 0);
}

// Nodes that keep sessions in JetStream: one that never had the sender serves them, also once the sender's node
// has gone.
TEST(RelayClusterStoreTest, ANodeWithoutTheSenderServesItsSessionsFromJetStream) {
    const std::string dir = ::testing::TempDir() + "corvane-cluster-js-" + std::to_string(process_id());
    std::filesystem::remove_all(dir);
    {
        NatsServer server(jetstream_config(dir));
        auto a = std::make_unique<RelayNode>(server.url(), "node-a", std::vector<std::string>{"--store", "jetstream"});
        RelayNode b(server.url(), "node-b", {"--store", "jetstream"});
        auto sender = a->sender("car 7.*");
        stream(*sender, 0, 100);
        const std::string sessions = "/api/rooms/" + percent_encode("car 7.*") + "/sessions";
        ASSERT_TRUE(eventually([&] {
            return loopback_http_get(b.port(), sessions).find(R"("live":true,"laps":0,"packets":100})") !=
                   std::string::npos;
        })) << loopback_http_get(b.port(), sessions);

        sender.reset();
        a.reset();  // ends its session at the last packet
        const std::string body = loopback_http_get(b.port(), sessions);
        const std::regex id(
            R"re("id":"(\d+)".*"live":false,"laps":1,"packets":100\})re");  // the lap in progress, closed
        std::smatch m;
        ASSERT_TRUE(std::regex_search(body, m, id)) << body;
        const std::string csv =
            loopback_http_get(b.port(), "/api/rooms/" + percent_encode("car 7.*") + "/sessions/" + m[1].str() + ".csv");
        // Sent chunked: the rows of lap 1 (the only one) among the chunk sizes.
        const std::regex row("^1,", std::regex::multiline);
        EXPECT_EQ(std::distance(std::sregex_iterator(csv.begin(), csv.end(), row), std::sregex_iterator()), 100)
            << csv.substr(0, 300);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::testing
