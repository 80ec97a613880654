#pragma once

#include <functional>

#include "telemetry/telemetry_source.h"

namespace corvane {

// Waits for the simulator: up to `tries` checks, each followed by a `step`-second sleep when it is not ready
// yet. A check that throws counts as not ready. Returns whether the simulator was seen; callers go on either way.
bool wait_for_simulator(const TelemetrySource& source, const std::function<void(double)>& sleep, int tries = 40,
                        double step = 0.5);

}  // namespace corvane
