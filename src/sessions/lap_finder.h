#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/packet_reader.h"
#include "sessions/stream_clock.h"

namespace corvane::sessions {

// Where laps are cut and what makes one not valid.
struct LapOptions {
    std::vector<double> splits{1.0 / 3.0, 2.0 / 3.0};  // sector boundaries in (0, 1), ascending
    double max_gap = 1.0;                              // seconds without a position inside a lap before it is not valid
    double max_step = 0.1;          // a forward move between two packets beyond this fraction is a tow or a reset
    double back_tolerance = 0.005;  // a car rolling back this far is still driving; further is a reset
};

// Why a lap is not valid, in the words of the API.
inline constexpr const char* kFirstLap = "first lap";
inline constexpr const char* kUnfinished = "unfinished";
inline constexpr const char* kReset = "reset";
inline constexpr const char* kGap = "gap";

struct Lap {
    int number = 0;              // 1-based within the session
    std::optional<double> time;  // seconds, line to line; none for the first and an unfinished lap
    bool valid = false;
    std::string reason;                          // empty when valid
    std::vector<std::optional<double>> sectors;  // one more than the splits; none for a sector not timed
    double start_wall = 0.0, end_wall = 0.0;     // relay clock, seconds since the epoch
    double start_time = 0.0, end_time = 0.0;     // the session's time line (see StreamClock)
    std::int64_t first_seq = 0, end_seq = 0;     // its packets: [first_seq, end_seq) of the session's
};

// Finds laps in one session's packets as they arrive. A lap ends where x_pct wraps from near 1 to near 0 in a
// plausible step; its time is read at the line between the two packets around it. Packets without a position
// count as packets (they are kept) but take no part in the cutting.
class LapFinder {
public:
    explicit LapFinder(LapOptions options = {});

    struct Step {
        std::int64_t seq = 0;    // the packet's number within the session, from 0
        double time = 0.0;       // its place on the session's time line
        std::optional<Lap> lap;  // the lap this packet completed
    };

    // One packet as received at `wall`; `new_connection` marks the first packet of a sender's connection.
    Step add(double wall, const Packet& packet, bool new_connection = false);

    // The lap in progress, closed as unfinished when the session ends; none when it has no packets.
    std::optional<Lap> finish();

    int laps_completed() const { return number_ - 1; }

private:
    struct Open {
        std::int64_t first_seq = 0;
        double start_time = 0.0, start_wall = 0.0;
        bool first = true, reset = false, gap = false;
        std::vector<std::optional<double>> boundary;  // when each split was crossed, on the time line
    };
    Lap close(double end_time, double end_wall, std::int64_t end_seq, bool unfinished);
    // Times the splits in (p0, p1] for a move from p0 at t0 to p1 at t1, in this lap's positions.
    void cross_splits(double p0, double p1, double t0, double t1);

    LapOptions options_;
    StreamClock clock_;
    std::int64_t next_seq_ = 0;
    int number_ = 1;
    Open open_;
    bool has_position_ = false;  // a packet with a position has been seen
    double last_x_ = 0.0, last_time_ = 0.0, last_wall_ = 0.0;
    double last_packet_time_ = 0.0, last_packet_wall_ = 0.0;
};

}  // namespace corvane::sessions
