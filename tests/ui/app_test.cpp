// The window's behaviour on a fake view: the test is the GUI thread, delivers posted texts when it chooses and
// moves the clock itself. Workers are real and stream to a loopback relay.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_view.h"
#include "relay_fixture.h"
#include "telemetry/simulated_source.h"
#include "ui/app.h"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

struct AppRig {
    RelayFixture relay;
    FakeView view;
    std::unique_ptr<App> app;

    explicit AppRig(std::string room = "r1", const std::function<void(SenderOptions&)>& tweak = {}) {
        SenderOptions options{relay.url(), "", std::make_shared<SimulatedSource>()};
        if (tweak) tweak(options);
        view.on_destroy = [this] { app->window_destroyed(); };
        app = std::make_unique<App>(view, std::move(room), std::move(options));
    }
    ~AppRig() {
        if (!app) return;
        app->worker->stop();
        app->worker->join(5.0);
    }

    // Presses Connect and waits until the worker streams.
    void connect() {
        app->on_toggle();
        ASSERT_TRUE(view.deliver_until_status("Connected (room ")) << view.status();
        ASSERT_TRUE(app->worker->connected);
    }
    bool streaming(std::size_t connection, std::size_t packets = 3) {
        return relay.wait_until(
            [&](auto& c) { return c.size() > connection && c[connection].messages.size() >= packets; });
    }
};

// Whether `text` was shown at least once from the `from`-th status on.
bool shown_since(const FakeView& view, std::size_t from, const std::string& text) {
    return std::find(view.statuses.begin() + from, view.statuses.end(), text) != view.statuses.end();
}

bool ended(const std::weak_ptr<SenderWorker>& worker) {
    auto w = worker.lock();
    if (!w) return true;
    w->join(5.0);
    return !w->running();
}

}  // namespace

TEST(App, StartsIdleAndRefreshesTheCaptionFromTheConnection) {
    AppRig rig("246810");
    EXPECT_EQ(rig.view.statuses, std::vector<std::string>{"Idle."});
    EXPECT_EQ(rig.app->status_var(), "Idle.");
    EXPECT_EQ(rig.view.caption(), "Connect");
    EXPECT_EQ(rig.app->room_var(), "246810");
    EXPECT_EQ(rig.app->get_room(), "246810");
    EXPECT_FALSE(rig.app->worker->running());

    rig.app->room_edited("  r1 ");
    EXPECT_EQ(rig.app->get_room(), "  r1 ");  // untrimmed: trimming is the worker's
    rig.connect();
    EXPECT_EQ(rig.view.caption(), "Disconnect");
    EXPECT_EQ(rig.app->status_var(), "Connected (room r1)");
    ASSERT_TRUE(rig.streaming(0));
    EXPECT_EQ(rig.relay.connections()[0].target, "/ws?room=r1");

    // The caption follows the flag four times a second, and the tick keeps itself going.
    rig.app->worker->connected = false;
    rig.view.advance(249);
    EXPECT_EQ(rig.view.caption(), "Disconnect");
    rig.view.advance(1);
    EXPECT_EQ(rig.view.caption(), "Connect");
    rig.app->worker->connected = true;
    rig.view.advance(250);
    EXPECT_EQ(rig.view.caption(), "Disconnect");
    EXPECT_EQ(rig.view.timers(), 1u);
}

TEST(App, APressWhileTheWorkerRunsWithoutAConnectionLeavesItRunning) {
    struct Case {
        const char* name;
        std::string room;
        bool refused;  // the relay cannot be reached: the worker waits to retry
        const char* waiting_status;
    };
    for (const Case& c : {Case{"no room", "", false, "Enter a room and click Connect."},
                          Case{"retry wait", "r1", true, "Disconnected: "}}) {
        SCOPED_TRACE(c.name);
        AppRig rig(c.room, [&](SenderOptions& o) {
            if (c.refused) o.endpoint = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/ws";
        });
        rig.app->on_toggle();
        EXPECT_EQ(rig.view.caption(), "Disconnect");
        ASSERT_TRUE(rig.view.deliver_until_status(c.waiting_status)) << rig.view.status();
        rig.view.advance(250);
        EXPECT_EQ(rig.view.caption(), "Connect");  // running, not connected

        const std::shared_ptr<SenderWorker> running = rig.app->worker;
        rig.app->on_toggle();
        EXPECT_EQ(rig.view.caption(), "Disconnect");
        EXPECT_EQ(rig.app->worker, running);
        EXPECT_FALSE(running->stop_evt.is_set());
        rig.view.advance(1000);  // no restart comes
        EXPECT_EQ(rig.app->worker, running);
        EXPECT_TRUE(running->running());
        EXPECT_EQ(rig.view.caption(), "Connect");

        if (!c.refused) {
            // Typing a room is enough: the same worker connects without another press.
            rig.app->room_edited("r9");
            ASSERT_TRUE(rig.view.deliver_until_status("Connected (room r9)"));
            EXPECT_EQ(rig.app->worker, running);
            rig.view.advance(250);
            EXPECT_EQ(rig.view.caption(), "Disconnect");
        }
    }
}

TEST(App, DisconnectStopsTheWorkerAndPutsAFreshIdleOneInPlace150msLater) {
    AppRig rig;
    rig.connect();
    ASSERT_TRUE(rig.streaming(0));
    const std::weak_ptr<SenderWorker> old = rig.app->worker;

    rig.app->on_toggle();
    EXPECT_TRUE(rig.app->worker->stop_evt.is_set());
    rig.view.advance(149);
    EXPECT_EQ(rig.app->worker, old.lock());
    rig.view.advance(1);
    EXPECT_NE(rig.app->worker, old.lock());
    EXPECT_FALSE(rig.app->worker->running());
    EXPECT_EQ(rig.view.caption(), "Connect");

    // The stopped worker's last word still reaches the status line: its successor has not started.
    ASSERT_TRUE(rig.view.deliver_until_status("Stopped."));
    ASSERT_TRUE(rig.relay.wait_until([](auto& c) { return c[0].ended; }));
    EXPECT_EQ(rig.relay.connections()[0].close_code, 1000);

    rig.connect();
    ASSERT_TRUE(rig.streaming(1));
    EXPECT_TRUE(ended(old));
}

TEST(App, PressesBetweenAStopAndTheRestartGoToTheFreshWorkerOnly) {
    struct Case {
        int presses;
        bool old_thread_ended_first;  // the worst case: a start() on the old worker would begin a new run
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, true}, Case{1, false}}) {
        SCOPED_TRACE("presses " + std::to_string(c.presses) + (c.old_thread_ended_first ? ", old ended" : ""));
        AppRig rig;
        rig.connect();
        const std::weak_ptr<SenderWorker> old = rig.app->worker;

        rig.view.advance(200);
        rig.app->on_toggle();  // Disconnect at 200 ms: the restart is due at 350 ms, a tick at 250 ms
        if (c.old_thread_ended_first) {
            ASSERT_TRUE(ended(old));
        }
        for (int i = 0; i < c.presses; ++i) rig.app->on_toggle();
        const bool wanted = c.presses % 2 == 1;
        if (c.presses > 0) {
            EXPECT_EQ(rig.view.caption(), wanted ? "Disconnect" : "Connect");
        }
        const std::size_t before = rig.view.statuses.size();
        rig.view.advance(149);  // the tick keeps the caption the presses asked for
        EXPECT_EQ(rig.view.caption(), wanted ? "Disconnect" : "Connect");
        EXPECT_EQ(rig.app->worker, old.lock());

        rig.view.advance(1);
        ASSERT_NE(rig.app->worker, old.lock());
        EXPECT_EQ(rig.app->worker->running(), wanted);
        EXPECT_EQ(rig.view.caption(), wanted ? "Disconnect" : "Connect");
        if (wanted) {
            ASSERT_TRUE(rig.view.deliver_until([&] { return shown_since(rig.view, before, "Connected (room r1)"); }));
        }
        EXPECT_TRUE(ended(old));
        rig.view.deliver();
        EXPECT_EQ(rig.relay.connections().size(), wanted ? 2u : 1u);
    }
}

TEST(App, AReplacedWorkersTextsShowUntilItsSuccessorStarts) {
    // The relay never answers the closing handshake, so the old worker says "Stopped." only after its close
    // time-out, long after the fresh worker took over. The test delivers its texts only after it has ended.
    struct Case {
        const char* name;
        int presses_in_interval;
        bool press_after_restart;
        bool stopped_shown;
    };
    for (const Case& c : {Case{"successor idle", 0, false, true}, Case{"successor started by a press", 0, true, false},
                          Case{"successor started by the restart", 1, false, false}}) {
        SCOPED_TRACE(c.name);
        AppRig rig("r1", [](SenderOptions& o) { o.close_timeout = 500ms; });
        rig.relay.misbehave(Misbehaviour::stop_reading);
        rig.connect();
        rig.relay.misbehave(Misbehaviour::none);
        const std::weak_ptr<SenderWorker> old = rig.app->worker;

        rig.app->on_toggle();
        for (int i = 0; i < c.presses_in_interval; ++i) rig.app->on_toggle();
        rig.view.advance(150);
        if (c.press_after_restart) rig.app->on_toggle();
        const bool started = c.presses_in_interval % 2 == 1 || c.press_after_restart;
        ASSERT_EQ(rig.app->worker->running(), started);
        const std::size_t before = rig.view.statuses.size();

        ASSERT_TRUE(ended(old));  // its "Stopped." now waits in the queue
        if (started) {
            ASSERT_TRUE(rig.view.deliver_until([&] { return shown_since(rig.view, before, "Connected (room r1)"); }));
        } else {
            rig.view.deliver();
        }
        const std::vector<std::string> after(rig.view.statuses.begin() + before, rig.view.statuses.end());
        EXPECT_EQ(std::count(after.begin(), after.end(), "Stopped."), c.stopped_shown ? 1 : 0);
        EXPECT_EQ(rig.app->status_var(), c.stopped_shown ? "Stopped." : "Connected (room r1)");
        rig.view.advance(250);
        EXPECT_EQ(rig.view.caption(), started ? "Disconnect" : "Connect");
    }
}

TEST(App, CloseStopsTheWorkerWaitsAndDestroysTheWindow) {
    struct Case {
        const char* name;
        bool restart_pending;    // Disconnect and Connect pressed, the fresh worker due in 150 ms
        bool window_goes_later;  // the toolkit deletes the window after on_close has returned
    };
    for (const Case& c : {Case{"streaming", false, false}, Case{"in the restart interval", true, true}}) {
        SCOPED_TRACE(c.name);
        AppRig rig;
        if (c.window_goes_later) rig.view.on_destroy = nullptr;
        rig.connect();
        ASSERT_TRUE(rig.streaming(0));
        const std::shared_ptr<SenderWorker> worker = rig.app->worker;
        if (c.restart_pending) {
            rig.app->on_toggle();
            rig.app->on_toggle();
        }

        rig.app->on_close();
        EXPECT_TRUE(rig.view.destroyed);
        // Stopped: the relay sees a normal close.
        EXPECT_TRUE(worker->stop_evt.is_set());
        ASSERT_TRUE(rig.relay.wait_until([](auto& c) { return c[0].ended; }));
        EXPECT_EQ(rig.relay.connections()[0].close_code, 1000);

        // From the close on nothing more reaches the window: queued texts, the tick, a due restart, the room
        // provider.
        const auto statuses = rig.view.statuses;
        const auto captions = rig.view.captions;
        rig.view.deliver();
        rig.view.advance(1000);
        EXPECT_EQ(rig.view.statuses, statuses);
        EXPECT_EQ(rig.view.captions, captions);
        EXPECT_EQ(rig.app->worker, worker);
        EXPECT_THROW(rig.app->get_room(), std::runtime_error);
        EXPECT_EQ(rig.relay.connections().size(), 1u);
    }
}

TEST(App, AWorkerThatOutlivesItsWindowNeverReachesIt) {
    struct Case {
        const char* name;
        bool close_window_first;     // the window goes before the App, as in a native view
        bool relay_holds_the_close;  // the worker is still closing, and says "Stopped." late
    };
    for (const Case& c : {Case{"App destroyed", false, false}, Case{"window destroyed", true, false},
                          Case{"Close App with a slow close", true, true}}) {
        SCOPED_TRACE(c.name);
        AppRig rig("r1", [](SenderOptions& o) { o.close_timeout = 500ms; });
        if (c.relay_holds_the_close) rig.relay.misbehave(Misbehaviour::stop_reading);
        rig.connect();
        const std::weak_ptr<SenderWorker> worker = rig.app->worker;

        if (c.relay_holds_the_close) {
            rig.app->on_close();  // waits 0.5 s, the close takes longer
        } else if (c.close_window_first) {
            rig.view.destroy_window();  // the window manager's close: no stop, no wait
        }
        const auto posts = rig.view.posts();
        rig.app.reset();
        // Its room provider now fails, which ends the run; nothing it reports is posted.
        ASSERT_TRUE(ended(worker));
        EXPECT_EQ(rig.view.posts(), posts);
        rig.view.deliver();
        rig.view.advance(1000);  // the App's pending tick finds it gone
    }
}
