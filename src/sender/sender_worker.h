#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sender/manual_reset_event.h"
#include "telemetry/telemetry_source.h"

namespace corvane {

struct SenderOptions {
    std::string endpoint;  // the relay's WebSocket endpoint, without query
    std::string token;     // empty: no token is sent
    std::shared_ptr<const TelemetrySource> source;

    // Multiplies every sleep of the loop; tests shrink it, the program keeps 1.
    double time_scale = 1.0;
    // Name lookup, TCP, TLS and the WebSocket upgrade together.
    std::chrono::milliseconds open_timeout{10'000};
    // No data from the relay for half of this sends a ping; for all of it ends the connection as dead.
    std::chrono::milliseconds idle_timeout{20'000};
    std::chrono::milliseconds close_timeout{5'000};
};

// Streams telemetry packets to the relay on a background thread of its own, following the room the owner
// reports and retrying failures with a growing delay. Knows its owner only through the two callables.
class SenderWorker : public std::enable_shared_from_this<SenderWorker> {
public:
    using RoomProvider = std::function<std::optional<std::string>()>;
    using StatusSink = std::function<void(const std::string&)>;

    // Shared ownership so that the running thread can keep its worker alive after the owner lets go.
    static std::shared_ptr<SenderWorker> create(RoomProvider get_room, StatusSink on_status, SenderOptions options);

    SenderWorker(const SenderWorker&) = delete;
    SenderWorker& operator=(const SenderWorker&) = delete;

    void start();  // no-op while the thread is alive
    void stop();   // asks the loop to end; does not wait
    // Waits for the thread to end, at most `timeout` seconds (none: without limit). Returns at once if never started.
    void join(std::optional<double> timeout = std::nullopt);
    bool running() const;

    const RoomProvider get_room;
    const StatusSink on_status;
    ManualResetEvent stop_evt;
    std::atomic<bool> connected{false};  // true exactly while a connection to the relay is open

private:
    // Tells waiters when one started thread has ended; the thread itself is detached so it never holds up exit.
    struct ThreadHandle {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    class Loop;

    SenderWorker(RoomProvider get_room, StatusSink on_status, SenderOptions options);
    void _run_loop();

    const SenderOptions options_;
    mutable std::mutex thread_mutex_;
    std::shared_ptr<ThreadHandle> thread;
};

}  // namespace corvane
