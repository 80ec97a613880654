/*
 * Runs NatsLink objects against a nats-server that some tests kill and start again. One thread
 * runs the io_context, where most handlers put what they receive into Seen collectors while the
 * test's thread waits on them. Each link gets an event collector at its own index. A subscription
 * takes effect on the server some time after the call, so sync() has to come between subscribing
 * on one link and publishing from another.
 */
#include "relay/nats_link.h"
#include "nats_server.h"
#include "relay/bus_subjects.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::NatsServer;

// Collects what a handler sees, from any thread.
template <class T>
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> items;

    void add(T v) {
        std::lock_guard lk(mu);
        items.push_back(std::move(v));
        // Notified with the lock held, so that a waiter cannot return and destroy this object
        // while the condition variable is still in use.
        cv.notify_all();
    }
    // The check runs at once and again after each add, so items that came earlier count. It runs
    // under the lock and must not call get(), which would lock the same mutex again. False means
    // the time ran out.
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done, std::chrono::milliseconds t = 10s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, t, [&] { return done(items); });
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds t = 10s) {
        return wait_for([n](const auto& v) { return v.size() >= n; }, t);
    }
    std::vector<T> get() {
        std::lock_guard lk(mu);
        return items;
    }
};

class NatsLinkTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the links that talk to it.
    NatsServer server;
    boost::asio::io_context io;
    std::thread io_thread;
    // Without this guard run() would return as soon as the context had nothing to do, and later
    // handlers would never run.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    // Each link's callback keeps a plain pointer to its collector. Holding them by unique_ptr
    // keeps those pointers good as the vector grows, and declaring them before the links makes
    // them outlive the links.
    std::vector<std::unique_ptr<Seen<LinkEvent>>> events;
    std::vector<std::unique_ptr<NatsLink>> links;

    void SetUp() override {
        io_thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        // The thread ends before the links are destroyed, so no handler is running on it while
        // they go.
        io_thread.join();
        links.clear();
    }

    NatsLink& link(NatsLinkOptions o = {}) {
        o.urls = {server.url()};
        events.push_back(std::make_unique<Seen<LinkEvent>>());
        auto* ev = events.back().get();
        links.push_back(std::make_unique<NatsLink>(io.get_executor(), o, [ev](LinkEvent e) { ev->add(e); }));
        return *links.back();
    }
    // Runs `f` on the links' executor and waits for it, as the relay calls them.
    void on_io(std::function<void()> f) {
        std::promise<void> done;
        // Capturing by reference works because the caller stays here until the promise is set.
        // Called from the io thread itself this would wait for ever, as that thread has to run the
        // posted work.
        boost::asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    Seen<LinkEvent>& events_of(std::size_t i) { return *events.at(i); }

    // Returns once everything `sub` subscribed before is known to the server for what `pub` publishes next.
    void sync(NatsLink& sub, NatsLink& pub) {
        // A new subject for each call keeps a late probe of an earlier sync from counting for this
        // one.
        static int n = 0;
        std::string subject = "sync." + std::to_string(++n);
        Seen<std::string> seen;
        auto id = sub.subscribe(subject, io.get_executor(), [&](BusMessage m) { seen.add(m.data); });
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_NE(id, 0u);
        // A probe published too early is lost, so it is repeated, up to 500 times 20 ms or about
        // 10 s. The server takes one connection's commands in order: once a probe arrives, the
        // subscriptions made before this one stand too.
        for (int i = 0; i < 500 && !seen.wait_count(1, 20ms); ++i) pub.publish(subject, "probe");
        ASSERT_FALSE(seen.get().empty()) << "the subscription never reached the server";
        sub.unsubscribe(id);
    }
};

TEST_F(NatsLinkTest, DeliversExactBytesInOrderOnlyToTheSubscribedRoom) {
    auto& a = link();
    auto& b = link();
    Seen<std::string> room, star;
    auto id = a.subscribe("room." + room_token("a b.c"), io.get_executor(), [&](BusMessage m) { room.add(m.data); });
    // The token of "*" is 2a, an ordinary subject. Were the star sent as it is, this handler would
    // get the other rooms' messages and the check for a lone marker would fail.
    a.subscribe("room." + room_token("*"), io.get_executor(), [&](BusMessage m) { star.add(m.data); });
    ASSERT_NE(id, 0u);
    sync(a, b);

    std::vector<std::string> sent;
    for (int i = 0; i < 500; ++i) {
        // A zero byte, two bytes that are not UTF-8 and a tail of 0 to 6 characters show up any
        // handling of the data as text or as a C string.
        std::string m = std::to_string(i) + std::string(1, '\0') + "\xff\xfe{\"ver\": 1}" + std::string(i % 7, 'x');
        sent.push_back(m);
        ASSERT_TRUE(b.publish("room." + room_token("a b.c"), m));
        b.publish("room." + room_token("a b.d"), "other room");
    }
    ASSERT_TRUE(room.wait_count(sent.size()));
    EXPECT_EQ(room.get(), sent);

    // After unsubscribing nothing more arrives; the marker on another subject proves the later packets passed.
    on_io([&] { a.unsubscribe(id); });
    sync(a, b);
    b.publish("room." + room_token("a b.c"), "late");
    b.publish("room." + room_token("*"), "marker");
    ASSERT_TRUE(star.wait_count(1));
    EXPECT_EQ(star.get(), std::vector<std::string>{"marker"});
    EXPECT_EQ(room.get().size(), sent.size());
    // The loop published 500 messages to each of two rooms, 1000 in all; the link received 500 of
    // them and the marker, 501. Probes from sync add to both, hence "at least".
    EXPECT_GE(b.stats().published, 1000u);
    EXPECT_GE(a.stats().received, 501u);
}

TEST_F(NatsLinkTest, RequestGetsTheAnswerOrNothingInTime) {
    auto& a = link();
    auto& b = link();
    a.subscribe("svc.echo", io.get_executor(), [&](BusMessage m) { a.publish(m.reply, "re:" + m.data); });
    a.subscribe("svc.silent", io.get_executor(), [](BusMessage) {});
    sync(a, b);

    // An answer, or the server's word that nobody listens, comes long before a request's minute is up: within
    // the 10 s the test waits. Silence ends only with the request's time-out, never before it.
    struct Case {
        std::string subject;
        std::chrono::milliseconds timeout;
        std::optional<std::string> answer;
    } cases[] = {
        {"svc.echo", 60s, "re:hi"},
        {"svc.nobody", 60s, std::nullopt},
        {"svc.silent", 300ms, std::nullopt},
    };
    for (const auto& c : cases) {
        Seen<std::optional<std::string>> got;
        auto start = std::chrono::steady_clock::now();
        b.request(c.subject, "hi", c.timeout, [&](std::optional<std::string> r) { got.add(std::move(r)); });
        ASSERT_TRUE(got.wait_count(1, 10s)) << c.subject;
        // Only svc.silent, with 300 ms, is checked for ending too early; the 60 s cases are held
        // to the 10 s wait above.
        if (c.timeout < 10s) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout) << c.subject;
        }
        EXPECT_EQ(got.get(), std::vector{c.answer}) << c.subject;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(got.get().size(), 1u) << "answered twice: " << c.subject;
    }
}

TEST_F(NatsLinkTest, ServerKilledAndRestartedLinkReconnectsAndKeepsSubscriptions) {
    auto& a = link();
    auto& b = link();
    Seen<std::string> got;
    a.subscribe("live", io.get_executor(), [&](BusMessage m) { got.add(m.data); });
    sync(a, b);
    b.publish("live", "before");
    ASSERT_TRUE(got.wait_count(1));

    server.kill();
    // Looks at the newest event only, so the "connected" from the start cannot satisfy a wait for
    // a later state.
    auto saw = [](LinkEvent e) { return [e](const std::vector<LinkEvent>& v) { return !v.empty() && v.back() == e; }; };
    ASSERT_TRUE(events_of(0).wait_for(saw(LinkEvent::disconnected)));
    ASSERT_TRUE(events_of(1).wait_for(saw(LinkEvent::disconnected)));
    EXPECT_FALSE(a.up());
    // Read once the link is known to be down, so the refused publish accounts for the whole
    // difference.
    auto dropped = b.stats().dropped;
    EXPECT_FALSE(b.publish("live", "while down"));
    EXPECT_EQ(b.stats().dropped, dropped + 1);

    server.start();
    ASSERT_TRUE(events_of(0).wait_for(saw(LinkEvent::reconnected)));
    ASSERT_TRUE(events_of(1).wait_for(saw(LinkEvent::reconnected)));
    EXPECT_TRUE(a.up());
    sync(a, b);
    // Nothing here subscribes to "live" again: "after" arrives only if the link restored the
    // subscription itself. "while down" must not turn up between the two.
    b.publish("live", "after");
    ASSERT_TRUE(got.wait_count(2));
    EXPECT_EQ(got.get(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(a.stats().reconnects, 1u);
    EXPECT_EQ(a.stats().disconnects, 1u);
}

TEST_F(NatsLinkTest, LinkMadeWhileTheServerIsDownConnectsLater) {
    server.kill();
    auto& a = link();
    EXPECT_FALSE(a.up());
    Seen<std::string> got;
    // Subscribing without a connection still gives a usable id, and the subscription takes effect
    // once the server is there.
    ASSERT_NE(a.subscribe("early", io.get_executor(), [&](BusMessage m) { got.add(m.data); }), 0u);
    server.start();
    ASSERT_TRUE(events_of(0).wait_count(1));
    // The first connection is reported as connected, not reconnected, however late it comes.
    EXPECT_EQ(events_of(0).get().front(), LinkEvent::connected);
    auto& b = link();
    sync(a, b);
    b.publish("early", "x");
    EXPECT_TRUE(got.wait_count(1));
}

TEST_F(NatsLinkTest, HandlerThatFallsBehindDropsAndCountsTheRest) {
    NatsLinkOptions o;
    o.max_posted = 10;
    auto& a = link(o);
    auto& b = link();
    boost::asio::io_context paused;  // not run until the end: the handler is stuck
    std::vector<std::string> got;
    a.subscribe("fast", paused.get_executor(), [&](BusMessage m) { got.push_back(m.data); });
    sync(a, b);
    for (int i = 0; i < 100; ++i) b.publish("fast", std::to_string(i));
    // Of 100 messages the first 10 fill the limit and 90 are dropped. Waiting for that count means
    // all have been dealt with before the handler gets to run.
    ASSERT_TRUE(eventually([&] { return a.stats().dropped == 90; }));
    // No work guard holds this context, so run() returns after the ten waiting handlers. They run
    // on the test's own thread, which is why got needs no lock.
    paused.run();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

}  // namespace
}  // namespace corvane::relay
