/*
 * Writes a Packet as the JSON object that read_packet takes, so a test can send StreamBuilder's
 * values through the real parsing.
 */
#pragma once
// Packets as the sender writes them, from the stream builder's values.

#include <cmath>
#include <cstdint>
#include <string>

#include "sessions/packet_reader.h"
#include "telemetry/packet.h"

namespace corvane::sessions::testing {

inline std::string packet_text(const Packet& p) {
    std::string out = "{\"ver\": 1, \"t\": ";
    append_json(out, p.t);
    out += ", \"x_pct\": ";
    append_json(out, p.x_pct);
    out += ", \"vals\": {";
    for (std::size_t k = 0; k < kValueCount; ++k) {
        if (k) out += ", ";
        out += '"';
        out += kValueNames[k];
        out += "\": ";
        // Gear is written without a fraction. Casting NaN or infinity to an integer is undefined,
        // so those go to append_json as doubles.
        if (k == 3 && std::isfinite(p.vals[k]))
            append_json(out, static_cast<std::int64_t>(p.vals[k]));  // Gear
        else
            append_json(out, p.vals[k]);
    }
    out += "}}";
    return out;
}

}  // namespace corvane::sessions::testing
