#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "telemetry/telemetry_source.h"

namespace corvane {

// Metres per second to miles per hour, kept at this exact literal so the numbers on the wire stay stable. The
// simulator gives the speed in metres per second; the packet carries miles per hour.
inline constexpr double MPH_PER_MS = 2.2369362920544;

// One telemetry read: the source's value, or `fallback` when the read fails for whatever reason.
TelemetryValue iget(const TelemetrySource& source, std::string_view name, TelemetryValue fallback = 0.0);

// Reads the seven variables and returns the packet's JSON text. `t0` is when the connection opened.
// Throws std::runtime_error when the speed read is not a number.
std::string build_packet(const TelemetrySource& source, std::chrono::steady_clock::time_point t0);

// Appends one value in the packet's JSON form.
void append_json(std::string& out, const TelemetryValue& value);

}  // namespace corvane
