/*
 * Pins the exact text of a telemetry packet, from single JSON values up to whole packets built
 * from a fake source. Since the packet's time depends on the clock, split_t cuts it out, so the
 * rest can be compared literally and the time checked against a range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "fake_source.h"
#include "telemetry/packet.h"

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
    // The three groups are the text before the time, the time, and the rest. A packet starting
    // {"ver": 1, "t": 0.5, "x_pct" gives back the same text with T for 0.5, and the number 0.5.
    static const std::regex re(R"re(^(\{"ver": 1, "t": )([0-9.e+-]+)(, .*)$)re");
    std::smatch m;
    // A packet of another shape fails the text comparison with its full content shown, and -1.0
    // fails the lower bounds on t as well.
    if (!std::regex_match(packet, m, re)) return {"unparsable: " + packet, -1.0};
    return {m[1].str() + "T" + m[3].str(), std::stod(m[2].str())};
}

}  // namespace

TEST(JsonNumbers, ValuesAreWrittenInTheWireForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles are expected as the shortest digits that read back to the same value. Whole ones
    // keep ".0", which sets 1.0 apart from the integer 1; exponents begin below 0.0001 and at 1e16
    // and have at least two digits, as in 1e-05. NaN and the infinities are written as bare words,
    // which strict JSON does not have.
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
    // The texts are compared, not the values, so NaN and -0.0 can be checked like the rest.
    for (const auto& [value, text] : cases) EXPECT_EQ(json(value), text);
}

TEST(Packet, CarriesTheSampleInOrderWithSpeedInMph) {
    struct Case {
        TelemetryValue speed;
        std::string speed_text;
    };
    // The expected texts fix both the factor and the lack of rounding: 10 × 2.2369362920544 gives
    // 22.369362920544, and 44.704 gives 99.99999999999989, not 100.0. An integer speed of 10 must
    // come out the same as 10.0.
    for (const Case& c : {Case{10.0, "22.369362920544"}, Case{44.704, "99.99999999999989"},
                          Case{std::int64_t{10}, "22.369362920544"}}) {
        FakeSource source;
        source.values = {{"LapDistPct", 0.25},      {"Speed", c.speed},           {"Throttle", 1.0}, {"Brake", 0.0},
                         {"Gear", std::int64_t{3}}, {"SteeringWheelAngle", -0.5}, {"RPM", 7250.5}};
        auto [text, t] = split_t(build_packet(source, std::chrono::steady_clock::now()));
        // LapDistPct leaves under the name x_pct and outside vals. The key order is part of the
        // expectation, since whole strings are compared.
        EXPECT_EQ(text, "{\"ver\": 1, \"t\": T, \"x_pct\": 0.25, \"vals\": {\"Speed\": " + c.speed_text +
                            ", \"Throttle\": 1.0, \"Brake\": 0.0, \"Gear\": 3, \"SteeringWheelAngle\": -0.5, "
                            "\"RPM\": 7250.5}}");
        EXPECT_GE(t, 0.0);
        EXPECT_LT(t, 5.0);
    }
}

// A failed read and a successful read of an odd type are different cases: the first gives a
// default, the second keeps what was read.
TEST(Packet, FailedReadsGiveDefaultsAndOtherTypesGoOutAsRead) {
    FakeSource source;  // every read fails
    auto [text, t] = split_t(build_packet(source, std::chrono::steady_clock::now()));
    // The default for Gear is the integer 0, while the others default to 0.0.
    EXPECT_EQ(text,
              "{\"ver\": 1, \"t\": T, \"x_pct\": 0.0, \"vals\": {\"Speed\": 0.0, \"Throttle\": 0.0, \"Brake\": 0.0, "
              "\"Gear\": 0, \"SteeringWheelAngle\": 0.0, \"RPM\": 0.0}}");

    // A null that was read stays null instead of becoming the default, and Gear as -1.0 stays a
    // double. SteeringWheelAngle is left out, so it alone falls back to 0.0.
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

// Speed is converted, so unlike Brake it cannot go out as read: null and true both throw, and true
// does not count as 1.
TEST(Packet, SpeedThatIsNotANumberFailsTheBuild) {
    for (TelemetryValue bad : {TelemetryValue{std::monostate{}}, TelemetryValue{true}}) {
        FakeSource source;
        source.values = {{"Speed", bad}};
        EXPECT_THROW(build_packet(source, std::chrono::steady_clock::now()), std::runtime_error);
    }
}

TEST(Packet, TimeCountsFromTheGivenOpening) {
    FakeSource source;
    // The opening lies 1.5 s in the past, so t must be at least 1.5 whatever the machine's speed;
    // the upper bound only leaves room for a slow run.
    const auto t0 = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    auto [text, t] = split_t(build_packet(source, t0));
    EXPECT_GE(t, 1.5);
    EXPECT_LT(t, 10.0);
}
