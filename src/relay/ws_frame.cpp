#include "relay/ws_frame.h"

#include <algorithm>

namespace corvane::relay {

std::string frame_header(Opcode opcode, std::size_t length) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (length < 126) {
        h.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        h.push_back(static_cast<char>(126));
        h.push_back(static_cast<char>(length >> 8));
        h.push_back(static_cast<char>(length & 0xff));
    } else {
        h.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            h.push_back(static_cast<char>((std::uint64_t(length) >> shift) & 0xff));
    }
    return h;
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
    reason = reason.substr(0, 123);
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload.append(reason);
    return frame_header(Opcode::close, payload.size()) + payload;
}

namespace {

// The codes a peer may send: the defined ones it may use, and those set aside for registration and applications.
bool valid_close_code(unsigned code) {
    if (code >= 3000 && code < 5000) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

ClientFrameReader::Result ClientFrameReader::feed(std::string_view data, std::size_t& used, Control& control) {
    used = 0;
    while (used < data.size()) {
        if (stage_ == Stage::header) {
            head_[head_got_++] = static_cast<unsigned char>(data[used++]);
            if (head_got_ < 2) continue;
            const unsigned len7 = head_[1] & 0x7f;
            const std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
            if (head_got_ == 2) {
                const unsigned op = head_[0] & 0x0f;
                const bool known = op <= 2 || (op >= 8 && op <= 10);
                // No extensions are agreed, and a client must mask every frame.
                if ((head_[0] & 0x70) != 0 || !known || (head_[1] & 0x80) == 0) return Result::error;
                opcode_ = static_cast<Opcode>(op);
                control_ = op >= 8;
                if (control_ && (len7 > 125 || (head_[0] & 0x80) == 0)) return Result::error;
                if (control_ && op == 8 && len7 == 1) return Result::error;  // a code is two bytes
                if (!control_) {
                    // A continuation continues a started message; a new message waits for the last to end.
                    if ((op == 0) != in_message_) return Result::error;
                    in_message_ = (head_[0] & 0x80) == 0;
                }
            }
            if (head_got_ < need) continue;
            std::uint64_t length = len7;
            if (len7 == 126) length = (std::uint64_t(head_[2]) << 8) | head_[3];
            if (len7 == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | head_[i];
                if (length >> 63) return Result::error;
            }
            std::copy(head_ + need - 4, head_ + need, mask_);
            head_got_ = 0;
            left_ = length;
            control_payload_.clear();
            stage_ = Stage::payload;
        }
        if (stage_ == Stage::payload) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - used));
            if (control_) {
                for (std::size_t i = 0; i < take; ++i) {
                    const std::size_t at = control_payload_.size();
                    control_payload_.push_back(static_cast<char>(data[used + i] ^ mask_[at % 4]));
                }
            }
            used += take;
            left_ -= take;
            if (left_ > 0) return Result::need_more;
            stage_ = Stage::header;
            if (control_) {
                if (opcode_ == Opcode::close && control_payload_.size() >= 2) {
                    const unsigned code = (static_cast<unsigned char>(control_payload_[0]) << 8) |
                                          static_cast<unsigned char>(control_payload_[1]);
                    if (!valid_close_code(code)) return Result::error;
                }
                control = {opcode_, std::move(control_payload_)};
                control_payload_.clear();
                return Result::control;
            }
        }
    }
    return Result::need_more;
}

}  // namespace corvane::relay
