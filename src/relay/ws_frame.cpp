#include "relay/ws_frame.h"

#include <algorithm>
#include <cstring>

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

// `n` bytes of a frame's payload, `at` bytes into it, unmasked from `in` to `out`: eight at a time, as a sender's
// every byte passes through here.
void unmask(const char* in, char* out, std::size_t n, const unsigned char (&mask)[4], std::uint64_t at) {
    unsigned char pattern[8];
    for (std::size_t i = 0; i < 8; ++i) pattern[i] = mask[(at + i) % 4];
    std::uint64_t word_mask;
    std::memcpy(&word_mask, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        word ^= word_mask;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ pattern[i % 8]);
}

}  // namespace

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // Telemetry is ASCII: eight bytes at a time while no byte has its high bit set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The shortest form only, no surrogates, nothing past U+10FFFF (RFC 3629's table).
        std::size_t n;
        unsigned lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xc0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

ClientFrameReader::Result ClientFrameReader::feed(std::span<char> data, std::size_t& used, Control& control) {
    used = 0;
    in_place_ = false;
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
                final_ = (head_[0] & 0x80) != 0;
                if (control_ && (len7 > 125 || !final_)) return Result::error;
                if (control_ && op == 8 && len7 == 1) return Result::error;  // a code is two bytes
                if (!control_) {
                    // A continuation continues a started message; a new message waits for the last to end.
                    if ((op == 0) != in_message_) return Result::error;
                    in_message_ = !final_;
                    if (op != 0) {
                        message_opcode_ = opcode_;
                        message_.clear();
                        skipping_ = keep_ == 0;
                    }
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
            at_ = 0;
            control_payload_.clear();
            stage_ = Stage::payload;
            if (!control_ && !skipping_ && length > keep_ - message_.size()) {
                skipping_ = true;  // the rest of the message goes unread, and the caller is told once
                message_.clear();
                return Result::too_big;
            }
        }
        if (stage_ == Stage::payload) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - used));
            char* const at = data.data() + used;
            if (!control_ && !skipping_ && opcode_ != Opcode::continuation && final_ && at_ == 0 && take == left_) {
                // The common case, a message in one frame that is here whole: unmasked where it is.
                unmask(at, at, take, mask_, 0);
                whole_ = std::string_view(at, take);
                in_place_ = true;
            } else if (control_ || !skipping_) {
                std::string& to = control_ ? control_payload_ : message_;
                const std::size_t from = to.size();
                to.resize(from + take);
                unmask(at, to.data() + from, take, mask_, at_);
            }
            used += take;
            left_ -= take;
            at_ += take;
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
            if (final_ && !skipping_) return Result::message;
        }
    }
    return Result::need_more;
}

}  // namespace corvane::relay
