#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include "sender/timer_resolution.h"

namespace corvane {

FineTimerResolution::FineTimerResolution() : held_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerResolution::~FineTimerResolution() {
    if (held_) timeEndPeriod(1);
}

}  // namespace corvane
