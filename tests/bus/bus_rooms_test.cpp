#include "relay/bus_rooms.h"
#include "nats_server.h"
#include "relay/bus_subjects.h"
#include "relay/local_rooms.h"
#include "relay/nats_link.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::NatsServer;

const std::string state_connected = R"({"relay":"state","sender":"connected"})";
const std::string state_link_down = R"({"relay":"state","sender":"link-down"})";

// A viewer that keeps everything it is given.
class Recorder final : public Viewer {
public:
    void deliver(const MessagePtr& m) override {
        std::lock_guard lk(mu_);
        got_.emplace_back(m->payload());
        cv_.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu_);
        return got_;
    }
    // The packets only, without the relay's own messages.
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        for (auto& m : all())
            if (!m.starts_with(R"({"relay")")) out.push_back(m);
        return out;
    }
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds t = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, t, [&] { return done(got_); });
    }
    bool wait_for_message(const std::string& m, std::chrono::milliseconds t = 10s) {
        return wait_for([&](const auto& v) { return std::find(v.begin(), v.end(), m) != v.end(); }, t);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

// The tests here count every packet; skipping stale ones for newer is the fan-out's own test's business.
RoomLimits every_packet() {
    RoomLimits limits;
    limits.max_lag = std::chrono::minutes(10);
    return limits;
}
const RoomLimits kEveryPacket = every_packet();

// One relay node in this process: a worker thread and the rooms carried over the bus.
struct Node {
    boost::asio::io_context worker;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{worker.get_executor()};
    std::thread thread{[this] { worker.run(); }};
    std::unique_ptr<BusRooms> rooms;

    Node(const std::string& url, const std::string& name) {
        BusOptions o;
        o.urls = {url};
        o.node_name = name;
        rooms = std::make_unique<BusRooms>(
            std::make_unique<LocalRooms>(std::vector{worker.get_executor()}, kEveryPacket), o, nullptr);
    }
    ~Node() {
        rooms.reset();
        work.reset();
        thread.join();
    }
    template <class F>
    auto on_worker(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        boost::asio::post(worker, [&task] { task(); });
        return result.get();
    }
    // A viewer's place in a room, left on the worker thread as the rooms require.
    struct Watch {
        Node& node;
        std::unique_ptr<Subscription> s;
        ~Watch() {
            node.on_worker([this] { s.reset(); });
        }
    };
    std::unique_ptr<Watch> watch(const std::string& room, Recorder& v) {
        return std::make_unique<Watch>(*this, on_worker([&] { return rooms->subscribe(room, v, 0); }));
    }
};

// A connection to the bus of the test's own, that hears a room's packets and says what it likes about the room.
struct BusPeer {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::optional<NatsLink> link;
    std::mutex mu;
    std::vector<PacketHeader> heard;

    BusPeer(const std::string& url, const std::string& room) {
        NatsLinkOptions o;
        o.urls = {url};
        o.name = "peer";
        link.emplace(io.get_executor(), o);
        link->subscribe(packets_subject(room), io.get_executor(), [this](BusMessage m) {
            if (auto p = parse_packet(m.data)) {
                std::lock_guard lk(mu);
                heard.push_back(p->first);
            }
        });
    }
    ~BusPeer() {
        work.reset();
        io.stop();
        thread.join();
        link.reset();
    }
    std::optional<PacketHeader> last_heard() {
        std::lock_guard lk(mu);
        if (heard.empty()) return std::nullopt;
        return heard.back();
    }
};

std::string packet(int i) { return R"({"ver": 1, "i": )" + std::to_string(i) + "}"; }

// The number in a packet made by packet(); -1 for anything else.
int index_of(const std::string& m) {
    auto at = m.find("\"i\": ");
    return at == std::string::npos ? -1 : std::stoi(m.substr(at + 5));
}

std::vector<std::string> packets(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(packet(i));
    return out;
}

TEST(RedactUrl, HidesUserAndPasswordOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://user:secret@10.0.0.1:4222", "nats://***@10.0.0.1:4222"},
        {"tls://token@bus.example:4222", "tls://***@bus.example:4222"},
        {"nats://host:4222/path@x", "nats://host:4222/path@x"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out);
}

class BusRoomsTest : public ::testing::Test {
protected:
    NatsServer server;
    Node a{server.url(), "node-a"};
    Node b{server.url(), "node-b"};

    long out_msgs(const std::string& name) { return server.connection_figure(name, "out_msgs"); }
};

TEST_F(BusRoomsTest, ViewersOnBothNodesGetEveryPacketExactAndInOrder) {
    Recorder va, vb;
    auto sender = a.rooms->claim("r 1.*", [] {});
    ASSERT_TRUE(sender);
    auto sa = a.watch("r 1.*", va);
    auto sb = b.watch("r 1.*", vb);
    ASSERT_TRUE(vb.wait_for_message(state_connected));  // B knows the sender
    // and listens to the room: before that, a packet would reach B only as the room's last one.
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", packets_subject("r 1.*")); }));

    for (const auto& p : packets(0, 300)) sender->publish(Message::text(p));
    auto all_arrived = [](const std::vector<std::string>& v) { return v.size() >= 2 && v.back() == packet(299); };
    ASSERT_TRUE(va.wait_for(all_arrived));
    ASSERT_TRUE(vb.wait_for(all_arrived));
    EXPECT_EQ(va.packets(), packets(0, 300));
    EXPECT_EQ(vb.packets(), packets(0, 300));

    // The sender leaves: B's viewer hears it too.
    sender.reset();
    EXPECT_TRUE(vb.wait_for_message(R"({"relay":"state","sender":"gone"})"));
}

TEST_F(BusRoomsTest, LateViewerOnAnotherNodeGetsTheLastPacketThenLiveOnes) {
    auto sender = a.rooms->claim("late", [] {});
    for (const auto& p : packets(0, 5)) sender->publish(Message::text(p));
    // The claim and the five packets have reached the server: the viewer comes after them.
    ASSERT_TRUE(eventually([&] { return server.connection_figure("node-a", "in_msgs") >= 6; }));
    Recorder vb;
    auto sb = b.watch("late", vb);
    ASSERT_TRUE(vb.wait_for([](const auto& v) { return !v.empty() && v.back() == packet(4); }));
    for (const auto& p : packets(5, 10)) sender->publish(Message::text(p));
    ASSERT_TRUE(vb.wait_for([](const auto& v) { return v.back() == packet(9); }));
    EXPECT_EQ(vb.packets(), packets(4, 10));
}

TEST_F(BusRoomsTest, NodeWithoutViewersReceivesNoneOfTheRoomsPackets) {
    Node c{server.url(), "node-c"};
    Recorder vb;
    auto sender = a.rooms->claim("busy", [] {});
    auto sb = b.watch("busy", vb);
    ASSERT_TRUE(vb.wait_for_message(state_connected));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", packets_subject("busy")); }));
    for (const auto& p : packets(0, 200)) sender->publish(Message::text(p));
    ASSERT_TRUE(vb.wait_for([](const auto& v) { return v.back() == packet(199); }));
    EXPECT_GE(out_msgs("node-b"), 200);
    // C hears the sender's claim on the control subject, and nothing else.
    long to_c = out_msgs("node-c");
    EXPECT_GE(to_c, 0);
    EXPECT_LE(to_c, 3);
}

TEST_F(BusRoomsTest, NewerSenderOnAnotherNodeReplacesTheOlderOne) {
    Recorder va, vb;
    std::atomic<int> first_replaced{0}, second_replaced{0};
    auto sa = a.watch("moving", va);
    auto sb = b.watch("moving", vb);
    auto first = a.rooms->claim("moving", [&] { ++first_replaced; });
    ASSERT_TRUE(vb.wait_for_message(state_connected));
    first->publish(Message::text(packet(0)));
    ASSERT_TRUE(vb.wait_for_message(packet(0)));

    auto second = b.rooms->claim("moving", [&] { ++second_replaced; });
    ASSERT_TRUE(eventually([&] { return first_replaced == 1; }));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-a", packets_subject("moving")); }));
    first->publish(Message::text("from the replaced sender"));
    second->publish(Message::text(packet(1)));
    ASSERT_TRUE(va.wait_for_message(packet(1)));  // A's viewer now follows the sender on B
    ASSERT_TRUE(vb.wait_for_message(packet(1)));
    first.reset();  // its connection closes; the room stays the second sender's
    second->publish(Message::text(packet(2)));
    ASSERT_TRUE(va.wait_for_message(packet(2)));
    ASSERT_TRUE(vb.wait_for_message(packet(2)));  // B's own viewer is not served before A's by any rule
    EXPECT_EQ(va.packets(), packets(0, 3));
    EXPECT_EQ(vb.packets(), packets(0, 3));
    EXPECT_EQ(second_replaced, 0);
    EXPECT_EQ(first_replaced, 1);
}

TEST_F(BusRoomsTest, TwoSendersRacingOnTwoNodesEndWithExactlyOne) {
    for (int round = 0; round < 10; ++round) {
        const std::string room = "race " + std::to_string(round);
        std::atomic<int> on_a{0}, on_b{0};
        std::promise<void> go;
        auto start = go.get_future().share();
        std::unique_ptr<Claim> ca, cb;
        std::thread ta([&] {
            start.wait();
            ca = a.rooms->claim(room, [&] { ++on_a; });
        });
        std::thread tb([&] {
            start.wait();
            cb = b.rooms->claim(room, [&] { ++on_b; });
        });
        go.set_value();
        ta.join();
        tb.join();
        ASSERT_TRUE(eventually([&] { return on_a + on_b >= 1; })) << room;
        std::this_thread::sleep_for(200ms);  // a second replacement would have come by now
        EXPECT_EQ(on_a + on_b, 1) << room;
    }
}

TEST_F(BusRoomsTest, BusKilledAndRestartedLocalViewersMissNothingRemoteOnesRecover) {
    Recorder va, vb;
    auto sa = a.watch("steady", va);
    auto sb = b.watch("steady", vb);
    auto sender = a.rooms->claim("steady", [] {});
    ASSERT_TRUE(vb.wait_for_message(state_connected));

    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        // About 200 a second, for at most 30 s.
        for (int i = 0; i < 6000 && !stop; ++i) {
            sender->publish(Message::text(packet(i)));
            sent = i + 1;
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(vb.wait_for([](const auto& v) { return v.size() > 20; }));
    server.kill();
    ASSERT_TRUE(vb.wait_for_message(state_link_down));
    std::this_thread::sleep_for(300ms);
    server.start();
    const int at_restart = sent;
    ASSERT_TRUE(vb.wait_for([&](const auto& v) { return index_of(v.back()) > at_restart; }));
    stop = true;
    stream.join();

    const int total = sent;
    ASSERT_TRUE(va.wait_for([&](const auto& v) { return v.back() == packet(total - 1); }));
    EXPECT_EQ(va.packets(), packets(0, total));  // local viewers never noticed
    auto seen = vb.all();
    auto down = std::find(seen.begin(), seen.end(), state_link_down);
    ASSERT_NE(down, seen.end());
    EXPECT_NE(std::find(down, seen.end(), state_connected), seen.end());
    // In order, without repeats, across the outage.
    int last = -1;
    for (const auto& p : vb.packets()) {
        EXPECT_GT(index_of(p), last);
        last = index_of(p);
    }
}

// The bus server crashes and comes back again and again; the viewer's node may be back before the sender's node.
// A sender that never left is never reported gone.
TEST_F(BusRoomsTest, RepeatedBusOutagesNeverReportASenderThatStayedAsGone) {
    const std::string state_gone = R"({"relay":"state","sender":"gone"})";
    Recorder vb;
    auto sb = b.watch("stays", vb);
    auto sender = a.rooms->claim("stays", [] {});
    ASSERT_TRUE(vb.wait_for_message(state_connected));
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread stream([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            sender->publish(Message::text(packet(i)));
            sent = i + 1;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = vb.all().size();
        server.kill();
        ASSERT_TRUE(vb.wait_for(
            [&](const auto& v) { return std::find(v.begin() + before, v.end(), state_link_down) != v.end(); }));
        server.start();
        const int at_restart = sent;
        ASSERT_TRUE(vb.wait_for([&](const auto& v) { return index_of(v.back()) > at_restart; }, 20s));
    }
    stop = true;
    stream.join();
    const auto seen = vb.all();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), state_gone), 0);
}

// A lap found where the sender streams reaches the room's viewers on every node, between the packets it came
// between, once; it is not the room's last packet for a viewer who comes later.
TEST_F(BusRoomsTest, ToldMessageReachesViewersOnEveryNodeInTheRoomsOrder) {
    const std::string lap = R"({"relay":"lap","session":"1","lap":1})";
    Recorder va, vb;
    auto sender = a.rooms->claim("laps", [] {});
    auto sa = a.watch("laps", va);
    auto sb = b.watch("laps", vb);
    ASSERT_TRUE(vb.wait_for_message(state_connected));
    ASSERT_TRUE(eventually([&] {
        return server.subscribed("node-b", packets_subject("laps")) &&
               server.subscribed("node-b", messages_subject("laps"));
    }));

    for (const auto& p : packets(0, 50)) sender->publish(Message::text(p));
    a.rooms->tell("laps", Message::text(lap));
    for (const auto& p : packets(50, 100)) sender->publish(Message::text(p));
    for (Recorder* v : {&va, &vb}) {
        ASSERT_TRUE(v->wait_for([](const auto& m) { return !m.empty() && m.back() == packet(99); }));
        auto seen = v->all();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), lap), 1);
        auto at = std::find(seen.begin(), seen.end(), lap);
        ASSERT_NE(at, seen.end());
        EXPECT_EQ(*(at - 1), packet(49));
        EXPECT_EQ(v->packets(), packets(0, 100));
    }
    EXPECT_NE(b.rooms->metrics().find("corvane_relay_bus_remote_messages_total{node=\"node-b\"} 1\n"),
              std::string::npos);

    Recorder late;
    auto sl = b.watch("laps", late);
    ASSERT_TRUE(late.wait_for_message(packet(99)));
    const auto first = late.all();
    EXPECT_EQ(std::count(first.begin(), first.end(), lap), 0);
    EXPECT_EQ(late.packets(), packets(99, 100));
}

// What comes on a room's message subject counts only from the node of its current sender, only when it is one
// of the relay's messages, and only after the packet it followed, or a second later when that packet is lost.
TEST_F(BusRoomsTest, MessagesOnTheBusOnlyFromTheSendersNodeAndAfterTheirPacket) {
    Recorder vb;
    BusPeer peer(server.url(), "held");
    ASSERT_TRUE(eventually([&] { return server.subscribed("peer", packets_subject("held")); }));
    auto sender = a.rooms->claim("held", [] {});
    auto sb = b.watch("held", vb);
    ASSERT_TRUE(vb.wait_for_message(state_connected));
    ASSERT_TRUE(eventually([&] { return server.subscribed("node-b", messages_subject("held")); }));
    sender->publish(Message::text(packet(0)));
    ASSERT_TRUE(vb.wait_for_message(packet(0)));
    ASSERT_TRUE(eventually([&] { return peer.last_heard().has_value(); }));
    const ClaimKey key = peer.last_heard()->key;  // the sender's claim, as A puts it on the bus

    auto say = [&](ClaimKey k, std::uint64_t after, const std::string& text) {
        ASSERT_TRUE(peer.link->publish(messages_subject("held"), encode_packet_header({k, after}) + text));
    };
    auto lap = [](int n) { return R"({"relay":"lap","session":"1","lap":)" + std::to_string(n) + "}"; };
    ClaimKey older = key, other_node = key;
    --older.time;
    ++other_node.node;
    say(older, 0, lap(100));       // a sender replaced since
    say(other_node, 0, lap(101));  // a node that holds nothing
    say(key, 0, packet(1000));     // a packet where only the relay's messages go
    say(key, 1, lap(1));           // from the sender's node, after packet 0
    ASSERT_TRUE(vb.wait_for_message(lap(1)));
    auto seen = vb.all();
    for (const auto& ignored : {lap(100), lap(101), packet(1000)})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), ignored), 0) << ignored;
    EXPECT_EQ(seen.back(), lap(1));
    EXPECT_NE(b.rooms->metrics().find("corvane_relay_bus_malformed_total{node=\"node-b\"} 1\n"), std::string::npos);

    // Ahead of its packet: it waits for it. B has the message before A publishes the packet.
    const long before = server.connection_figure("node-b", "out_msgs");
    say(key, 2, lap(2));
    ASSERT_TRUE(eventually([&] { return server.connection_figure("node-b", "out_msgs") > before; }));
    sender->publish(Message::text(packet(1)));
    ASSERT_TRUE(vb.wait_for_message(lap(2)));
    seen = vb.all();
    EXPECT_EQ(seen.end()[-2], packet(1));
    EXPECT_EQ(seen.back(), lap(2));

    // Its packet never comes (lost on the way): a second or two late, but told.
    say(key, 50, lap(3));
    EXPECT_TRUE(vb.wait_for_message(lap(3)));
    EXPECT_EQ(vb.packets(), packets(0, 2));
}

}  // namespace
}  // namespace corvane::relay
