/*
 * Turns session and lap records, names and chunks into the texts and bytes the store writes, and
 * back. A record is one line of space-separated fields that begins with a version; the encoders
 * write the fields through the put functions and the parsers read them through Fields in the same
 * order, so a change on one side needs the same change on the other. A parser returns nothing as
 * soon as a field is missing or does not read. Chunk frames are binary, with a fixed 16-byte
 * header.
 */
#include "sessions/jetstream_records.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "text/text.h"

namespace corvane::sessions {

namespace {

// The values are written as the shortest text that reads back to the same double (NaN as "nan"), whatever the
// locale.
void put(std::string& out, double v) {
    // The shortest form of a double has at most 24 characters, as in -1.2345678901234567e-308.
    char buf[32];
    // Written by hand because to_chars may add a sign or more to a NaN, and Fields::real looks for
    // exactly "nan".
    if (std::isnan(v)) {
        out += "nan ";
        return;
    }
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? p : buf);
    out += ' ';
}

template <class Int>
void put_int(std::string& out, Int v) {
    out += std::to_string(v);
    out += ' ';
}

// A lone "-" stands for no value; a negative number has more after its sign, so the two cannot be
// confused.
void put_optional(std::string& out, const std::optional<double>& v) {
    if (v)
        put(out, *v);
    else
        out += "- ";
}

// Reads space-separated fields from the front of a text.
class Fields {
public:
    explicit Fields(std::string_view text) : text_(text) {}

    // Takes off one space with the field, so two in a row give an empty field, which the number
    // readers refuse. The last field needs no space after it.
    std::optional<std::string_view> next() {
        if (text_.empty()) return std::nullopt;
        const auto space = text_.find(' ');
        const auto field = text_.substr(0, space);
        text_.remove_prefix(space == std::string_view::npos ? text_.size() : space + 1);
        return field;
    }
    bool real(double& v) {
        auto f = next();
        if (!f) return false;
        if (*f == "nan") {
            v = std::nan("");
            return true;
        }
        auto [p, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
        // The whole field has to be used up: "1.5x" is refused, not read as 1.5.
        return ec == std::errc() && p == f->data() + f->size();
    }
    bool optional(std::optional<double>& v) {
        // Kept so that a field other than "-" can be put back and read again by real().
        auto peek = text_;
        if (auto f = next(); f && *f == "-") {
            v.reset();
            return true;
        }
        text_ = peek;
        double d;
        if (!real(d)) return false;
        v = d;
        return true;
    }
    // A number outside the range of Int is refused, and so is a minus sign when Int is unsigned.
    template <class Int>
    bool integer(Int& v) {
        auto f = next();
        if (!f) return false;
        auto [p, ec] = std::from_chars(f->data(), f->data() + f->size(), v);
        return ec == std::errc() && p == f->data() + f->size();
    }
    std::string_view rest() const { return text_; }

private:
    std::string_view text_;
};

constexpr std::string_view kVersion = "1";

// Shifts rather than a memory copy, so the bytes are the same on any machine: 0x0102 is written as
// 02 01 and six zeros.
void put_le(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Needs at least eight bytes; parse_chunk_frame checks the length first.
std::uint64_t get_le(std::string_view bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= std::uint64_t{static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])} << (8 * i);
    return v;
}

}  // namespace

std::string name_token(std::string_view text) { return text.empty() ? std::string("_") : hex_encode(text); }

std::optional<std::string> name_from_token(std::string_view token) {
    if (token == "_") return std::string();
    return hex_decode(token);
}

std::string samples_subject(std::string_view room, std::string_view session) {
    return "corvane.rec." + name_token(room) + "." + name_token(session);
}

std::string session_key(std::string_view room, std::string_view session) {
    return name_token(room) + "." + name_token(session);
}

std::string lap_key(std::string_view room, std::string_view session, int lap) {
    return session_key(room, session) + "." + std::to_string(lap);
}

// In NATS "*" stands for exactly one token, so this matches the sessions but not their laps, whose
// keys have one token more.
std::string room_sessions_filter(std::string_view room) { return name_token(room) + ".*"; }

std::string session_laps_filter(std::string_view room, std::string_view session) {
    return session_key(room, session) + ".*";
}

std::string encode_session_record(const SessionRecord& r) {
    std::string out(kVersion);
    out += ' ';
    put(out, r.start);
    put(out, r.end);
    put_int(out, r.live ? 1 : 0);
    put_int(out, r.laps);
    put_int(out, r.packets);
    put_int(out, r.from_seq);
    put(out, r.updated);
    // Each put leaves a space behind; the last one is dropped.
    out.pop_back();
    return out;
}

std::optional<SessionRecord> parse_session_record(std::string_view text) {
    Fields f(text);
    SessionRecord r;
    int live = 0;
    // An empty text gives no first field, which compares unequal to the version and is refused
    // too. Text after the last field is not looked at.
    if (f.next() != kVersion || !f.real(r.start) || !f.real(r.end) || !f.integer(live) || !f.integer(r.laps) ||
        !f.integer(r.packets) || !f.integer(r.from_seq) || !f.real(r.updated))
        return std::nullopt;
    r.live = live != 0;
    return r;
}

std::string encode_lap_record(const LapRecord& r) {
    const Lap& l = r.lap;
    std::string out(kVersion);
    out += ' ';
    put_int(out, l.number);
    put_optional(out, l.time);
    put_int(out, l.valid ? 1 : 0);
    put(out, l.start_wall);
    put(out, l.end_wall);
    put(out, l.start_time);
    put(out, l.end_time);
    put_int(out, l.first_seq);
    put_int(out, l.end_seq);
    put_int(out, r.from_seq);
    // The count goes before the sectors, so the parser knows where they end and the reason begins.
    put_int(out, l.sectors.size());
    for (const auto& s : l.sectors) put_optional(out, s);
    // The reason last: the one field that may hold spaces.
    out += l.reason;
    // With an empty reason the text ends in a space, and rest() then gives the empty reason back.
    return out;
}

std::optional<LapRecord> parse_lap_record(std::string_view text) {
    Fields f(text);
    LapRecord r;
    Lap& l = r.lap;
    int valid = 0;
    std::size_t sectors = 0;
    if (f.next() != kVersion || !f.integer(l.number) || !f.optional(l.time) || !f.integer(valid) ||
        !f.real(l.start_wall) || !f.real(l.end_wall) || !f.real(l.start_time) || !f.real(l.end_time) ||
        !f.integer(l.first_seq) || !f.integer(l.end_seq) || !f.integer(r.from_seq) || !f.integer(sectors) ||
        sectors > 64)
        return std::nullopt;
    l.valid = valid != 0;
    // The limit of 64 was checked above, so a damaged count cannot ask for a huge allocation; a
    // negative one already failed to read as std::size_t.
    l.sectors.resize(sectors);
    for (auto& s : l.sectors)
        if (!f.optional(s)) return std::nullopt;
    l.reason = std::string(f.rest());
    return r;
}

// With the count in the header, a reader can tell how many packets a message holds without
// decoding the chunk, as the store does when it counts acknowledged or dropped packets.
std::string frame_chunk(std::int64_t first_seq, std::uint64_t count, std::string_view chunk) {
    std::string out;
    out.reserve(16 + chunk.size());
    put_le(out, static_cast<std::uint64_t>(first_seq));
    put_le(out, count);
    out.append(chunk);
    return out;
}

std::optional<ChunkFrame> parse_chunk_frame(std::string_view bytes) {
    if (bytes.size() < 16) return std::nullopt;
    // The frame's chunk is a view into `bytes`, which must outlive it. It may be empty, since only
    // the header's length is checked here.
    return ChunkFrame{static_cast<std::int64_t>(get_le(bytes)), get_le(bytes.substr(8)), bytes.substr(16)};
}

}  // namespace corvane::sessions
