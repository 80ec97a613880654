#include "telemetry/simulated_source.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace corvane {

namespace {

struct Segment {
    double length;  // metres
    double radius;  // metres; 0 for a straight
    int direction;  // +1 left, -1 right
};

// About 4.1 km: a long main straight, a hairpin, fast sweepers and a chicane.
// clang-format off
constexpr std::array<Segment, 14> kCircuit{{
    {800, 0, 0},   {95, 60, -1},  {350, 0, 0},   {180, 140, 1}, {420, 0, 0},
    {75, 22, -1},  {650, 0, 0},   {260, 320, 1}, {240, 0, 0},   {60, 35, -1},
    {50, 35, 1},   {520, 0, 0},   {210, 90, -1}, {200, 0, 0},
}};
// clang-format on

constexpr double kTopSpeed = 86.0;       // m/s
constexpr double kLaunchAccel = 10.0;    // m/s^2 at low speed, falling to zero at top speed
constexpr double kBrakeDecel = 36.0;     // m/s^2 at full pedal
constexpr double kLateralGrip = 24.0;    // m/s^2
constexpr double kWheelbase = 3.0;       // metres
constexpr double kSteeringRatio = 13.0;  // wheel turns per road-wheel turn
constexpr std::array<double, 7> kGearTopSpeed{0, 23, 34, 45, 57, 70, 88};  // m/s at the rev limit, gears 1..6
constexpr double kRevLimit = 12000.0;
constexpr double kIdleRpm = 4000.0;

std::int64_t gear_for(double v) {
    for (std::size_t g = 1; g + 1 < kGearTopSpeed.size(); ++g)
        if (v <= 0.96 * kGearTopSpeed[g]) return static_cast<std::int64_t>(g);
    return static_cast<std::int64_t>(kGearTopSpeed.size() - 1);
}

double rpm_for(double v, std::int64_t gear) {
    return std::clamp(kRevLimit * v / kGearTopSpeed[static_cast<std::size_t>(gear)], kIdleRpm, kRevLimit);
}

// A seeded sequence the same on every platform, unlike the standard distributions.
double uniform(std::uint64_t& state, double lo, double hi) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return lo + (hi - lo) * static_cast<double>(z >> 11) / 9007199254740992.0;
}

}  // namespace

SimulatedCar::SimulatedCar() : SimulatedCar(std::nullopt) {}

SimulatedCar::SimulatedCar(std::optional<std::uint64_t> driver_seed) {
    std::vector<double> lift(kCircuit.size(), 1.0), brake(kCircuit.size(), 1.0);
    if (!driver_seed) {
        laps_.push_back(profile(lift, brake));
    } else {
        std::uint64_t state = *driver_seed;
        for (std::size_t lap = 0; lap < kVariedLaps; ++lap) {
            // Not the last corner: it sets the speed over the line, which then stays the same from lap to lap.
            for (std::size_t c = 0; c + 2 < kCircuit.size(); ++c) {
                lift[c] = uniform(state, 0.975, 1.0);
                brake[c] = uniform(state, 0.75, 1.0);
            }
            laps_.push_back(profile(lift, brake));
        }
    }
    for (const Profile& p : laps_) cycle_ += p.points.back().t;
    length_ = static_cast<double>(laps_.front().points.size() - 1);
}

SimulatedCar::Profile SimulatedCar::profile(const std::vector<double>& lift, const std::vector<double>& brake) const {
    // Per metre: the cornering limit, the steering that the corner needs and how hard the driver brakes for the
    // corner ahead.
    std::vector<double> limit;
    std::vector<double> steer;
    std::vector<double> decel;
    std::vector<std::size_t> segment_of;
    for (std::size_t i = 0; i < kCircuit.size(); ++i) {
        const Segment& seg = kCircuit[i];
        for (int m = 0; m < static_cast<int>(seg.length); ++m) {
            segment_of.push_back(i);
            if (seg.radius > 0) {
                limit.push_back(std::min(kTopSpeed, std::sqrt(kLateralGrip * seg.radius)) * lift[i]);
                steer.push_back(seg.direction * std::atan(kWheelbase / seg.radius) * kSteeringRatio);
            } else {
                limit.push_back(kTopSpeed);
                steer.push_back(0.0);
            }
        }
    }
    const std::size_t n = limit.size();
    decel.assign(n, kBrakeDecel);
    std::size_t ahead = 0;  // the next corner's segment, found walking backwards round the lap twice
    for (std::size_t k = 2 * n; k > 0; --k) {
        const std::size_t i = (k - 1) % n;
        if (kCircuit[segment_of[i]].radius > 0) ahead = segment_of[i];
        decel[i] = kBrakeDecel * brake[ahead];
    }

    // Fastest speed the car can hold: accelerate out of each corner, brake as late as possible into the next.
    // Two passes round the lap in each direction make the profile meet itself at the line.
    std::vector<double> v = limit;
    for (std::size_t k = 0; k < 2 * n; ++k) {
        const std::size_t i = k % n, j = (k + 1) % n;
        const double accel = kLaunchAccel * (1.0 - (v[i] / kTopSpeed) * (v[i] / kTopSpeed));
        v[j] = std::min(limit[j], std::sqrt(v[i] * v[i] + 2.0 * std::max(accel, 0.0)));
    }
    for (std::size_t k = 2 * n; k > 0; --k) {
        const std::size_t i = (k - 1) % n, j = k % n;
        v[i] = std::min(v[i], std::sqrt(v[j] * v[j] + 2.0 * decel[i]));
    }

    // The wheel moves smoothly into and out of a corner rather than snapping at its edge.
    constexpr int kBlend = 12;
    std::vector<double> smooth(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (long d = -kBlend; d <= kBlend; ++d)
            sum += steer[static_cast<std::size_t>(static_cast<long>(i + n) + d) % n];
        smooth[i] = sum / (2 * kBlend + 1);
    }

    Profile out;
    std::vector<Point>& points = out.points;
    points.reserve(n + 1);
    double t = 0.0;
    for (std::size_t i = 0; i <= n; ++i) {
        const std::size_t here = i % n, next = (i + 1) % n;
        Point p{static_cast<double>(i), v[here], t, 0.0, 0.0, smooth[here]};
        const double dv = v[next] - v[here];
        if (dv < -1e-9) {
            p.brake = std::clamp((v[here] * v[here] - v[next] * v[next]) / 2.0 / kBrakeDecel, 0.0, 1.0);
        } else if (dv > 1e-9) {
            p.throttle = 1.0;
        } else {
            // Holding the limit: enough throttle to balance the drag.
            p.throttle = 0.35 + 0.65 * (v[here] / kTopSpeed) * (v[here] / kTopSpeed);
        }
        points.push_back(p);
        t += 2.0 / (v[here] + v[next]);
    }
    return out;
}

CarState SimulatedCar::at(double seconds) const {
    double tau = std::fmod(std::max(seconds, 0.0), cycle_);
    std::size_t lap = 0;
    while (lap + 1 < laps_.size() && tau >= laps_[lap].points.back().t) tau -= laps_[lap++].points.back().t;
    const std::vector<Point>& points = laps_[lap].points;
    auto it =
        std::upper_bound(points.begin(), points.end(), tau, [](double value, const Point& p) { return value < p.t; });
    const std::size_t hi = std::clamp<std::size_t>(static_cast<std::size_t>(it - points.begin()), 1, points.size() - 1);
    const Point& a = points[hi - 1];
    const Point& b = points[hi];
    const double f = std::clamp((tau - a.t) / (b.t - a.t), 0.0, 1.0);

    CarState state;
    state.speed = a.v + (b.v - a.v) * f;
    state.lap_pct = std::min((a.s + f) / length_, std::nextafter(1.0, 0.0));
    state.throttle = a.throttle;
    state.brake = a.brake;
    state.steering = a.steering + (b.steering - a.steering) * f;
    state.gear = gear_for(state.speed);
    state.rpm = rpm_for(state.speed, state.gear);
    return state;
}

SimulatedSource::SimulatedSource() : epoch_(std::chrono::steady_clock::now()) {}

SimulatedSource::SimulatedSource(const SimulatedDriving& driving)
    : car_(driving.seed), time_scale_(driving.time_scale), epoch_(std::chrono::steady_clock::now()) {}

TelemetryValue SimulatedSource::read(std::string_view name) const {
    const double elapsed =
        time_scale_ * std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    const CarState s = car_.at(elapsed);
    if (name == "LapDistPct") return s.lap_pct;
    if (name == "Speed") return s.speed;
    if (name == "Throttle") return s.throttle;
    if (name == "Brake") return s.brake;
    if (name == "Gear") return s.gear;
    if (name == "SteeringWheelAngle") return s.steering;
    if (name == "RPM") return s.rpm;
    throw std::out_of_range("no telemetry variable named " + std::string(name));
}

std::unique_ptr<TelemetrySource> create_telemetry_source() { return std::make_unique<SimulatedSource>(); }

}  // namespace corvane
