#include "relay/rooms.h"

#include "relay/ws_frame.h"

namespace corvane::relay {

std::shared_ptr<const Message> Message::text(std::string_view payload) {
    std::string bytes = frame_header(Opcode::text, payload.size());
    const std::size_t header = bytes.size();
    bytes.reserve(header + payload.size());
    bytes.append(payload);
    return std::make_shared<const Message>(Made{}, std::move(bytes), header);
}

namespace {

// The length of the white space character (JavaScript's \s) that `text` starts with; 0 if none.
std::size_t space_at(std::string_view t) {
    if (t.empty()) return 0;
    const auto b = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0u; };
    const unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    if (c0 == 0xc2 && b(1) == 0xa0) return 2;                  // U+00A0
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xe2 && b(1) == 0x80) {                          // U+2000-200A, 2028, 2029, 202F
        const unsigned c2 = b(2);
        if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
    }
    if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    if (c0 == 0xef && b(1) == 0xbb && b(2) == 0xbf) return 3;  // U+FEFF
    return 0;
}

void skip_space(std::string_view& t) {
    while (const std::size_t n = space_at(t)) t.remove_prefix(n);
}

}  // namespace

bool looks_like_relay_message(std::string_view text) {
    if (!text.starts_with('{')) return false;
    text.remove_prefix(1);
    skip_space(text);
    if (!text.starts_with("\"relay\"")) return false;
    text.remove_prefix(7);
    skip_space(text);
    return text.starts_with(':');
}

const MessagePtr& state_message(SenderState state) {
    static const MessagePtr messages[] = {
        Message::text(R"({"relay":"state","sender":"none"})"),
        Message::text(R"({"relay":"state","sender":"connected"})"),
        Message::text(R"({"relay":"state","sender":"gone"})"),
        Message::text(R"({"relay":"state","sender":"link-down"})"),
    };
    return messages[static_cast<int>(state)];
}

}  // namespace corvane::relay
