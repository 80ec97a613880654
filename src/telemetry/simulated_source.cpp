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

}  // namespace

SimulatedCar::SimulatedCar() {
    // Per metre: the cornering limit and the steering that the corner needs.
    std::vector<double> limit;
    std::vector<double> steer;
    for (const Segment& seg : kCircuit) {
        for (int m = 0; m < static_cast<int>(seg.length); ++m) {
            if (seg.radius > 0) {
                limit.push_back(std::min(kTopSpeed, std::sqrt(kLateralGrip * seg.radius)));
                steer.push_back(seg.direction * std::atan(kWheelbase / seg.radius) * kSteeringRatio);
            } else {
                limit.push_back(kTopSpeed);
                steer.push_back(0.0);
            }
        }
    }
    const std::size_t n = limit.size();
    length_ = static_cast<double>(n);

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
        v[i] = std::min(v[i], std::sqrt(v[j] * v[j] + 2.0 * kBrakeDecel));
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

    points_.reserve(n + 1);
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
        points_.push_back(p);
        t += 2.0 / (v[here] + v[next]);
    }
}

CarState SimulatedCar::at(double seconds) const {
    const double lap = lap_time();
    double tau = std::fmod(std::max(seconds, 0.0), lap);
    auto it =
        std::upper_bound(points_.begin(), points_.end(), tau, [](double value, const Point& p) { return value < p.t; });
    const std::size_t hi =
        std::clamp<std::size_t>(static_cast<std::size_t>(it - points_.begin()), 1, points_.size() - 1);
    const Point& a = points_[hi - 1];
    const Point& b = points_[hi];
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

TelemetryValue SimulatedSource::read(std::string_view name) const {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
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
