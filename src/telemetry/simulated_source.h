#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "telemetry/telemetry_source.h"

namespace corvane {

// What the car is doing at one moment, in the simulator's own units and types.
struct CarState {
    double lap_pct = 0.0;   // [0, 1), wraps at the line
    double speed = 0.0;     // metres per second
    double throttle = 0.0;  // [0, 1]
    double brake = 0.0;     // [0, 1]
    std::int64_t gear = 1;
    double steering = 0.0;  // steering wheel angle, radians, positive to the left
    double rpm = 0.0;
};

// A car lapping a fixed circuit on a precomputed speed profile: flat out on the straights, braking at the
// grip limit into each corner, at the cornering limit through it. Immutable once built.
class SimulatedCar {
public:
    SimulatedCar();

    CarState at(double seconds) const;  // seconds since the car left the line, any non-negative value
    double lap_time() const { return points_.back().t; }
    double lap_length() const { return length_; }

private:
    struct Point {
        double s;  // distance from the line, metres
        double v;  // speed, metres per second
        double t;  // time from the line, seconds
        double throttle;
        double brake;
        double steering;
    };
    std::vector<Point> points_;  // one a metre, plus the closing point at the line
    double length_ = 0.0;
};

// The stand-in for the simulator: always attached, values a pure function of the time since it was created.
class SimulatedSource final : public TelemetrySource {
public:
    SimulatedSource();

    void startup() override {}
    bool is_initialized() const override { return true; }
    bool is_connected() const override { return true; }
    TelemetryValue read(std::string_view name) const override;  // throws std::out_of_range for unknown names

private:
    SimulatedCar car_;
    std::chrono::steady_clock::time_point epoch_;
};

}  // namespace corvane
