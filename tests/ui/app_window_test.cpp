/*
 * Drives the Qt window with synthetic clicks and edits on the offscreen platform, while its real
 * workers stream to a relay on loopback. The test thread is also the GUI thread, so a change in
 * the window can only be awaited by running Qt's event loop, which wait_for does; what the network
 * saw is asked of the relay. A typical test presses the toggle, waits until the relay has packets,
 * then checks the labels. Closing is seen from two sides: a QPointer that turns null with the
 * window and a weak_ptr that expires with the worker.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <map>

#include "app/settings.h"
#include "relay_fixture.h"
#include "telemetry/simulated_source.h"
#include "ui/app_window.h"

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Keeps processing events while it polls. A plain sleep would hold up the queued texts, timers and
// deferred deletions that the conditions depend on.
bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) { return QTest::qWaitFor(done, timeout_ms); }

// A window streaming to a loopback relay; the window is deleted at the end unless the test closed it.
struct WindowRig {
    // Declared before the window pointer, and the destructor body deletes the window first, so the
    // relay is still there while the window goes.
    RelayFixture relay;
    // Turns null by itself when the window is deleted, which keeps the destructor from deleting it
    // twice.
    QPointer<AppWindow> app;

    explicit WindowRig(std::string room = "r1") {
        app = new AppWindow(std::move(room), SenderOptions{relay.url(), "", std::make_shared<SimulatedSource>()});
        app->show();
    }
    ~WindowRig() {
        if (app) {
            // Has to precede the delete, since the worker is reached through the window.
            app->app().worker->stop();
            delete app.data();
        }
    }
    void press(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // Connections count from 0 in the relay's list, so streaming(1) needs a second one with at
    // least 3 messages. The size test comes first to keep the index in range.
    bool streaming(std::size_t connection, std::size_t packets = 3) {
        return relay.wait_until(
            [&](auto& c) { return c.size() > connection && c[connection].messages.size() >= packets; });
    }
};

}  // namespace

TEST(Window, StartsIdleWithTheConfiguredRoomAndTheFixedLayout) {
    // The first case has no variables at all and expects the built-in default room. The second
    // sets ROOM to an empty string, which must stay empty and not fall back to that default.
    for (const auto& [env, room] : std::vector<std::pair<std::map<std::string, std::string>, QString>>{
             {{}, QString::fromStdString(Settings::from_environment([](const char*) { return nullptr; }).DEFAULT_ROOM)},
             {{{"ROOM", ""}}, ""}}) {
        const Settings settings = Settings::from_environment([&env = env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
        QPointer<AppWindow> app =
            new AppWindow(settings.DEFAULT_ROOM,
                          SenderOptions{settings.WORKER_WS, settings.TOKEN, std::make_shared<SimulatedSource>()});
        app->show();
        EXPECT_EQ(app->room_entry->text(), room);
        EXPECT_EQ(app->app().room_var(), room.toStdString());
        EXPECT_EQ(app->status_lbl->text(), "Idle.");
        EXPECT_EQ(app->btn_toggle->text(), "Connect");
        EXPECT_EQ(app->btn_close->text(), "Close App");
        EXPECT_EQ(app->windowTitle(), "Corvane Sender");
        EXPECT_EQ(app->size(), QSize(380, 160));
        EXPECT_EQ(app->minimumSize(), app->maximumSize());
        EXPECT_FALSE(app->app().worker->running());

        // Row 1 left to right, the status line under it, Close App under that at the right edge.
        const QRect entry = app->room_entry->geometry(), toggle = app->btn_toggle->geometry();
        const QRect status = app->status_lbl->geometry(), close = app->btn_close->geometry();
        EXPECT_GE(app->room_entry->mapTo(app, QPoint(0, 0)).x(), 12 + 6);
        // QRect::right() is left + width - 1, hence the extra 1: an entry at 100 that is 50 wide
        // has right() 149, and a toggle at 156 gives 156 - 149 - 1 = 6.
        EXPECT_EQ(toggle.left() - entry.right() - 1, 6);
        // Mapping the point at x = width gives the first pixel past the button, so it equals 368
        // exactly, with no correction by 1.
        EXPECT_EQ(app->btn_toggle->mapTo(app, QPoint(toggle.width(), 0)).x(), 380 - 12);
        EXPECT_EQ(app->status_lbl->mapTo(app, QPoint(0, 0)).x(), 12);
        EXPECT_EQ(status.width(), 380 - 24);
        EXPECT_GT(status.top(), toggle.bottom());
        EXPECT_GT(close.top(), status.bottom());
        EXPECT_EQ(app->btn_close->mapTo(app, QPoint(close.width(), 0)).x(), 380 - 12);
        EXPECT_EQ(app->status_lbl->frameShadow(), QFrame::Sunken);
        EXPECT_TRUE(app->status_lbl->alignment() & Qt::AlignLeft);
        delete app.data();
    }
}

TEST(Window, ConnectStreamsAndTheCaptionFollowsTheConnection) {
    WindowRig rig("  r1 ");
    rig.press(rig.app->btn_toggle);
    // The press itself sets the caption; no event has run since, and no connection is needed for
    // it.
    EXPECT_EQ(rig.app->btn_toggle->text(), "Disconnect");
    EXPECT_TRUE(rig.app->app().worker->running());
    ASSERT_TRUE(rig.streaming(0));
    EXPECT_EQ(rig.relay.connections()[0].target, "/ws?room=r1");
    ASSERT_TRUE(wait_for([&] { return rig.app->status_lbl->text() == "Connected (room r1)"; }));
    QTest::qWait(300);  // a tick has looked at the flag
    EXPECT_EQ(rig.app->btn_toggle->text(), "Disconnect");

    // Typing a room while streaming moves to it at once; the worker's texts cross to the label intact.
    rig.app->room_entry->selectAll();
    // Replaces the selected text; without selectAll the new room would be added to the old one.
    rig.app->room_entry->insert("r2→");  // as typed; QTest types ASCII only
    ASSERT_TRUE(rig.streaming(1));
    // The arrow is U+2192, in UTF-8 the bytes E2 86 92, each of them percent-encoded.
    EXPECT_EQ(rig.relay.connections()[1].target, "/ws?room=r2%E2%86%92");
    ASSERT_TRUE(wait_for([&] { return rig.app->status_lbl->text() == "Connected (room r2→)"; }));

    // Disconnect ends with a fresh idle worker and the caption back at Connect.
    std::weak_ptr<SenderWorker> old = rig.app->app().worker;
    rig.press(rig.app->btn_toggle);
    // Holds whether or not the old worker still exists: once it is freed, lock() gives null, which
    // differs from the fresh worker too.
    ASSERT_TRUE(
        wait_for([&] { return rig.app->app().worker != old.lock() && rig.app->btn_toggle->text() == "Connect"; }));
    ASSERT_TRUE(wait_for([&] { return rig.app->status_lbl->text() == "Stopped."; }));
}

TEST(Window, CloseAppStopsTheWorkerAndDestroysTheWindow) {
    WindowRig rig;
    rig.press(rig.app->btn_toggle);
    ASSERT_TRUE(rig.streaming(0));
    std::weak_ptr<SenderWorker> worker = rig.app->app().worker;

    rig.press(rig.app->btn_close);
    ASSERT_TRUE(wait_for([&] { return rig.app.isNull(); }));
    ASSERT_TRUE(rig.relay.wait_until([](auto& c) { return c[0].ended; }));
    EXPECT_EQ(rig.relay.connections()[0].close_code, 1000);
    // Can only come true because the test holds a weak_ptr; a shared_ptr here would keep the
    // worker alive.
    ASSERT_TRUE(wait_for([&] { return worker.expired(); }));
}

TEST(Window, AWorkerThatOutlivesItsWindowEndsOnItsOwn) {
    WindowRig rig;
    rig.press(rig.app->btn_toggle);
    ASSERT_TRUE(rig.streaming(0));
    std::weak_ptr<SenderWorker> worker = rig.app->app().worker;

    rig.app->close();  // as the window manager's close does: no stop, no wait
    ASSERT_TRUE(wait_for([&] { return rig.app.isNull(); }));
    // Its room provider now fails, which ends the run; nothing it reports reaches the freed window.
    ASSERT_TRUE(wait_for([&] { return worker.expired(); }, 8000));
}

int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, which is when Qt picks its platform plugin.
    // Offscreen lets the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
