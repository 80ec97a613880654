/*
 * Checks the text of telemetry packets and the simulated car that can feed them. Values go from a
 * source through build_packet, which writes them in a fixed order; the tests compare that text
 * whole, after split_t has replaced the running time with T. The car is sampled directly at chosen
 * times, while the simulated source is read by name, also from two threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "fake_source.h"
#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"

using namespace corvane;
using corvane::testing::FakeSource;

namespace {

std::string json(const TelemetryValue& v) {
    std::string out;
    append_json(out, v);
    return out;
}

// The packet with its clock-dependent `t` cut out, and that `t` as a number.
std::pair<std::string, double> split_t(const std::string& packet) {
    // Group 2 is the time: {"ver": 1, "t": 0.5, "x_pct": 0.0} gives the same text with T in place
    // of 0.5, and the number 0.5.
    static const std::regex re(R"re(^(\{"ver": 1, "t": )([0-9.e+-]+)(, .*)$)re");
    std::smatch m;
    // A packet of another shape comes back marked and with -1.0, so that the text and time checks
    // fail with the packet shown.
    if (!std::regex_match(packet, m, re)) return {"unparsable: " + packet, -1.0};
    return {m[1].str() + "T" + m[3].str(), std::stod(m[2].str())};
}

}  // namespace

// A double gets the shortest digits that read back as the same value, and keeps a .0 when whole so
// that it differs from an integer: 1.0 against 3. Plain notation covers nonzero magnitudes from
// 0.0001 to below 1e16; outside that comes an exponent of at least two digits, as in 1e-05. The
// sign of -0.0 is kept, and NaN and the infinities are written as words that strict JSON does not
// have.
TEST(JsonNumbers, ValuesAreWrittenInTheWireForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<TelemetryValue, std::string>> cases = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.30000000000000004, "0.30000000000000004"},  // 17 significant digits
        {0.0001, "0.0001"},                            // smallest magnitude in plain form
        {9.999999999999999e-05, "9.999999999999999e-05"},
        {1e-05, "1e-05"},
        {-1.234e-07, "-1.234e-07"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},  // largest exponent in plain form
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
        {std::int64_t{3}, "3"},
        {std::int64_t{0}, "0"},
        {std::int64_t{-1}, "-1"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {true, "true"},
        {false, "false"},
        {std::monostate{}, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json(value), text);
}

TEST(Packet, CarriesTheSampleInOrderWithSpeedInMph) {
    struct Case {
        TelemetryValue speed;
        std::string speed_text;
    };
    // Speed is read in metres per second and multiplied by MPH_PER_MS: 10 * 2.2369362920544 =
    // 22.369362920544. An integer speed is converted the same way, and the result is not rounded,
    // hence 99.99999999999989.
    for (const Case& c : {Case{10.0, "22.369362920544"}, Case{44.704, "99.99999999999989"},
                          Case{std::int64_t{10}, "22.369362920544"}}) {
        FakeSource source;
        source.values = {{"LapDistPct", 0.25},      {"Speed", c.speed},           {"Throttle", 1.0}, {"Brake", 0.0},
                         {"Gear", std::int64_t{3}}, {"SteeringWheelAngle", -0.5}, {"RPM", 7250.5}};
        auto [text, t] = split_t(build_packet(source, std::chrono::steady_clock::now()));
        EXPECT_EQ(text, "{\"ver\": 1, \"t\": T, \"x_pct\": 0.25, \"vals\": {\"Speed\": " + c.speed_text +
                            ", \"Throttle\": 1.0, \"Brake\": 0.0, \"Gear\": 3, \"SteeringWheelAngle\": -0.5, "
                            "\"RPM\": 7250.5}}");
        EXPECT_GE(t, 0.0);
        EXPECT_LT(t, 5.0);
    }
}

TEST(Packet, FailedReadsGiveDefaultsAndOtherTypesGoOutAsRead) {
    FakeSource source;  // every read fails
    auto [text, t] = split_t(build_packet(source, std::chrono::steady_clock::now()));
    // Gear's default is an integer, hence 0 and not 0.0.
    EXPECT_EQ(text,
              "{\"ver\": 1, \"t\": T, \"x_pct\": 0.0, \"vals\": {\"Speed\": 0.0, \"Throttle\": 0.0, \"Brake\": 0.0, "
              "\"Gear\": 0, \"SteeringWheelAngle\": 0.0, \"RPM\": 0.0}}");

    // A read that succeeds is kept even when it gives null, so x_pct is null and not its default;
    // only SteeringWheelAngle, absent here, falls back to 0.0.
    source.values = {{"LapDistPct", std::monostate{}},
                     {"Speed", 0.0},
                     {"Throttle", std::int64_t{1}},
                     {"Brake", true},
                     {"Gear", -1.0},
                     {"RPM", std::nan("")}};
    std::tie(text, t) = split_t(build_packet(source, std::chrono::steady_clock::now()));
    EXPECT_EQ(text,
              "{\"ver\": 1, \"t\": T, \"x_pct\": null, \"vals\": {\"Speed\": 0.0, \"Throttle\": 1, \"Brake\": true, "
              "\"Gear\": -1.0, \"SteeringWheelAngle\": 0.0, \"RPM\": NaN}}");
}

// Speed has to be multiplied, so a null or a bool cannot pass through as it does for other fields;
// true is not taken as 1.
TEST(Packet, SpeedThatIsNotANumberFailsTheBuild) {
    for (TelemetryValue bad : {TelemetryValue{std::monostate{}}, TelemetryValue{true}}) {
        FakeSource source;
        source.values = {{"Speed", bad}};
        EXPECT_THROW(build_packet(source, std::chrono::steady_clock::now()), std::runtime_error);
    }
}

TEST(Packet, TimeCountsFromTheGivenOpening) {
    FakeSource source;
    const auto t0 = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    auto [text, t] = split_t(build_packet(source, t0));
    EXPECT_GE(t, 1.5);
    EXPECT_LT(t, 10.0);
}

TEST(SimulatedCar, LapIsPhysicallyCoherent) {
    SimulatedCar car;
    EXPECT_GT(car.lap_time(), 60.0);
    EXPECT_LT(car.lap_time(), 150.0);

    bool braked = false, full_throttle = false, steered_left = false, steered_right = false;
    CarState prev = car.at(0.0);
    // One and a half laps, so the samples cross the line and lap_pct has to wrap back below 1.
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
        // Both samples must brake: between a throttle sample and a braking one the speed may still
        // have risen.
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
        // Within one gear only, since an upshift drops the revs while the speed rises.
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
    // iget turns the failed read into the given default, where read itself throws.
    EXPECT_EQ(iget(source, "FuelLevel", 7.0), TelemetryValue{7.0});
}

TEST(SimulatedSource, ConcurrentReadersSeeSaneValues) {
    SimulatedSource source;
    auto reader = [&] {
        for (int i = 0; i < 2000; ++i) {
            double pct = std::get<double>(source.read("LapDistPct"));
            // A failed ASSERT leaves only this reader's lambda; the joins below still run.
            ASSERT_GE(pct, 0.0);
            ASSERT_LT(pct, 1.0);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
}
