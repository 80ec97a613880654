#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "sessions/lap_finder.h"
#include "telemetry/simulated_source.h"
#include "test_env.h"

using namespace corvane;
using namespace corvane::sessions;

namespace {

// The laps the finder sees over `count` of the car's laps and a second, sampled at 60 Hz from 30 s in.
std::vector<Lap> drive(const SimulatedCar& car, int count) {
    LapFinder finder;
    std::vector<Lap> laps;
    double end = 1.0;
    for (int n = 0; n < count; ++n) end += car.lap_time(static_cast<std::size_t>(n));
    for (int i = 0; 30.0 + i / 60.0 < end; ++i) {
        const double t = 30.0 + i / 60.0;
        const CarState s = car.at(t);
        Packet p;
        p.t = t;
        p.x_pct = s.lap_pct;
        p.vals = {s.speed, s.throttle, s.brake, static_cast<double>(s.gear), s.steering, s.rpm};
        if (auto step = finder.add(1.7e9 + t, p, i == 0); step.lap) laps.push_back(*step.lap);
    }
    return laps;
}

}  // namespace

TEST(SimulatedDriver, LapsDifferByTenthsAndTheFinderTimesThemToTheMillisecond) {
    const SimulatedCar car(std::uint64_t{42});
    const auto laps = drive(car, 6);
    ASSERT_EQ(laps.size(), 6u);  // the first (from 30 s in), then five whole
    std::vector<double> times;
    for (std::size_t i = 1; i < laps.size(); ++i) {
        ASSERT_TRUE(laps[i].valid) << i;
        EXPECT_NEAR(*laps[i].time, car.lap_time(i), 1e-3) << i;
        times.push_back(*laps[i].time);
    }
    const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
    EXPECT_GT(*hi - *lo, 0.1);
    EXPECT_LT(*hi - *lo, 2.0);

    // The same seed drives the same laps; another drives others.
    EXPECT_EQ(SimulatedCar(std::uint64_t{42}).lap_time(3), car.lap_time(3));
    EXPECT_NE(SimulatedCar(std::uint64_t{43}).lap_time(3), car.lap_time(3));
    // Without a seed every lap is the one perfect lap.
    const SimulatedCar machine;
    EXPECT_EQ(machine.lap_time(0), machine.lap_time(5));
    EXPECT_LT(machine.lap_time(), *lo);
}

TEST(SimulatedDriver, TheSpeedOverTheLineIsTheSameEveryLap) {
    // Lap to lap the driver varies, but never so that the car jumps at the line.
    const SimulatedCar car(std::uint64_t{7});
    double line = 0;
    for (std::size_t n = 0; n < SimulatedCar::kVariedLaps; ++n) {
        const double before = car.at(line + car.lap_time(n) - 1e-6).speed;
        const double after = car.at(line + car.lap_time(n) + 1e-6).speed;
        EXPECT_NEAR(before, after, 0.01) << "lap " << n;
        line += car.lap_time(n);
    }
}

TEST(SimulatedSource, ATimeScaleMakesALapTakeSeconds) {
    SimulatedDriving fast;
    fast.time_scale = 60.0;  // a lap of about 90 s in about 1.5 s
    SimulatedSource source(fast);
    double last = std::get<double>(source.read("LapDistPct"));
    bool wrapped = false;
    EXPECT_TRUE(corvane::testing::eventually(
        [&] {
            const double x = std::get<double>(source.read("LapDistPct"));
            wrapped = wrapped || (last > 0.8 && x < 0.2);
            last = x;
            return wrapped;
        },
        std::chrono::seconds(30)));
}
