#include "relay/rooms.h"

#include <algorithm>

#include "relay/ws_frame.h"

namespace corvane::relay {

namespace {

// A message with its bytes in itself, so that one allocation holds the frame, the message and its count: a
// packet costs one allocation and, once every viewer has it, one free; by then it is usually out of the cache,
// and a second block would be a second wait on memory. The sizes double from 256 bytes, which holds a packet
// (about 230).
template <std::size_t N>
class MessageIn final : public Message {
public:
    MessageIn(std::string_view header, std::string_view payload)
        : Message(bytes_, header.size() + payload.size(), header.size()) {
        // Copied as ranges: an empty payload may have no bytes to point at.
        std::copy(payload.begin(), payload.end(), std::copy(header.begin(), header.end(), bytes_));
    }

private:
    char bytes_[N];
};

// Larger than the largest step, which the relay's default message limit stays within. The bytes are a base, so
// that they are made before the message that points at them.
struct OwnedBytes {
    std::string bytes;
};
class LargeMessage final : private OwnedBytes, public Message {
public:
    LargeMessage(std::string b, std::size_t header)
        : OwnedBytes{std::move(b)}, Message(bytes.data(), bytes.size(), header) {}
};

}  // namespace

std::shared_ptr<const Message> Message::text(std::string_view payload) {
    const std::string header = frame_header(Opcode::text, payload.size());
    const std::size_t size = header.size() + payload.size();
    if (size <= 256) return std::make_shared<const MessageIn<256>>(header, payload);
    if (size <= 512) return std::make_shared<const MessageIn<512>>(header, payload);
    if (size <= 1024) return std::make_shared<const MessageIn<1024>>(header, payload);
    if (size <= 2048) return std::make_shared<const MessageIn<2048>>(header, payload);
    if (size <= 4096 + 16) return std::make_shared<const MessageIn<4096 + 16>>(header, payload);
    return std::make_shared<const LargeMessage>(header + std::string(payload), header.size());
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
