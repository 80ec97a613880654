/*
 * Checks the simulated car in two layers. The first samples SimulatedCar directly over time and
 * tests that neighbouring states fit together; the others go through SimulatedSource and test the
 * value types, unknown names and reads from two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "telemetry/packet.h"  // iget
#include "telemetry/simulated_source.h"

using namespace corvane;

TEST(SimulatedCar, LapIsPhysicallyCoherent) {
    SimulatedCar car;
    EXPECT_GT(car.lap_time(), 60.0);
    EXPECT_LT(car.lap_time(), 150.0);

    // Each flag must be set at least once by the end, so a car that merely stays within the ranges
    // does not pass.
    bool braked = false, full_throttle = false, steered_left = false, steered_right = false;
    CarState prev = car.at(0.0);
    // One and a half laps in steps of 0.05 s take the car across the finish line, where lap_pct
    // has to wrap to stay below 1.
    for (double t = 0.05; t < car.lap_time() * 1.5; t += 0.05) {
        CarState s = car.at(t);
        EXPECT_GE(s.lap_pct, 0.0);
        EXPECT_LT(s.lap_pct, 1.0);
        EXPECT_GE(s.throttle, 0.0);
        EXPECT_LE(s.throttle, 1.0);
        EXPECT_GE(s.brake, 0.0);
        EXPECT_LE(s.brake, 1.0);
        EXPECT_FALSE(s.throttle > 0.0 && s.brake > 0.0) << "pedals overlap at " << t;
        EXPECT_GE(s.gear, 1);
        EXPECT_LE(s.gear, 6);
        EXPECT_GT(s.speed, 10.0);
        EXPECT_LT(s.speed, 90.0);
        braked |= s.brake > 0.0;
        // Both samples must be braking: the car may still have gained speed between an unbraked
        // sample and the first braked one. The 1e-9 absorbs rounding.
        if (s.brake > 0.0 && prev.brake > 0.0) {
            EXPECT_LE(s.speed, prev.speed + 1e-9) << "speed rises under braking at " << t;
        }
        full_throttle |= s.throttle == 1.0;
        steered_left |= s.steering > 0.3;
        steered_right |= s.steering < -0.3;
        // Gear follows speed, never down while speeding up; RPM follows gear and speed.
        if (s.speed > prev.speed) {
            EXPECT_GE(s.gear, prev.gear);
        }
        // Compared only within one gear, since an upshift may lower the revs while the speed
        // rises.
        if (s.gear == prev.gear && s.speed > prev.speed + 0.01) {
            EXPECT_GE(s.rpm, prev.rpm);
        }
        prev = s;
    }
    EXPECT_TRUE(braked && full_throttle && steered_left && steered_right);
}

TEST(SimulatedSource, ReadsInSimulatorTypesAndUnknownNamesFail) {
    SimulatedSource source;
    EXPECT_TRUE(source.is_initialized());
    EXPECT_TRUE(source.is_connected());
    for (const char* name : {"LapDistPct", "Speed", "Throttle", "Brake", "SteeringWheelAngle", "RPM"})
        EXPECT_TRUE(std::holds_alternative<double>(source.read(name))) << name;
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(source.read("Gear")));
    EXPECT_THROW(source.read("FuelLevel"), std::out_of_range);
    // The same name that makes read throw gives the caller's fallback through iget.
    EXPECT_EQ(iget(source, "FuelLevel", 7.0), TelemetryValue{7.0});
}

TEST(SimulatedSource, ConcurrentReadersSeeSaneValues) {
    SimulatedSource source;
    auto reader = [&] {
        for (int i = 0; i < 2000; ++i) {
            // A failing ASSERT returns only from this lambda, so it ends one reader's loop and the
            // joins below still happen.
            double pct = std::get<double>(source.read("LapDistPct"));
            ASSERT_GE(pct, 0.0);
            ASSERT_LT(pct, 1.0);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
}
