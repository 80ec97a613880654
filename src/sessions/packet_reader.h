#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

namespace corvane::sessions {

// The six values of a packet, in the order the store and the API keep them.
inline constexpr std::array<std::string_view, 6> kValueNames{"Speed", "Throttle",           "Brake",
                                                             "Gear",  "SteeringWheelAngle", "RPM"};
inline constexpr std::size_t kValueCount = kValueNames.size();

// What a packet carries. A field that is missing, null, not a number or cut off is NaN.
struct Packet {
    double t = std::numeric_limits<double>::quiet_NaN();
    double x_pct = std::numeric_limits<double>::quiet_NaN();
    std::array<double, kValueCount> vals{
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    bool well_formed = false;  // the whole text was one JSON object (NaN and Infinity allowed as numbers)
};

// Reads a packet as far as it goes. Outside input: any text is accepted, nothing throws, and a value counts only
// when the text after it shows it complete. Numbers may be the bare words NaN, Infinity and -Infinity; a member
// named twice keeps its last value, as the page's reading does.
Packet read_packet(std::string_view text) noexcept;

}  // namespace corvane::sessions
