#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sender/sender_worker.h"

namespace corvane {

// What a toolkit has to supply to the window's behaviour. Texts are UTF-8.
class AppView {
public:
    virtual ~AppView() = default;

    // Any thread: runs `task` on the GUI thread as soon as it can, in the order posted, never inline.
    virtual void post(std::function<void()> task) = 0;
    // GUI thread: runs `task` once on the GUI thread, `ms` milliseconds from now.
    virtual void run_after(int ms, std::function<void()> task) = 0;
    virtual void set_caption(const std::string& utf8) = 0;      // the toggle button's caption
    virtual void set_status_text(const std::string& utf8) = 0;  // the status line
    // Destroys the window. The view calls App::window_destroyed when it goes, possibly before this returns.
    virtual void destroy_window() = 0;
};

// The program's window without its toolkit: the current worker, the room it reads, the status texts it
// reports, the toggle, the caption refresh and the close. Everything but get_room and set_status runs on the
// GUI thread. Tasks it hands the view stay harmless after the App or the window is gone: they check first.
class App {
public:
    // The program gives the room the field starts with and the worker's relay, token and source; tests give
    // shorter timings too.
    App(AppView& view, std::string initial_room, SenderOptions options);
    ~App();  // as window_destroyed; a running worker is left to end by itself
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The view's calls.
    void room_edited(const std::string& utf8);  // on every edit of the room entry
    void on_toggle();
    // Stops the worker, waits for it at most 0.5 s, detaches as window_destroyed does, then destroy_window();
    // touches nothing after that call.
    void on_close();
    // The window is gone: from now on worker texts are dropped, the room provider fails and no task runs.
    void window_destroyed();

    // The room provider and a status sink whose texts show whichever worker runs; safe from any thread. Each
    // worker gets its own sink, which posts in order and is heard until a successor starts.
    std::optional<std::string> get_room();
    void set_status(const std::string& text);

    void connected_ui(bool connected);

    std::string room_var() const;
    const std::string& status_var() const { return status_var_; }
    std::shared_ptr<SenderWorker> worker;

private:
    struct Bridge;

    std::shared_ptr<SenderWorker> make_worker();
    void start_worker();
    void _tick();
    void _restart_ready();
    void show_status(std::uint64_t worker_id, const std::string& text);
    void schedule(int ms, void (App::*step)());

    static constexpr std::uint64_t kOwnText = UINT64_MAX;  // set_status's texts: shown whichever worker runs

    AppView& view_;
    const SenderOptions sender_options_;
    const std::shared_ptr<Bridge> bridge_;
    std::string status_var_ = "Idle.";
    std::uint64_t worker_id_ = 0;  // of `worker`; each new worker gets the next one
    // Texts of workers older than this one are dropped: a replaced worker is heard until its successor starts.
    std::uint64_t shown_from_ = 0;
    // Between a stop and the fresh worker taking over, presses are remembered, not sent to the old worker.
    bool restart_pending_ = false;
    bool start_after_restart_ = false;
};

}  // namespace corvane
