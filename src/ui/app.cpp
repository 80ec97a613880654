#include "ui/app.h"

#include <mutex>
#include <stdexcept>

namespace corvane {

namespace {
constexpr int kTickMs = 250;
constexpr int kRestartDelayMs = 150;
constexpr double kRestartJoinSeconds = 0.1;
constexpr double kCloseJoinSeconds = 0.5;
}  // namespace

// The part of the window that worker threads and pending tasks may reach. It outlives the App as long as any
// of them holds it; once the window is gone both pointers are null and everything that arrives is dropped.
struct App::Bridge {
    std::mutex mutex;
    std::string room_var;
    AppView* view = nullptr;
    App* app = nullptr;

    std::optional<std::string> room() {
        std::lock_guard lock(mutex);
        if (!view) throw std::runtime_error("the window is closed");
        return room_var;
    }

    App* live_app() {
        std::lock_guard lock(mutex);
        return app;
    }

    // Posts while holding the lock, so the view cannot go between the check and the post.
    static void post_status(const std::shared_ptr<Bridge>& self, std::uint64_t worker_id, const std::string& text) {
        std::lock_guard lock(self->mutex);
        if (!self->view) return;
        self->view->post([self, worker_id, text] {
            if (App* app = self->live_app()) app->show_status(worker_id, text);
        });
    }
};

App::App(AppView& view, std::string initial_room, SenderOptions options)
    : view_(view), sender_options_(std::move(options)), bridge_(std::make_shared<Bridge>()) {
    {
        std::lock_guard lock(bridge_->mutex);
        bridge_->room_var = std::move(initial_room);
        bridge_->view = &view_;
        bridge_->app = this;
    }
    view_.set_status_text(status_var_);
    worker = make_worker();
    connected_ui(false);
    schedule(kTickMs, &App::_tick);
}

App::~App() { window_destroyed(); }

void App::window_destroyed() {
    std::lock_guard lock(bridge_->mutex);
    bridge_->view = nullptr;
    bridge_->app = nullptr;
}

std::shared_ptr<SenderWorker> App::make_worker() {
    const std::uint64_t id = ++worker_id_;
    // The callables hold the bridge, not the App, so a worker that outlives the window stays safe.
    return SenderWorker::create([bridge = bridge_] { return bridge->room(); },
                                [bridge = bridge_, id](const std::string& text) {
                                    try {
                                        Bridge::post_status(bridge, id, text);
                                    } catch (...) {
                                        // A text that cannot be posted is dropped.
                                    }
                                },
                                sender_options_);
}

void App::start_worker() {
    shown_from_ = worker_id_;
    worker->start();
}

void App::schedule(int ms, void (App::*step)()) {
    view_.run_after(ms, [bridge = bridge_, step] {
        if (App* app = bridge->live_app()) (app->*step)();
    });
}

void App::room_edited(const std::string& utf8) {
    std::lock_guard lock(bridge_->mutex);
    bridge_->room_var = utf8;
}

std::string App::room_var() const {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->room_var;
}

std::optional<std::string> App::get_room() { return bridge_->room(); }

void App::set_status(const std::string& text) {
    try {
        Bridge::post_status(bridge_, kOwnText, text);
    } catch (...) {}
}

void App::show_status(std::uint64_t worker_id, const std::string& text) {
    if (worker_id < shown_from_) return;
    status_var_ = text;
    view_.set_status_text(text);
}

void App::connected_ui(bool connected) { view_.set_caption(connected ? "Disconnect" : "Connect"); }

void App::on_toggle() {
    if (restart_pending_) {
        // The old worker is winding down and about to be dropped: never start it again. The press is kept
        // for the fresh worker instead.
        start_after_restart_ = !start_after_restart_;
        connected_ui(start_after_restart_);
        return;
    }
    // By the connection, not by the thread: a worker that is still connecting, waiting for a room or waiting
    // to retry is left running, untouched.
    if (worker->connected) {
        worker->stop();
        restart_pending_ = true;
        start_after_restart_ = false;
        schedule(kRestartDelayMs, &App::_restart_ready);
        return;
    }
    start_worker();
    connected_ui(true);
}

void App::_restart_ready() {
    worker->join(kRestartJoinSeconds);
    worker = make_worker();
    restart_pending_ = false;
    connected_ui(false);
    if (start_after_restart_) {
        start_after_restart_ = false;
        start_worker();
        connected_ui(true);
    }
}

void App::on_close() {
    try {
        worker->stop();
    } catch (...) {}
    try {
        worker->join(kCloseJoinSeconds);
    } catch (...) {}
    // The window is as good as gone: a restart or tick still due, or a late text, must not act on it in the
    // moment before the toolkit really deletes it.
    window_destroyed();
    view_.destroy_window();  // may end this App: nothing after it
}

void App::_tick() {
    if (!restart_pending_ || !start_after_restart_) connected_ui(worker->connected);
    schedule(kTickMs, &App::_tick);
}

}  // namespace corvane
