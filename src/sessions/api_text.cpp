/*
 * Turns sessions, laps and samples into JSON and CSV text by appending to one string, with no
 * document tree in between. Small helpers each append a single value or list, and the public
 * functions put the keys, commas and brackets around them. A number that is not finite becomes
 * null in JSON and an empty field in CSV, so a gap in the data never breaks the format. Session
 * CSV is built in steps: the header once, then the rows of each part appended behind it.
 */
#include "sessions/api_text.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace corvane::sessions {

namespace {

void number(std::string& out, double v) {
    // to_chars would write "nan" or "inf" here, and JSON has no such literals.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
    // the conversion cannot run out of room and r.ec needs no check. to_chars also ignores the
    // locale: the decimal mark stays a point.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back exactly
    out.append(buf, r.ptr);
}

// A missing value goes through NaN to come out as null.
void number(std::string& out, const std::optional<double>& v) { number(out, v ? *v : std::nan("")); }

// A field of a CSV row: empty for a value that is not a finite number.
void field(std::string& out, double v) {
    // The caller writes the separators, so an empty field still holds its column.
    if (!std::isfinite(v)) return;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A JSON string. Room names come from outside: quotes, backslashes and control characters are escaped.
void string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the u < 0x20 test;
        // unsigned, they are copied through and UTF-8 text stays whole.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// A sector without a finite time is written as null, so the later ones keep their positions.
void sectors(std::string& out, const Lap& lap) {
    out += '[';
    for (std::size_t i = 0; i < lap.sectors.size(); ++i) {
        if (i) out += ',';
        number(out, lap.sectors[i]);
    }
    out += ']';
}

void reason(std::string& out, const Lap& lap) {
    if (lap.reason.empty())
        out += "null";
    else
        string(out, lap.reason);
}

// Starts with a comma, so it can only follow another member of an object that is still open.
void column(std::string& out, std::string_view name, const std::vector<double>& values) {
    out += ',';
    string(out, name);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        number(out, values[i]);
    }
    out += ']';
}

// Must keep the order in which csv_row_values writes: t, x_pct, then the columns of vals. The JSON
// takes its names from kValueNames instead, so a change to the values has to be made here too.
const char* const kCsvColumns = "t,x_pct,Speed,Throttle,Brake,Gear,SteeringWheelAngle,RPM";

// Indexes every column without a check, so t, x_pct and each of vals must reach past i.
void csv_row_values(std::string& out, const SampleColumns& s, std::size_t i) {
    field(out, s.t[i]);
    out += ',';
    field(out, s.x_pct[i]);
    for (const auto& v : s.vals) {
        out += ',';
        field(out, v[i]);
    }
    out += "\r\n";
}

}  // namespace

// Returns the lap's number, or 0 when no lap is both valid and timed. The strict comparison lets
// the earlier lap win a tie: of 90.5, 89.9 and 89.9 the second is best.
int best_lap(const std::vector<Lap>& laps) {
    const Lap* best = nullptr;
    for (const Lap& lap : laps)
        if (lap.valid && lap.time && (!best || *lap.time < *best->time)) best = &lap;
    return best ? best->number : 0;
}

std::string sessions_json(std::string_view room, const std::vector<SessionInfo>& sessions) {
    std::string out = "{\"room\":";
    string(out, room);
    out += ",\"sessions\":[";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const SessionInfo& s = sessions[i];
        if (i) out += ',';
        out += "{\"id\":";
        string(out, s.name);
        out += ",\"start\":";
        number(out, s.start);
        out += ",\"end\":";
        number(out, s.end);
        out += s.live ? ",\"live\":true" : ",\"live\":false";
        out += ",\"laps\":" + std::to_string(s.laps);
        out += ",\"packets\":" + std::to_string(s.packets);
        out += '}';
    }
    out += "]}";
    return out;
}

std::string laps_json(std::string_view room, std::string_view session, const std::vector<Lap>& laps) {
    std::string out = "{\"room\":";
    string(out, room);
    out += ",\"session\":";
    string(out, session);
    out += ",\"laps\":[";
    for (std::size_t i = 0; i < laps.size(); ++i) {
        const Lap& lap = laps[i];
        if (i) out += ',';
        out += "{\"lap\":" + std::to_string(lap.number);
        out += ",\"time\":";
        number(out, lap.time);
        out += lap.valid ? ",\"valid\":true" : ",\"valid\":false";
        out += ",\"reason\":";
        reason(out, lap);
        out += ",\"sectors\":";
        sectors(out, lap);
        out += ",\"start\":";
        number(out, lap.start_wall);
        out += ",\"end\":";
        number(out, lap.end_wall);
        out += '}';
    }
    const int best = best_lap(laps);
    out += "],\"best\":";
    out += best ? std::to_string(best) : "null";
    out += '}';
    return out;
}

std::string lap_samples_json(std::string_view room, std::string_view session, int lap, const SampleColumns& samples) {
    std::string out;
    // A guess at 12 characters for each of 8 columns, 96,064 bytes for 1000 samples; longer text
    // merely makes the string grow.
    out.reserve(64 + samples.size() * 8 * 12);
    out += "{\"room\":";
    string(out, room);
    out += ",\"session\":";
    string(out, session);
    out += ",\"lap\":" + std::to_string(lap);
    out += ",\"columns\":[\"t\",\"x_pct\"";
    for (std::string_view name : kValueNames) {
        out += ',';
        string(out, name);
    }
    out += ']';
    column(out, "t", samples.t);
    column(out, "x_pct", samples.x_pct);
    for (std::size_t k = 0; k < kValueCount; ++k) column(out, kValueNames[k], samples.vals[k]);
    out += '}';
    return out;
}

std::string error_json(std::string_view sentence) {
    std::string out = "{\"error\":";
    string(out, sentence);
    out += '}';
    return out;
}

std::string lap_message_json(std::string_view session, const Lap& lap) {
    std::string out = "{\"relay\":\"lap\",\"session\":";
    string(out, session);
    out += ",\"lap\":" + std::to_string(lap.number);
    out += ",\"time\":";
    number(out, lap.time);
    out += lap.valid ? ",\"valid\":true" : ",\"valid\":false";
    out += ",\"reason\":";
    reason(out, lap);
    out += ",\"sectors\":";
    sectors(out, lap);
    out += '}';
    return out;
}

std::string lap_samples_csv(const SampleColumns& samples) {
    std::string out = kCsvColumns;
    out += "\r\n";
    out.reserve(out.size() + samples.size() * 100);
    for (std::size_t i = 0; i < samples.size(); ++i) csv_row_values(out, samples, i);
    return out;
}

std::string session_samples_csv_header() { return std::string("lap,") + kCsvColumns + "\r\n"; }

void append_session_samples_csv(std::string& out, const SampleColumns& part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        // When the lap column is shorter than the samples, the remaining rows start with an empty
        // field, and the comma after it keeps the other values under their headings.
        out += i < part.lap.size() ? std::to_string(part.lap[i]) : std::string();
        out += ',';
        csv_row_values(out, part, i);
    }
}

}  // namespace corvane::sessions
