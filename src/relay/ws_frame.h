#pragma once

// The few pieces of the WebSocket framing the relay does itself: the header of the frames it sends (a viewer's
// are built once and shared, so not through a per-connection stream) and a reader for what clients send: the
// little a viewer may send back, and a sender's stream.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::relay {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// The header of a final, unmasked frame of `length` payload bytes.
std::string frame_header(Opcode opcode, std::size_t length);
// A whole close frame with `code` and a short reason (cut to fit a control frame).
std::string close_frame(std::uint16_t code, std::string_view reason = {});

// Whether `text` is well-formed UTF-8, as a text message must be.
bool valid_utf8(std::string_view text);

// Reads a client's frames from a byte stream as they arrive. Control frames (at most 125 bytes) are handed over
// unmasked. Data frames are skipped without being kept, unless the reader keeps messages: then each whole message
// (its fragments joined, unmasked) is handed over, and one longer than the limit is reported once and skipped.
// Anything a client must not send is an error: unknown opcodes, reserved bits, unmasked or oversized control
// frames, fragments out of order, and close frames with a one-byte payload or a code no peer may send.
class ClientFrameReader {
public:
    struct Control {
        Opcode opcode;
        std::string payload;
    };
    enum class Result { need_more, control, message, too_big, error };

    // `keep_messages_up_to`: 0 to skip data frames, else the longest message handed over.
    explicit ClientFrameReader(std::size_t keep_messages_up_to = 0) : keep_(keep_messages_up_to) {}

    // Consumes bytes from `data`; returns after one control frame, one message, a message too big, on an error,
    // or when `data` is used up. `used` tells how many bytes were consumed. Payloads are unmasked where they lie,
    // so `data` is changed: a message in one frame that arrived whole is handed over from there, uncopied.
    Result feed(std::span<char> data, std::size_t& used, Control& control);

    // After Result::message, until the next feed() or a change to its data: the message and whether it was text
    // or binary.
    std::string_view message() const { return in_place_ ? whole_ : std::string_view(message_); }
    Opcode message_opcode() const { return message_opcode_; }

private:
    enum class Stage { header, payload };
    const std::size_t keep_;
    unsigned char head_[14];
    std::size_t head_got_ = 0;
    std::uint64_t left_ = 0;  // payload bytes still to come of the current frame
    std::uint64_t at_ = 0;    // payload bytes of the current frame so far, for the mask
    bool control_ = false;
    bool final_ = false;
    bool in_message_ = false;  // a fragmented data message is open
    bool skipping_ = false;    // the open message is not kept: too big, or data is not kept at all
    Opcode opcode_ = Opcode::text;
    Opcode message_opcode_ = Opcode::text;
    unsigned char mask_[4] = {};
    Stage stage_ = Stage::header;
    bool in_place_ = false;
    std::string_view whole_;  // the message, when it lay whole in the data fed
    std::string control_payload_;
    std::string message_;
};

}  // namespace corvane::relay
