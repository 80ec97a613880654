/*
 * Spreads samples into parallel columns, one entry per sample in each, with time rebased to the
 * start of the lap. The lap number column is filled only by the session variant, which has to find
 * each sample's lap first.
 */
#include "sessions/sample_columns.h"

#include <algorithm>

namespace corvane::sessions {

namespace {

void push(SampleColumns& out, const Sample& s, double lap_start) {
    out.t.push_back(s.time - lap_start);
    out.x_pct.push_back(s.x_pct);
    for (std::size_t k = 0; k < kValueCount; ++k) out.vals[k].push_back(s.vals[k]);
}

}  // namespace

void append_lap_columns(SampleColumns& out, const Lap& lap, std::span<const Sample> samples) {
    for (const Sample& s : samples)
        if (s.seq >= lap.first_seq && s.seq < lap.end_seq) push(out, s, lap.start_time);
}

void append_session_columns(SampleColumns& out, std::span<const Lap> laps, std::span<const Sample> samples) {
    for (const Sample& s : samples) {
        // The lap whose packets hold this one: the first that ends after it.
        auto it = std::upper_bound(laps.begin(), laps.end(), s.seq,
                                   [](std::int64_t seq, const Lap& lap) { return seq < lap.end_seq; });
        int number;
        double start;
        if (it != laps.end()) {
            number = it->number;
            start = it->start_time;
        } else if (!laps.empty()) {
            number = laps.back().number + 1;
            start = laps.back().end_time;
        } else {
            number = 1;
            start = 0.0;  // the time line starts at the session's first packet
        }
        out.lap.push_back(number);
        push(out, s, start);
    }
}

}  // namespace corvane::sessions
