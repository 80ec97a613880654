/*
 * Turns rooms into bus subjects, and claims and packet headers into text and back. Control
 * messages and packet headers spell a claim key alike, through key_text and take_key, so a change
 * to one of these needs the same change to the other. The parsers built on take_key return nothing
 * on malformed input.
 */
#include "relay/bus_subjects.h"

#include <charconv>
#include <cstdio>

#include "text/text.h"

namespace corvane::relay {

namespace {

// Reads "TIME NODE N" (NODE in hex) from the front of `text`, consuming it.
std::optional<ClaimKey> take_key(std::string_view& text) {
    ClaimKey k;
    // from_chars skips no spaces and takes no sign for an unsigned value, and a number past 64
    // bits is an error. The digits read are cut off the text, so the next step starts right after
    // them.
    auto take = [&](std::uint64_t& v, int base) {
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
        if (ec != std::errc() || p == text.data()) return false;
        text.remove_prefix(static_cast<std::size_t>(p - text.data()));
        return true;
    };
    auto space = [&] {
        if (text.empty() || text.front() != ' ') return false;
        text.remove_prefix(1);
        return true;
    };
    // A failure part-way leaves the text partly consumed, so callers must drop it when they get
    // nothing.
    if (!take(k.time, 10) || !space() || !take(k.node, 16) || !space() || !take(k.n, 10)) return std::nullopt;
    return k;
}

std::string key_text(const ClaimKey& k) {
    // Sixteen hex digits and the closing NUL.
    char node[17];
    std::snprintf(node, sizeof node, "%016llx", static_cast<unsigned long long>(k.node));
    return std::to_string(k.time) + ' ' + node + ' ' + std::to_string(k.n);
}

}  // namespace

std::string room_token(std::string_view room) { return hex_encode(room); }

std::optional<std::string> room_from_token(std::string_view token) { return hex_decode(token); }

std::string packets_subject(std::string_view room) { return "corvane.pkt." + room_token(room); }
std::string messages_subject(std::string_view room) { return "corvane.msg." + room_token(room); }
std::string control_subject(std::string_view room) { return "corvane.ctl." + room_token(room); }
std::string last_subject(std::string_view room) { return "corvane.last." + room_token(room); }

std::optional<std::string> room_of_control_subject(std::string_view subject) {
    constexpr std::string_view prefix = "corvane.ctl.";
    if (!subject.starts_with(prefix)) return std::nullopt;
    return room_from_token(subject.substr(prefix.size()));
}

std::string encode_control(const Control& c) { return (c.gone ? "gone " : "claim ") + key_text(c.key); }

std::optional<Control> parse_control(std::string_view text) {
    Control c;
    if (text.starts_with("claim "))
        text.remove_prefix(6);
    else if (text.starts_with("gone ")) {
        c.gone = true;
        text.remove_prefix(5);
    } else
        return std::nullopt;
    auto key = take_key(text);
    // Text left after the key makes the whole message invalid.
    if (!key || !text.empty()) return std::nullopt;
    c.key = *key;
    return c;
}

std::string encode_packet_header(const PacketHeader& h) { return key_text(h.key) + ' ' + std::to_string(h.seq) + '\n'; }

std::optional<std::pair<PacketHeader, std::size_t>> parse_packet(std::string_view text) {
    const std::size_t size = text.size();
    auto key = take_key(text);
    if (!key || text.empty() || text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    PacketHeader h{*key, 0};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), h.seq);
    if (ec != std::errc() || p == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    if (text.empty() || text.front() != '\n') return std::nullopt;
    // The text now starts at the newline, and the added 1 steps over it: for "5 a 1 7\nabc", 11
    // characters, 4 are left, so the packet starts at 11 - 4 + 1 = 8.
    return std::pair{h, size - text.size() + 1};
}

}  // namespace corvane::relay
