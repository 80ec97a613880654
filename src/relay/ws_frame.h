#pragma once

// The few pieces of the WebSocket framing the relay does itself: the header of the frames it sends to viewers
// (built once and shared, so not through a per-connection stream) and a reader for what a viewer sends back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::relay {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The header of a final, unmasked frame of `length` payload bytes.
std::string frame_header(Opcode opcode, std::size_t length);
// A whole close frame with `code` and a short reason (cut to fit a control frame).
std::string close_frame(std::uint16_t code, std::string_view reason = {});

// Reads a client's frames from a byte stream as they arrive. Data frames are skipped without being kept;
// control frames (at most 125 bytes) are handed over unmasked. Anything a client must not send is an error:
// unknown opcodes, reserved bits, unmasked or oversized control frames, fragments out of order, and close frames
// with a one-byte payload or a code no peer may send.
class ClientFrameReader {
public:
    struct Control {
        Opcode opcode;
        std::string payload;
    };
    enum class Result { need_more, control, error };

    // Consumes bytes from `data`; returns after one control frame, on an error, or when `data` is used up.
    // `used` tells how many bytes were consumed.
    Result feed(std::string_view data, std::size_t& used, Control& control);

private:
    enum class Stage { header, payload };
    unsigned char head_[14];
    std::size_t head_got_ = 0;
    std::uint64_t left_ = 0;  // payload bytes still to come of the current frame
    bool control_ = false;
    bool in_message_ = false;  // a fragmented data message is open
    Opcode opcode_ = Opcode::text;
    unsigned char mask_[4] = {};
    std::string control_payload_;
    Stage stage_ = Stage::header;
};

}  // namespace corvane::relay
