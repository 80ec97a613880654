#include "relay/rooms.h"

#include "relay/ws_frame.h"

namespace corvane::relay {

std::shared_ptr<const Message> Message::text(std::string_view payload) {
    std::string bytes = frame_header(Opcode::text, payload.size());
    const std::size_t header = bytes.size();
    bytes.append(payload);
    return std::shared_ptr<const Message>(new Message(std::move(bytes), header));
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

namespace {

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r' && c < 0x80) break;
        ++at;
    }
    return at;
}

}  // namespace

bool reads_as_relay_message(std::string_view text) {
    if (!text.starts_with('{')) return false;
    std::size_t at = skip_space(text, 1);
    if (text.substr(at, 7) != "\"relay\"") return false;
    at = skip_space(text, at + 7);
    return at < text.size() && text[at] == ':';
}

}  // namespace corvane::relay
