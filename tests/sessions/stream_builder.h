#pragma once
// Synthetic packet streams for the lap tests: a car going round at a steady rate, and the things that happen to
// streams (gaps, resets, reconnects, values that are not numbers).

#include <cmath>
#include <functional>
#include <vector>

#include "sessions/packet_reader.h"

namespace corvane::sessions::testing {

struct Fed {
    double wall;
    Packet packet;
    bool new_connection;
};

class StreamBuilder {
public:
    // A car at `x` going round once every `lap_seconds`, sampled `hz` times a second.
    StreamBuilder(double x, double lap_seconds, double hz = 60.0) : x_(x), rate_(1.0 / lap_seconds), dt_(1.0 / hz) {}

    // Streams for `seconds`; `change` may alter each packet.
    StreamBuilder& drive(double seconds, const std::function<void(Packet&)>& change = {}) {
        const int n = static_cast<int>(std::lround(seconds / dt_));
        for (int i = 0; i < n; ++i) {
            step();
            Packet p;
            p.t = t_;
            p.x_pct = x_;
            p.vals = {100.0 + x_, 1.0, 0.0, 3.0, 0.1, 8000.0};
            p.well_formed = true;
            if (change) change(p);
            out_.push_back(Fed{wall_, p, pending_connect_});
            pending_connect_ = false;
        }
        return *this;
    }
    // Drives until the car is at `x` (the packet before it passes).
    StreamBuilder& drive_to(double x) {
        double ahead = x - x_;
        if (ahead < 0) ahead += 1.0;
        return drive(ahead / rate_ - dt_ / 2);
    }
    // The car goes on but no packet arrives for `seconds`.
    StreamBuilder& silence(double seconds) {
        const int n = static_cast<int>(std::lround(seconds / dt_));
        for (int i = 0; i < n; ++i) step();
        return *this;
    }
    // The sender reconnects after `seconds` without packets: its t starts again near 0.
    StreamBuilder& reconnect(double seconds, bool flagged = true) {
        silence(seconds);
        t_ = 0.0;
        pending_connect_ = flagged;
        return *this;
    }
    // The car is put somewhere else at once (a reset, a tow).
    StreamBuilder& teleport(double x) {
        x_ = x;
        return *this;
    }
    double x() const { return x_; }
    const std::vector<Fed>& packets() const { return out_; }

private:
    void step() {
        wall_ += dt_;
        t_ += dt_;
        x_ += rate_ * dt_;
        if (x_ >= 1.0) x_ -= 1.0;
    }
    double x_, rate_, dt_;
    double wall_ = 1.7e9;
    double t_ = 30.0;  // the sender had been connected a while when the session's first packet came
    bool pending_connect_ = true;
    std::vector<Fed> out_;
};

}  // namespace corvane::sessions::testing
