#include "relay/bus_subjects.h"

#include <charconv>

namespace corvane::relay {

namespace {

constexpr char digits[] = "0123456789abcdef";

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Reads "TIME NODE N" (NODE in hex) from the front of `text`, consuming it.
std::optional<ClaimKey> take_key(std::string_view& text) {
    ClaimKey k;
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
    if (!take(k.time, 10) || !space() || !take(k.node, 16) || !space() || !take(k.n, 10)) return std::nullopt;
    return k;
}

std::string key_text(const ClaimKey& k) {
    char node[17];
    for (int i = 0; i < 16; ++i) node[i] = digits[(k.node >> (60 - 4 * i)) & 0xf];
    node[16] = '\0';
    return std::to_string(k.time) + ' ' + node + ' ' + std::to_string(k.n);
}

}  // namespace

std::string room_token(std::string_view room) {
    std::string out;
    out.reserve(room.size() * 2);
    for (unsigned char ch : room) {
        out.push_back(digits[ch >> 4]);
        out.push_back(digits[ch & 0x0f]);
    }
    return out;
}

std::optional<std::string> room_from_token(std::string_view token) {
    if (token.empty() || token.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string packets_subject(std::string_view room) { return "corvane.pkt." + room_token(room); }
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
    return std::pair{h, size - text.size() + 1};
}

}  // namespace corvane::relay
