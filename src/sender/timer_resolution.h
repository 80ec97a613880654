#pragma once

namespace corvane {

// Holds the system timer at 1 ms resolution while it lives. Windows' default tick of about 15.6 ms would round
// each 1/60 s sleep up to two ticks and halve the packet rate. Elsewhere it does nothing.
class FineTimerResolution {
public:
    FineTimerResolution();
    ~FineTimerResolution();
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;

private:
    [[maybe_unused]] bool held_ = false;
};

#ifndef _WIN32
inline FineTimerResolution::FineTimerResolution() = default;
inline FineTimerResolution::~FineTimerResolution() = default;
#endif

}  // namespace corvane
