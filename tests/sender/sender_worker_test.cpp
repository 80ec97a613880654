// The worker against the loopback relay fixture: streaming, rooms, TLS trust, retries and every way a relay can
// misbehave.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "relay_fixture.h"
#include "sender/sender_worker.h"
#include "telemetry/simulated_source.h"
#include "test_certs.h"
#include "test_env.h"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The CA that the worker trusts through SSL_CERT_FILE, made fresh for each test process.
const Pem& trusted_ca() {
    // Made on the first call and then shared. The store file that main writes and the leaf
    // certificates signed in the tests must come from the same CA, or verification would fail.
    static const Pem ca = make_ca("Corvane Test CA");
    return ca;
}

// The chain holds the leaf first and its issuer after it, the order TLS expects. alt_names lists
// the DNS names and IP addresses the leaf is valid for.
RelayFixture::Tls tls_for(const Pem& ca, const std::string& alt_names) {
    Pem leaf = make_server_cert(ca, "relay", alt_names);
    return {leaf.cert + ca.cert, leaf.key};
}

// What the worker reported, with when.
class StatusLog {
public:
    void add(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            // The time is read under the lock, so the order of the entries and their times agree.
            entries_.push_back({Clock::now(), text});
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without blocking
        // on this thread.
        changed_.notify_all();
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.text);
        return out;
    }
    std::vector<std::pair<Clock::time_point, std::string>> timed() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<Clock::time_point, std::string>> out;
        for (const auto& e : entries_) out.push_back({e.at, e.text});
        return out;
    }
    // Waits until `count` texts starting with `prefix` have been reported.
    bool wait_for(const std::string& prefix, int count = 1, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock lock(mutex_);
        // Each wake counts again from the first entry, so texts reported before the call count too
        // and a test may ask late without missing one. The result is false when the timeout passes
        // first.
        return changed_.wait_for(lock, timeout, [&] {
            int seen = 0;
            for (const auto& e : entries_) seen += e.text.starts_with(prefix);
            return seen >= count;
        });
    }

private:
    struct Entry {
        Clock::time_point at;
        std::string text;
    };
    // Mutable because the const readers lock it as well.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// A room provider that a test can change while the worker runs. The worker's callback calls get
// while the test thread calls set or fail, so each of them takes the lock. Once fail has been
// called, every later get throws, whatever room is set.
class RoomBox {
public:
    explicit RoomBox(std::optional<std::string> room) : room_(std::move(room)) {}
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        if (fail_) throw std::runtime_error("the room field is gone");
        return room_;
    }
    void set(std::optional<std::string> room) {
        std::lock_guard lock(mutex_);
        room_ = std::move(room);
    }
    void fail() {
        std::lock_guard lock(mutex_);
        fail_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> room_;
    bool fail_ = false;
};

// A worker wired to a room box and a status log that outlive it, stopped and joined at the end of the test.
struct Rig {
    std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
    std::shared_ptr<RoomBox> room;
    std::shared_ptr<SenderWorker> worker;

    Rig(std::string endpoint, std::optional<std::string> initial_room, std::string token = "",
        std::function<void(SenderOptions&)> tweak = {})
        : room(std::make_shared<RoomBox>(std::move(initial_room))) {
        SenderOptions options{std::move(endpoint), std::move(token), std::make_shared<SimulatedSource>()};
        // The tweak runs before the options are moved into the worker, so a test's time scale and
        // time-outs are in place before the first start.
        if (tweak) tweak(options);
        // The callbacks capture copies of the shared pointers and not the Rig itself, so a late
        // call from the worker still finds a live room box and log.
        worker = SenderWorker::create([box = room] { return box->get(); },
                                      [log = log](const std::string& text) { log->add(text); }, std::move(options));
    }
    ~Rig() {
        // The stop has to come first: join alone does not end a run and would wait out its limit
        // on a worker that is still streaming.
        worker->stop();
        worker->join(10.0);
    }
};

// Used where a test has to see a retry or a repeated prompt without waiting in real time. The
// scale is captured by value because the returned function runs later, in Rig's constructor, when
// this call has ended.
auto fast(double scale = 0.04) {
    return [scale](SenderOptions& o) { o.time_scale = scale; };
}

// The connection count is tested first, since the connection asked for may not have been opened
// yet and indexing it would run past the end.
bool has_messages(const std::vector<RecordedConnection>& c, std::size_t conn, std::size_t n) {
    return c.size() > conn && c[conn].messages.size() >= n;
}

// Returns the packet's t, or -1 when the text is not exactly one packet. The pattern is anchored
// at both ends and fixes key order and spacing, so an added, missing or reordered key counts as no
// packet. It is static so that it is compiled once and not for each packet.
double packet_t(const std::string& packet) {
    static const std::regex re(
        R"re(^\{"ver": 1, "t": ([0-9.e+-]+), "x_pct": [0-9.e+-]+, "vals": \{"Speed": [0-9.e+-]+, "Throttle": [0-9.e+-]+, "Brake": [0-9.e+-]+, "Gear": [0-9]+, "SteeringWheelAngle": [0-9.e+-]+, "RPM": [0-9.e+-]+\}\}$)re");
    std::smatch m;
    if (!std::regex_match(packet, m, re)) return -1.0;
    return std::stod(m[1].str());
}

}  // namespace

TEST(SenderWorker, StreamsPacketsUntilStoppedAndRestartsTimeOnANewRun) {
    RelayFixture relay;
    // The spaces around the room and the & in the token are there to be trimmed and encoded: the
    // target checked below holds 123456 and s%26cret.
    Rig rig(relay.url(), " 123456 ", "s&cret");

    rig.worker->start();
    // start returns while the connection is still being opened, so connected is read only after
    // packets have arrived.
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 0, 30); }));
    EXPECT_TRUE(rig.worker->connected);
    rig.worker->stop();
    rig.worker->join(5.0);
    EXPECT_FALSE(rig.worker->running());
    EXPECT_FALSE(rig.worker->connected);

    const auto first = relay.connections().at(0);
    EXPECT_EQ(first.target, "/ws?room=123456&token=s%26cret");
    // The relay may notice the close after join has returned here, so the close code is read only
    // once the connection is marked as ended. Code 1000 is the WebSocket normal closure.
    ASSERT_TRUE(relay.wait_until([](auto& c) { return c[0].ended; }));
    EXPECT_EQ(relay.connections()[0].close_code, 1000);
    double previous = -1.0;
    for (const std::string& packet : first.messages) {
        const double t = packet_t(packet);
        ASSERT_GE(t, 0.0) << "not a packet: " << packet;
        // Strictly greater, so two packets with the same time fail too. Starting at -1 lets the
        // first packet have a time of 0.
        EXPECT_GT(t, previous);
        previous = t;
    }
    EXPECT_LT(packet_t(first.messages.front()), 0.5);

    const auto texts = rig.log->texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Connecting… " + relay.url() + "?room=123456");
    EXPECT_EQ(texts[1], "Connected (room 123456)");
    EXPECT_EQ(texts.back(), "Stopped.");
    // Searching for the tail of the token catches both of its forms, since the encoded s%26cret
    // contains cret just as the plain one does.
    for (const auto& text : texts) EXPECT_EQ(text.find("cret"), std::string::npos) << text;

    // A second run opens a new connection whose clock starts again.
    rig.worker->start();
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 1, 3); }));
    EXPECT_LT(packet_t(relay.connections()[1].messages.front()), 0.5);
    // previous still holds the last packet time of the first run, so a clock carried over into the
    // second run would fail here.
    EXPECT_LT(packet_t(relay.connections()[1].messages.front()), previous);
}

TEST(SenderWorker, QueryCarriesTheTrimmedEncodedRoomAndTheTokenOnlyWhenSet) {
    struct Case {
        const char* room;
        const char* token;
        const char* target;
        const char* connected;
    };
    RelayFixture relay;
    // The relay is shared by the cases and keeps its connections in order, so case 0 reads
    // connection 0 and case 1 reads connection 1.
    int index = 0;
    for (const Case& c : {Case{"\t r1  ", "", "/ws?room=r1", "Connected (room r1)"},
                          Case{" a b&token=x#y ", "t0k", "/ws?room=a%20b%26token%3Dx%23y&token=t0k",
                               "Connected (room a b&token=x#y)"}}) {
        Rig rig(relay.url(), c.room, c.token);
        rig.worker->start();
        ASSERT_TRUE(relay.wait_until([&](auto& conns) { return has_messages(conns, index, 1); }));
        EXPECT_EQ(relay.connections()[index].target, c.target);
        ASSERT_TRUE(rig.log->wait_for("Connected"));
        // Entry 1 follows the Connecting line. The status shows the room trimmed but not encoded,
        // unlike the target.
        EXPECT_EQ(rig.log->texts()[1], c.connected);
        ++index;
    }
}

TEST(SenderWorker, StreamsOverTlsToTrustedRelayByAddressOrName) {
    // The certificate needs both kinds of name: an address that is dialled is matched against the
    // IP entries, and localhost against the DNS entry.
    RelayFixture relay(tls_for(trusted_ca(), "DNS:localhost,IP:127.0.0.1,IP:::1"));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Rig rig(relay.url(host), "r1");
        rig.worker->start();
        ASSERT_TRUE(rig.log->wait_for("Connected")) << host << ": " << rig.log->texts().back();
        // The count includes this host's own connection, so its index is one less: 0 for the first
        // host and 1 for the second.
        const std::size_t before = relay.connections().size();
        ASSERT_TRUE(relay.wait_until([&](auto& c) { return has_messages(c, before - 1, 5); }));
    }
}

TEST(SenderWorker, RefusesUntrustedOrMismatchedCertificates) {
    const Pem stranger = make_ca("Somebody Else");
    // The first certificate has fitting names but a CA outside the store; the second comes from
    // the trusted CA but names another host. Either fault alone must be enough for a refusal.
    for (const RelayFixture::Tls& tls :
         {tls_for(stranger, "DNS:localhost,IP:127.0.0.1"), tls_for(trusted_ca(), "DNS:relay.example")}) {
        RelayFixture relay(tls);
        Rig rig(relay.url(), "r1", "", fast());
        rig.worker->start();
        // A second Connecting shows that the refusal led to a retry, and that the Disconnected
        // line between the two is already in the log.
        ASSERT_TRUE(rig.log->wait_for("Connecting", 2));
        const auto texts = rig.log->texts();
        EXPECT_EQ(texts[1], "Disconnected: certificate verify failed");
        EXPECT_TRUE(relay.connections().empty());
    }
}

TEST(SenderWorker, FollowsRoomChangesAndClearing) {
    RelayFixture relay;
    Rig rig(relay.url(), "r1");
    rig.worker->start();
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 0, 5); }));

    rig.room->set("r2");
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 1, 5); }));
    EXPECT_EQ(relay.connections()[1].target, "/ws?room=r2");

    rig.room->set("   ");
    // Asking for the third prompt shows that it is repeated for as long as the room stays blank.
    ASSERT_TRUE(rig.log->wait_for("Enter a room", 3));
    EXPECT_FALSE(rig.worker->connected);
    rig.room->set(std::nullopt);  // a provider that returns nothing means no room as well
    // The count is a total over the whole log, so it rises from 3 to 5 to ask for further prompts
    // after the room has turned from blank to nothing.
    ASSERT_TRUE(rig.log->wait_for("Enter a room", 5));
    rig.room->set("r3");
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 2, 1); }));
    ASSERT_TRUE(relay.wait_until([](auto& c) { return c[0].ended && c[1].ended; }));
    EXPECT_EQ(relay.connections()[0].close_code, 1000);
    EXPECT_EQ(relay.connections()[1].close_code, 1000);

    // No retry delay anywhere: each change goes straight to the next step.
    std::vector<std::string> texts = rig.log->texts();
    std::vector<std::string> steps;
    // Equal texts in a row are folded into one, because how many prompts appear depends on timing
    // while the order of the different steps does not.
    for (const auto& t : texts)
        if (steps.empty() || steps.back() != t) steps.push_back(t);
    const std::string base = relay.url() + "?room=";
    // A blank room is shown as ∅. The change from blank to nothing adds no step, since both mean
    // no room, and no Disconnected line appears, since a room change is not a failure.
    const std::vector<std::string> expected = {
        "Connecting… " + base + "r1",      "Connected (room r1)",        "Room changed → reconnecting to r2…",
        "Connecting… " + base + "r2",      "Connected (room r2)",        "Room changed → reconnecting to ∅…",
        "Enter a room and click Connect.", "Connecting… " + base + "r3", "Connected (room r3)"};
    EXPECT_EQ(steps, expected);
}

TEST(SenderWorker, RetriesOnTheRealScheduleAndAStopCutsTheWaitShort) {
    // Nobody listens on this port, so each attempt is refused quickly and the gaps in the log are
    // almost purely the schedule's own waits.
    Rig rig("ws://127.0.0.1:" + std::to_string(unused_port()) + "/ws", "r1");
    rig.worker->start();
    // Six failures span five waits, 1 + 1.5 + 2.75 + 4.75 + 8.25 = 18.25 seconds, so the limit of
    // 40 leaves more than 20 seconds for a slow machine.
    ASSERT_TRUE(rig.log->wait_for("Disconnected", 6, 40s));
    const auto failed_at = Clock::now();
    EXPECT_FALSE(rig.worker->connected);
    std::this_thread::sleep_for(300ms);  // inside the 10-second wait
    const auto stop_at = Clock::now();
    rig.worker->stop();
    ASSERT_TRUE(rig.log->wait_for("Stopped."));
    const auto timed = rig.log->timed();
    // The wait is cut within a quarter second; a busy machine adds its own delay, which stays far below the nine
    // seconds the wait had left.
    EXPECT_LT(timed.back().first - stop_at, 2s);
    EXPECT_LT(timed.back().first - failed_at, 5s);

    std::vector<double> waits;
    for (std::size_t i = 0; i + 1 < timed.size(); ++i) {
        if (timed[i].second.starts_with("Disconnected: ")) {
            EXPECT_EQ(timed[i].second, "Disconnected: Connection refused");
            // The sixth failure is followed by the stop and not by a new attempt, so its cut wait
            // is left out of the measurement.
            if (timed[i + 1].second.starts_with("Connecting… "))
                waits.push_back(std::chrono::duration<double>(timed[i + 1].first - timed[i].first).count());
        }
    }
    // Never shorter than the schedule; longer only by what a busy machine adds to each quarter-second sleep,
    // never as long as the step after it.
    const std::vector<double> expected = {1.0, 1.5, 2.75, 4.75, 8.25, 10.0};
    // expected has one value more than there are waits: the final 10.0 serves only as the upper
    // bound of the 8.25-second wait.
    ASSERT_EQ(waits.size(), expected.size() - 1);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_GE(waits[i], expected[i] - 0.01) << "wait " << i;
        EXPECT_LT(waits[i], expected[i + 1]) << "wait " << i;
    }
}

TEST(SenderWorker, EveryMisbehaviourOfTheRelayIsADisconnectFollowedByARetry) {
    struct Case {
        const char* name;
        Misbehaviour misbehaviour;
        int count;
        std::string expected;
    };
    for (const Case& c : {
             Case{"silent upgrade", Misbehaviour::silent_upgrade, 0,
                  "Disconnected: The socket was closed due to a timeout"},
             Case{"close mid-stream", Misbehaviour::close_after, 5,
                  "Disconnected: The WebSocket stream was gracefully closed at both endpoints"},
             Case{"oversized message", Misbehaviour::oversized_message, 2,
                  "Disconnected: The WebSocket message exceeded the locally configured limit"},
             Case{"stops reading", Misbehaviour::stop_reading, 0,
                  "Disconnected: The socket was closed due to a timeout"},
         }) {
        RelayFixture relay;
        // Set before the worker exists, so that its very first connection already misbehaves.
        relay.misbehave(c.misbehaviour, c.count);
        // Short time-outs where a time-out is the point; elsewhere one long enough that a loaded machine's delay
        // never turns into a time-out that hides the misbehaviour under test.
        const bool times_out = c.expected.ends_with("due to a timeout");
        Rig rig(relay.url(), "r1", "", [times_out](SenderOptions& o) {
            o.time_scale = 0.04;
            o.open_timeout = times_out ? 500ms : 30s;
            o.idle_timeout = times_out ? 600ms : 30s;
        });
        rig.worker->start();
        ASSERT_TRUE(rig.log->wait_for("Disconnected")) << c.name;
        EXPECT_FALSE(rig.worker->connected) << c.name;
        ASSERT_TRUE(rig.log->wait_for("Connecting", 2)) << c.name;
        std::string disconnected;
        // The text is searched for and not read at a fixed index, because a Connected line comes
        // before it in the cases where the upgrade succeeds. When several are logged, the last one
        // is kept.
        for (const auto& t : rig.log->texts())
            if (t.starts_with("Disconnected")) disconnected = t;
        EXPECT_EQ(disconnected, c.expected) << c.name;
    }

    // These attempts fail before a connection is open, so no Connected line intervenes and the
    // failure is the second text. An unusable address is retried just like a refused one, as the
    // wait for a second Connecting shows.
    for (const auto& [endpoint, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "Disconnected: no relay address is set"},
             {"https://relay.example/ws", "Disconnected: the relay address must start with ws:// or wss://"},
             {"ws://127.0.0.1:" + std::to_string(unused_port()) + "/ws", "Disconnected: Connection refused"}}) {
        Rig rig(endpoint, "r1", "", fast());
        rig.worker->start();
        ASSERT_TRUE(rig.log->wait_for("Connecting", 2)) << endpoint;
        EXPECT_EQ(rig.log->texts()[1], expected);
    }
}

TEST(SenderWorker, AnswersPingsAndKeepsStreaming) {
    RelayFixture relay;
    relay.misbehave(Misbehaviour::ping);
    Rig rig(relay.url(), "r1");
    rig.worker->start();
    // Both conditions sit in one predicate because the pong may arrive before or after the
    // thirtieth packet. has_messages goes first, as it guards the access to c[0].
    ASSERT_TRUE(relay.wait_until([](auto& c) { return has_messages(c, 0, 30) && c[0].pongs == 1; }));
    for (const auto& t : rig.log->texts()) EXPECT_FALSE(t.starts_with("Disconnected")) << t;
}

TEST(SenderWorker, KeepsADeadButOpenConnectionAliveWithPingsUntilItTimesOut) {
    // A relay that reads but never answers anything still gets pinged: the client sends a ping at half the
    // idle time, and the connection ends only when nothing came back for the whole of it.
    RelayFixture relay;
    relay.misbehave(Misbehaviour::stop_reading);
    Rig rig(relay.url(), "r1", "", [](SenderOptions& o) { o.idle_timeout = 800ms; });
    rig.worker->start();
    ASSERT_TRUE(rig.log->wait_for("Connected"));
    // Read after the worker has reported Connected, so slightly later than the real opening. The
    // bound of 700 ms below leaves 100 ms for that against the idle time of 800 ms.
    const auto opened = Clock::now();
    ASSERT_TRUE(rig.log->wait_for("Disconnected"));
    EXPECT_GE(Clock::now() - opened, 700ms);
}

TEST(SenderWorker, StartWhileRunningJoinWithoutStartAndConnectedOnlyWhileStreaming) {
    RelayFixture relay;
    relay.misbehave(Misbehaviour::silent_upgrade);
    // With the upgrade left unanswered, the worker stays in its opening phase for up to 2 seconds,
    // so the checks made 300 ms after the second start still find it running but not connected.
    Rig rig(relay.url(), "r1", "", [](SenderOptions& o) { o.open_timeout = 2s; });

    const auto before = Clock::now();
    rig.worker->join();  // never started: returns at once
    rig.worker->join(1.0);
    EXPECT_LT(Clock::now() - before, 500ms);  // far from the second join(1.0) would wait for a running worker

    rig.worker->start();
    ASSERT_TRUE(rig.log->wait_for("Connecting"));
    rig.worker->start();  // already running: nothing happens
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rig.worker->running());
    EXPECT_FALSE(rig.worker->connected);  // still opening
    // Counted after the pause, so a second run wrongly begun by the second start would have had
    // time to report a Connecting of its own.
    int connecting = 0;
    for (const auto& t : rig.log->texts()) connecting += t.starts_with("Connecting");
    EXPECT_EQ(connecting, 1);
}

TEST(SenderWorker, ErrorOutsideTheConnectionEndsTheRunWithLoopError) {
    // Without a room the worker stays at the prompt and keeps asking the box for one, so nothing
    // is dialled and the exception from get arises outside a connection.
    Rig rig("ws://127.0.0.1:1/ws", std::nullopt, "", fast());
    rig.worker->start();
    ASSERT_TRUE(rig.log->wait_for("Enter a room", 2));
    rig.room->fail();
    ASSERT_TRUE(rig.log->wait_for("Loop error"));
    // No stop is requested before this join: the error has to end the run by itself.
    rig.worker->join(2.0);
    EXPECT_FALSE(rig.worker->running());
    EXPECT_EQ(rig.log->texts().back(), "Loop error: the room field is gone");
    EXPECT_FALSE(rig.worker->connected);
}

// The trust settings must be in the environment before the first test starts a worker. The process
// id in the file name keeps test processes that run side by side from overwriting each other's
// store.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The worker uses the system's trust store; point it at a store holding only the test CA.
    const auto store =
        std::filesystem::temp_directory_path() / ("corvane-test-ca-" + std::to_string(process_id()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads it.
    std::ofstream(store) << trusted_ca().cert;
    set_env("SSL_CERT_FILE", store.string());
    // OpenSSL also looks up CAs in the directory named here, so a value inherited from the caller
    // could add trust beyond the test CA.
    unset_env("SSL_CERT_DIR");
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove(store);
    return result;
}
