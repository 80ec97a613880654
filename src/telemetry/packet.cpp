#include "telemetry/packet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace corvane {

namespace {

// Shortest round-trip digits from the standard library; the layout follows the wire format: plain decimal
// with at least one fractional digit for exponents -4..15, exponent form (e-05, e+16) outside that range.
void append_double(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    if (v == 0.0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // The exponent after 'e' is a sign and at least two digits; the buffer is not terminated.
    const char* e = std::find(buf, sci.ptr, 'e');
    int exponent = 0;
    std::from_chars(e + 2, sci.ptr, exponent);
    if (e[1] == '-') exponent = -exponent;
    if (exponent < -4 || exponent >= 16) {
        out.append(buf, sci.ptr);
        return;
    }
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, fixed.ptr);
    if (std::find(buf, fixed.ptr, '.') == fixed.ptr) out += ".0";
}

struct JsonWriter {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(double d) const { append_double(out, d); }
};

double speed_in_mph(const TelemetryValue& speed) {
    if (const double* d = std::get_if<double>(&speed)) return *d * MPH_PER_MS;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&speed)) return static_cast<double>(*i) * MPH_PER_MS;
    throw std::runtime_error("speed reading is not a number");
}

}  // namespace

void append_json(std::string& out, const TelemetryValue& value) { std::visit(JsonWriter{out}, value); }

TelemetryValue iget(const TelemetrySource& source, std::string_view name, TelemetryValue fallback) {
    try {
        return source.read(name);
    } catch (...) {
        return fallback;
    }
}

std::string build_packet(const TelemetrySource& source, std::chrono::steady_clock::time_point t0) {
    const TelemetryValue lap_pct = iget(source, "LapDistPct", 0.0);
    const TelemetryValue speed = iget(source, "Speed", 0.0);
    const TelemetryValue throttle = iget(source, "Throttle", 0.0);
    const TelemetryValue brake = iget(source, "Brake", 0.0);
    const TelemetryValue gear = iget(source, "Gear", std::int64_t{0});
    const TelemetryValue steering = iget(source, "SteeringWheelAngle", 0.0);
    const TelemetryValue rpm = iget(source, "RPM", 0.0);
    // A steady clock, so adjusting the wall clock mid-session cannot make t jump or run backwards.
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::string out;
    out.reserve(224);
    out += "{\"ver\": 1, \"t\": ";
    append_double(out, t);
    out += ", \"x_pct\": ";
    append_json(out, lap_pct);
    out += ", \"vals\": {\"Speed\": ";
    append_double(out, speed_in_mph(speed));
    out += ", \"Throttle\": ";
    append_json(out, throttle);
    out += ", \"Brake\": ";
    append_json(out, brake);
    out += ", \"Gear\": ";
    append_json(out, gear);
    out += ", \"SteeringWheelAngle\": ";
    append_json(out, steering);
    out += ", \"RPM\": ";
    append_json(out, rpm);
    out += "}}";
    return out;
}

}  // namespace corvane
