#pragma once

#include <chrono>

namespace corvane {

// Times the 1/60 s wait between packets finely while it lives. Windows wakes a plain wait on its timer tick,
// about 15.6 ms by default, which would round each wait up to two ticks and halve the packet rate; and a wait
// that wakes a millisecond late costs a packet in every sixteen. So on Windows the wait is a high-resolution
// waitable timer where there is one (Windows 10 1803 and later), else a waitable timer with the system timer
// held at 1 ms; each wait aims early by the lateness its wake-ups have shown and spins through the last part,
// so that it ends on time, never before. Elsewhere it has no timer and the caller waits its own way.
class FineTimerResolution {
public:
    FineTimerResolution();
    ~FineTimerResolution();
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;

    // Whether wait_until() can be used: on Windows, once a timer has been made.
    bool available() const { return timer_ != nullptr; }
    // Blocks the calling thread until `deadline` and returns true; false, without waiting, when the timer is not
    // available or failed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    [[maybe_unused]] bool held_ = false;  // the 1 ms timer period, released with this object
    void* timer_ = nullptr;               // the waitable timer's handle
    [[maybe_unused]] std::chrono::steady_clock::duration lateness_{};  // how late wake-ups come, smoothed
};

#ifndef _WIN32
inline FineTimerResolution::FineTimerResolution() = default;
inline FineTimerResolution::~FineTimerResolution() = default;
inline bool FineTimerResolution::wait_until(std::chrono::steady_clock::time_point) { return false; }
#endif

}  // namespace corvane
