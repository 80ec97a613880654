/*
 * Checks what read_packet makes of a packet's text, whole, cut short or broken. A field that is
 * absent, cut or of the wrong type comes back as NaN, and values read before a fault are kept.
 * well_formed speaks of the syntax alone: a packet without vals is still well formed, one with
 * text after its closing brace is not. The first test goes through a table, the second cuts one
 * packet at every length and the third nests brackets deeply.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sessions/packet_reader.h"

using namespace corvane::sessions;

namespace {

constexpr double N = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

const std::string kWire =
    R"({"ver": 1, "t": 12.345, "x_pct": 0.5, "vals": {"Speed": 99.9, "Throttle": 1.0, "Brake": 0.0, "Gear": 3, )"
    R"("SteeringWheelAngle": -0.1, "RPM": 8000.0}})";

// Equal as the store keeps them: NaN equals NaN, -0.0 is not 0.0.
bool same(double a, double b) {
    // NaN does not equal itself under ==, so it has a test of its own; signbit then tells -0.0
    // from 0.0, which == takes for the same.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

std::string describe(const Packet& p) {
    // Appended piece by piece: GCC 12's -Wrestrict misreads `"..." + std::string&&` in a Release build.
    std::string out = "t=";
    out += std::to_string(p.t);
    out += " x=";
    out += std::to_string(p.x_pct);
    for (double v : p.vals) {
        out += ' ';
        out += std::to_string(v);
    }
    out += p.well_formed ? " well formed" : " malformed";
    return out;
}

}  // namespace

TEST(PacketReader, ReadsWhatThereIsAndNothingElse) {
    struct Case {
        const char* what;
        std::string text;
        double t, x;
        std::array<double, 6> vals;
        bool well_formed;
    };
    // The six numbers stand in the order Speed, Throttle, Brake, Gear, SteeringWheelAngle, RPM. A
    // number counts once something after it shows that it is complete: text cut after "Throttle":
    // 0.5 might have gone on to 0.55, so Throttle is NaN while Speed, closed by a comma, stays. A
    // later member of the same name wins even when it is null, and a second vals clears what the
    // first one set. 1e400 becomes infinity and -1e-400 becomes -0.0.
    const Case cases[] = {
        {"the wire form", kWire, 12.345, 0.5, {99.9, 1.0, 0.0, 3.0, -0.1, 8000.0}, true},
        {"bare words for numbers",
         R"({"t": NaN, "x_pct": 0.25, "vals": {"Speed": Infinity, "Throttle": -Infinity, "RPM": NaN}})",
         N,
         0.25,
         {Inf, -Inf, N, N, N, N},
         true},
        {"null, flags and strings are not numbers",
         R"({"t": null, "x_pct": "0.5", "vals": {"Speed": true, "Brake": false, "Gear": "3", "RPM": [1]}})",
         N,
         N,
         {N, N, N, N, N, N},
         true},
        {"values missing", R"({"ver": 1, "t": 1.5, "vals": {"Gear": -1}})", 1.5, N, {N, N, N, -1.0, N, N}, true},
        {"no vals at all", R"({"t": 2, "x_pct": 1e-05})", 2.0, 1e-05, {N, N, N, N, N, N}, true},
        {"vals not an object", R"({"t": 2, "vals": 7})", 2.0, N, {N, N, N, N, N, N}, true},
        {"cut in a number: the number is not trusted",
         R"({"t": 3.5, "x_pct": 0.75, "vals": {"Speed": 99.9, "Throttle": 0.5)",
         3.5,
         0.75,
         {99.9, N, N, N, N, N},
         false},
        {"cut after a comma",
         R"({"t": 3.5, "x_pct": 0.75, "vals": {"Speed": 99.9, )",
         3.5,
         0.75,
         {99.9, N, N, N, N, N},
         false},
        {"cut in a key", R"({"t": 3.5, "x_p)", 3.5, N, {N, N, N, N, N, N}, false},
        {"a member named twice keeps the last",
         R"({"t": 1, "t": 2, "vals": {"Gear": 1, "Gear": null}})",
         2.0,
         N,
         {N, N, N, N, N, N},
         true},
        {"a second vals replaces the first",
         R"({"vals": {"Speed": 1, "RPM": 2}, "vals": {"RPM": 3}})",
         N,
         N,
         {N, N, N, N, N, 3.0},
         true},
        {"other members of any shape are passed over",
         R"({"meta": {"a": [1, {"b": "}"}], "c": "\"x\""}, "t": 4, "list": [[], {}], "x_pct": 0.1})",
         4.0,
         0.1,
         {N, N, N, N, N, N},
         true},
        {"escaped key", R"({"\u0074": 5, "x\u005fpct": 0.2})", 5.0, 0.2, {N, N, N, N, N, N}, true},
        {"whitespace of every kind", "\n{\t\"t\" :\r\n 6 ,\"x_pct\":0.3 }\n", 6.0, 0.3, {N, N, N, N, N, N}, true},
        {"out of range numbers keep sign and size",
         R"({"t": 1e400, "x_pct": -1e-400, "vals": {"Speed": -1e999}})",
         Inf,
         -0.0,
         {-Inf, N, N, N, N, N},
         true},
        {"negative zero", R"({"x_pct": -0.0})", N, -0.0, {N, N, N, N, N, N}, true},
        {"text after the object", kWire + " trailing", 12.345, 0.5, {99.9, 1.0, 0.0, 3.0, -0.1, 8000.0}, false},
        {"a broken number stops the reading",
         R"({"t": 1, "x_pct": 1.2.3, "vals": {"Speed": 9}})",
         1.0,
         N,
         {N, N, N, N, N, N},
         false},
        {"a word that only starts like NaN", R"({"t": NaNa, "x_pct": 0.5})", N, N, {N, N, N, N, N, N}, false},
        {"inf and nan are not the packet's words", R"({"t": inf, "x_pct": nan})", N, N, {N, N, N, N, N, N}, false},
        {"a plus sign is not JSON", R"({"t": +1})", N, N, {N, N, N, N, N, N}, false},
        {"a raw control character in a string",
         "{\"t\": 1, \"k\": \"a\x01\", \"x_pct\": 0.5}",
         1.0,
         N,
         {N, N, N, N, N, N},
         false},
        {"empty object", "{}", N, N, {N, N, N, N, N, N}, true},
        {"empty text", "", N, N, {N, N, N, N, N, N}, false},
        {"not an object", "[1, 2, 3]", N, N, {N, N, N, N, N, N}, false},
        {"not JSON", "hello", N, N, {N, N, N, N, N, N}, false},
        {"a relay message shape is still just read", R"({"relay": "lap", "t": 7})", 7.0, N, {N, N, N, N, N, N}, true},
    };
    for (const Case& c : cases) {
        const Packet p = read_packet(c.text);
        bool ok = same(p.t, c.t) && same(p.x_pct, c.x) && p.well_formed == c.well_formed;
        for (std::size_t k = 0; k < kValueCount; ++k) ok = ok && same(p.vals[k], c.vals[k]);
        EXPECT_TRUE(ok) << c.what << ": got " << describe(p);
    }
}

TEST(PacketReader, EveryCutOfAPacketGivesASubsetOfItsValues) {
    // However a packet is cut, each field is either absent or exactly what the whole packet says.
    const Packet whole = read_packet(kWire);
    // n stops one short of the full length, so even the longest cut lacks the last brace and must
    // count as malformed.
    for (std::size_t n = 0; n < kWire.size(); ++n) {
        // The view has no terminator at its end and the rest of kWire lies right behind it, so
        // reading too far could show up as a wrong value or a well-formed packet.
        const Packet p = read_packet(std::string_view(kWire).substr(0, n));
        EXPECT_FALSE(p.well_formed) << n;
        EXPECT_TRUE(std::isnan(p.t) || p.t == whole.t) << n;
        EXPECT_TRUE(std::isnan(p.x_pct) || p.x_pct == whole.x_pct) << n;
        for (std::size_t k = 0; k < kValueCount; ++k)
            EXPECT_TRUE(std::isnan(p.vals[k]) || p.vals[k] == whole.vals[k]) << n << " " << kValueNames[k];
    }
}

TEST(PacketReader, HostileNestingStopsTheReadingNotTheProcess) {
    // A reader that called itself once per bracket could run out of stack at 100,000 levels. t
    // stands before the nesting in each text, so it has been read by the time the reader gives up.
    // In the second text the second brace is already an error, since JSON wants a key there.
    for (const std::string& text :
         {R"({"t": 1, "x": )" + std::string(200000, '['), R"({"t": 1, "x": )" + std::string(100000, '{') + "}",
          R"({"t": 1, "vals": {"Speed": )" + std::string(100000, '[')}) {
        const Packet p = read_packet(text);
        EXPECT_FALSE(p.well_formed);
        EXPECT_EQ(p.t, 1.0);
    }
}
