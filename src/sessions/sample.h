#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "sessions/packet_reader.h"

namespace corvane::sessions {

// One packet as the store keeps it: what it carried, when the relay received it and where it sits on the
// session's time line. NaN stands for a value that was missing or not a number.
struct Sample {
    std::int64_t seq = 0;  // the packet's number within the session, from 0
    double wall = 0.0;     // the relay's receive time, seconds since the epoch (kept to the microsecond)
    double time = 0.0;     // the session's time line (see StreamClock)
    double t = std::numeric_limits<double>::quiet_NaN();  // the packet's own t
    double x_pct = std::numeric_limits<double>::quiet_NaN();
    std::array<double, kValueCount> vals = Packet{}.vals;
};

}  // namespace corvane::sessions
