#include "sessions/lap_finder.h"

#include <cmath>
#include <utility>

namespace corvane::sessions {

LapFinder::LapFinder(LapOptions options) : options_(std::move(options)) {
    open_.boundary.assign(options_.splits.size(), std::nullopt);
}

void LapFinder::cross_splits(double p0, double p1, double t0, double t1) {
    for (std::size_t k = 0; k < options_.splits.size(); ++k) {
        const double s = options_.splits[k];
        if (open_.boundary[k] || !(p0 < s && s <= p1)) continue;
        open_.boundary[k] = t0 + (s - p0) / (p1 - p0) * (t1 - t0);
    }
}

Lap LapFinder::close(double end_time, double end_wall, std::int64_t end_seq, bool unfinished) {
    Lap lap;
    lap.number = number_++;
    lap.start_time = open_.start_time;
    lap.start_wall = open_.start_wall;
    lap.end_time = end_time;
    lap.end_wall = end_wall;
    lap.first_seq = open_.first_seq;
    lap.end_seq = end_seq;
    // One reason is given; the first that applies, the one a driver would name first.
    if (open_.first)
        lap.reason = kFirstLap;
    else if (unfinished)
        lap.reason = kUnfinished;
    else if (open_.reset)
        lap.reason = kReset;
    else if (open_.gap)
        lap.reason = kGap;
    lap.valid = lap.reason.empty();
    if (!open_.first && !unfinished) lap.time = end_time - open_.start_time;

    std::vector<std::optional<double>> bounds;
    bounds.reserve(open_.boundary.size() + 2);
    bounds.push_back(open_.first ? std::nullopt : std::optional<double>(open_.start_time));
    bounds.insert(bounds.end(), open_.boundary.begin(), open_.boundary.end());
    bounds.push_back(unfinished ? std::nullopt : std::optional<double>(end_time));
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        // A sector whose ends were crossed out of order (a reset between them) has no time worth giving.
        const bool timed = bounds[k] && bounds[k + 1] && *bounds[k + 1] >= *bounds[k];
        lap.sectors.push_back(timed ? std::optional<double>(*bounds[k + 1] - *bounds[k]) : std::nullopt);
    }
    return lap;
}

LapFinder::Step LapFinder::add(double wall, const Packet& packet, bool new_connection) {
    Step step;
    step.seq = next_seq_++;
    step.time = clock_.advance(wall, packet.t, new_connection);
    if (step.seq == 0) {
        open_.first_seq = 0;
        open_.start_time = step.time;
        open_.start_wall = wall;
    }
    last_packet_time_ = step.time;
    last_packet_wall_ = wall;

    const double x = packet.x_pct;
    if (!(x >= 0.0 && x <= 1.0)) return step;  // NaN or off the lap: kept, but says nothing about the lap
    if (!has_position_) {
        has_position_ = true;
    } else {
        const double dt = step.time - last_time_;
        const bool gap = dt > options_.max_gap;
        const double raw = x - last_x_;
        if (raw < -0.5) {
            const double advance = raw + 1.0;
            if (gap || advance <= options_.max_step) {
                // Over the line: the lap ends where the straight line between the two packets meets it.
                const double f = advance > 0.0 ? (1.0 - last_x_) / advance : 0.0;
                const double line_time = last_time_ + f * dt;
                const double line_wall = last_wall_ + f * (wall - last_wall_);
                cross_splits(last_x_, x + 1.0, last_time_, step.time);
                if (gap) open_.gap = true;
                step.lap = close(line_time, line_wall, step.seq, false);

                open_ = Open{};
                open_.first = false;
                open_.first_seq = step.seq;
                open_.start_time = line_time;
                open_.start_wall = line_wall;
                open_.gap = gap;  // packets were missing on both sides of the line
                open_.boundary.assign(options_.splits.size(), std::nullopt);
                cross_splits(last_x_ - 1.0, x, last_time_, step.time);
            } else {
                open_.reset = true;  // a leap over the line: towed or reset, not driven
            }
        } else if (raw > 0.5 || raw < -options_.back_tolerance || (raw > options_.max_step && !gap)) {
            open_.reset = true;  // backwards over the line, backwards, or a leap forward
        } else {
            if (raw > 0.0) cross_splits(last_x_, x, last_time_, step.time);
            if (gap) open_.gap = true;
        }
    }
    last_x_ = x;
    last_time_ = step.time;
    last_wall_ = wall;
    return step;
}

std::optional<Lap> LapFinder::finish() {
    if (next_seq_ == 0) return std::nullopt;
    return close(last_packet_time_, last_packet_wall_, next_seq_, true);
}

}  // namespace corvane::sessions
