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

}  // namespace corvane::relay
