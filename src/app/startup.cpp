#include "app/startup.h"

namespace corvane {

bool wait_for_simulator(const TelemetrySource& source, const std::function<void(double)>& sleep, int tries,
                        double step) {
    for (int i = 0; i < tries; ++i) {
        try {
            // Asked only once initialised, as the interface may not answer before.
            if (source.is_initialized() && source.is_connected()) return true;
        } catch (...) {
            // Not ready yet.
        }
        sleep(step);
    }
    return false;
}

}  // namespace corvane
