#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/app.h"

namespace corvane::testing {

// A view whose GUI thread is the test's own: posted tasks wait in a queue until the test delivers them, and
// timers run only when the test moves the clock. So the window's races become ordinary, repeatable sequences.
class FakeView : public AppView {
public:
    // Any thread.
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(task));
            ++posts_;
        }
        arrived_.notify_all();
    }
    void run_after(int ms, std::function<void()> task) override {
        timers_.push_back({now_ms_ + ms, next_timer_++, std::move(task)});
    }
    void set_caption(const std::string& utf8) override { captions.push_back(utf8); }
    void set_status_text(const std::string& utf8) override { statuses.push_back(utf8); }
    void destroy_window() override {
        destroyed = true;
        if (on_destroy) on_destroy();
    }

    // Runs the posted tasks that are waiting now, in order; returns how many ran.
    int deliver() {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return ran;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
            ++ran;
        }
    }

    // Delivers posted tasks as they arrive until `done` holds; false if it still does not after `timeout`.
    bool deliver_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto give_up = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            deliver();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_until(lock, give_up, [&] { return !posted_.empty(); })) return done();
        }
    }
    bool deliver_until_status(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return deliver_until([&] { return status().starts_with(prefix); }, timeout);
    }

    // Moves the clock on by `ms`, running every timer that falls due on the way, earliest first.
    void advance(int ms) {
        const std::int64_t until = now_ms_ + ms;
        for (;;) {
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->due <= until &&
                    (next == timers_.end() || it->due < next->due || (it->due == next->due && it->order < next->order)))
                    next = it;
            if (next == timers_.end()) break;
            now_ms_ = next->due;
            std::function<void()> task = std::move(next->task);
            timers_.erase(next);
            task();
        }
        now_ms_ = until;
    }

    std::int64_t posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::size_t timers() const { return timers_.size(); }
    std::string caption() const { return captions.empty() ? "" : captions.back(); }
    std::string status() const { return statuses.empty() ? "" : statuses.back(); }

    std::vector<std::string> captions;  // every caption set, in order
    std::vector<std::string> statuses;  // every status text shown, in order
    bool destroyed = false;
    std::function<void()> on_destroy;  // what the toolkit does when the window goes

private:
    struct Timer {
        std::int64_t due;
        std::uint64_t order;
        std::function<void()> task;
    };
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
    std::int64_t posts_ = 0;
    std::vector<Timer> timers_;
    std::int64_t now_ms_ = 0;
    std::uint64_t next_timer_ = 0;
};

}  // namespace corvane::testing
