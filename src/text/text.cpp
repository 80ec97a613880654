/*
 * Converts text to and from percent and hex form, trims it and splits separated lists. The
 * encoders accept arbitrary bytes, while the decoders check their input and return nullopt rather
 * than a partial result. Both decoders turn digit pairs into bytes through hex_value, and
 * split_list relies on trim to tell whether a part is empty. Nothing here keeps state between
 * calls.
 */
#include "text/text.h"

namespace corvane {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned, since a negative char would make c >> 4 an index before the table. Byte
    // 0xE9 gives indexes 14 and 9, so %E9.
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must exist: "%41" passes with 0 + 2 < 3 and yields 'A', while "%4" fails
            // with 2 >= 2.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (text[i] == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hex_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kLowerHex[c >> 4]);
        out.push_back(kLowerHex[c & 0x0F]);
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.empty() || hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // hex_value takes either case, so capitals are turned away here first: "4a" decodes to
        // 'J', "4A" to nothing.
        if ((hex[i] >= 'A' && hex[i] <= 'F') || (hex[i + 1] >= 'A' && hex[i + 1] <= 'F')) return std::nullopt;
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> split_list(std::string_view list, char separator) {
    std::vector<std::string> out;
    for (;;) {
        const auto end = list.find(separator);
        // With no separator left, end is npos and substr takes the whole rest, so the last part is
        // kept before the return below. "a, ,b" gives "a" and "b".
        if (auto part = trim(list.substr(0, end)); !part.empty()) out.push_back(std::move(part));
        if (end == std::string_view::npos) return out;
        list.remove_prefix(end + 1);
    }
}

}  // namespace corvane
