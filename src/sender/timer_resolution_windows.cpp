#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <algorithm>

#include "sender/timer_resolution.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// The most a wait aims early: a busy machine's occasional long wake-up must not turn into long spins.
constexpr auto kMaxLead = std::chrono::milliseconds(2);

}  // namespace

FineTimerResolution::FineTimerResolution() {
    // Refused before Windows 10 1803, which has no such timer.
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer_) return;
    held_ = timeBeginPeriod(1) == TIMERR_NOERROR;
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

FineTimerResolution::~FineTimerResolution() {
    if (timer_) CloseHandle(timer_);
    if (held_) timeEndPeriod(1);
}

bool FineTimerResolution::wait_until(Clock::time_point deadline) {
    if (!timer_) return false;
    const auto aim = deadline - std::min(lateness_, Clock::duration(kMaxLead));
    const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(aim - Clock::now());
    if (ahead.count() > 0) {
        LARGE_INTEGER due;
        due.QuadPart = -std::max<LONGLONG>(ahead.count() / 100, 1);  // relative, in 100 ns units
        if (!SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) return false;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ahead).count() + 1000;
        if (WaitForSingleObject(timer_, static_cast<DWORD>(limit)) == WAIT_FAILED) return false;
        // Smoothed over the last eight or so wake-ups; a wake-up that came early counts as on time.
        const auto late = std::clamp(Clock::now() - aim, Clock::duration::zero(), Clock::duration(kMaxLead));
        lateness_ += (late - lateness_) / 8;
    }
    // A busy wait, at most kMaxLead long: yielding instead could hand the processor away for longer than that.
    while (Clock::now() < deadline) YieldProcessor();
    return true;
}

}  // namespace corvane
