#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// How the stand-in is driven. The defaults: the same perfect lap every time, in real time.
struct SimulatedDriving {
    // A driver who, lap to lap, brakes a little earlier or later into each corner and lifts a little through it,
    // so that laps differ by tenths; the same seed drives the same laps.
    std::optional<std::uint64_t> seed;
    double time_scale = 1.0;  // simulated seconds per real second, for a source whose laps take seconds in tests
};

// A car lapping a fixed circuit on a precomputed speed profile: flat out on the straights, braking at the
// grip limit into each corner, at the cornering limit through it. Immutable once built.
class SimulatedCar {
public:
    SimulatedCar();
    explicit SimulatedCar(std::optional<std::uint64_t> driver_seed);

    CarState at(double seconds) const;  // seconds since the car left the line, any non-negative value
    double lap_time() const { return laps_.front().points.back().t; }  // the first lap's
    // The time of lap `n` (from 0); with a seeded driver the laps repeat after kVariedLaps.
    double lap_time(std::size_t n) const { return laps_[n % laps_.size()].points.back().t; }
    double lap_length() const { return length_; }

    static constexpr std::size_t kVariedLaps = 8;

private:
    struct Point {
        double s;  // distance from the line, metres
        double v;  // speed, metres per second
        double t;  // time from the line, seconds
        double throttle;
        double brake;
        double steering;
    };
    struct Profile {
        std::vector<Point> points;  // one a metre, plus the closing point at the line
    };
    Profile profile(const std::vector<double>& lift, const std::vector<double>& brake) const;

    std::vector<Profile> laps_;  // driven in turn
    double cycle_ = 0.0;         // the time of all of them
    double length_ = 0.0;
};

// The stand-in for the simulator: always attached, values a pure function of the time since it was created.
class SimulatedSource final : public TelemetrySource {
public:
    SimulatedSource();
    explicit SimulatedSource(const SimulatedDriving& driving);

    void startup() override {}
    bool is_initialized() const override { return true; }
    bool is_connected() const override { return true; }
    TelemetryValue read(std::string_view name) const override;  // throws std::out_of_range for unknown names

private:
    SimulatedCar car_;
    double time_scale_ = 1.0;
    std::chrono::steady_clock::time_point epoch_;
};

}  // namespace corvane
