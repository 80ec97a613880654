#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/rooms.h"
#include "relay/ws_frame.h"

using namespace corvane::relay;

namespace {

// A masked client frame with a fixed mask.
std::string masked(std::uint8_t first, const std::string& payload) {
    const unsigned char mask[4] = {0x5a, 0x01, 0xc3, 0x7e};
    std::string f(1, static_cast<char>(first));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

// Everything a reader that keeps messages of up to `limit` bytes makes of `stream` fed `chunk` bytes at a time:
// "T:text", "B:binary", "ping:payload", "close:payload", "too big", "error". A limit of 0 keeps no messages.
// Each chunk comes in one buffer, overwritten once it is fed, as a read buffer shared by many senders is.
std::vector<std::string> read_all(const std::string& stream, std::size_t chunk, std::size_t limit) {
    ClientFrameReader reader(limit);
    std::vector<std::string> got;
    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::fill(buffer.begin(), buffer.end(), '\xee');
        buffer.assign(stream, at, std::min(chunk, stream.size() - at));  // unmasked where it lies
        std::span<char> data(buffer);
        while (!data.empty()) {
            std::size_t used = 0;
            ClientFrameReader::Control c;
            const auto r = reader.feed(data, used, c);
            data = data.subspan(used);
            using R = ClientFrameReader::Result;
            if (r == R::message)
                got.push_back((reader.message_opcode() == Opcode::text ? "T:" : "B:") + std::string(reader.message()));
            if (r == R::control) got.push_back((c.opcode == Opcode::ping ? "ping:" : "close:") + c.payload);
            if (r == R::too_big) got.push_back("too big");
            if (r == R::error) {
                got.push_back("error");
                return got;
            }
        }
    }
    return got;
}

}  // namespace

TEST(RelayFrames, ClientFramesAreReadWhateverTheChunking) {
    // As a viewer's reader sees them: a text frame (skipped), a ping with a payload, a close with 1000.
    const std::string stream = masked(0x81, std::string(300, 'x')) + masked(0x89, "hi") + masked(0x88, "\x03\xe8");
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(read_all(stream, chunk, 0), (std::vector<std::string>{"ping:hi", "close:\x03\xe8"}));
    }
    // What a client must not send.
    for (const std::string& bad : {std::string("\x81\x02hi"),               // unmasked
                                   masked(0x09, "x"),                       // fragmented ping
                                   masked(0xC1, "x"),                       // reserved bit
                                   masked(0x83, "x"),                       // unknown opcode
                                   masked(0x89, std::string(126, 'p'))}) {  // control frame too long
        ClientFrameReader reader;
        std::size_t used = 0;
        ClientFrameReader::Control c;
        std::string bytes = bad;
        EXPECT_EQ(reader.feed(bytes, used, c), ClientFrameReader::Result::error);
    }
    EXPECT_EQ(close_frame(1008, "too far behind"), std::string("\x88\x10\x03\xf0too far behind"));
    EXPECT_EQ(frame_header(Opcode::text, 300), std::string("\x81\x7e\x01\x2c"));
    EXPECT_EQ(frame_header(Opcode::text, 70000).size(), 10u);
}

TEST(RelayFrames, ASendersMessagesAreJoinedUnmaskedAndBoundedWhateverTheChunking) {
    const std::string packet = R"({"t":1.5,"vals":{"Speed":42}})";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one frame each", masked(0x81, packet) + masked(0x81, "x"), {"T:" + packet, "T:x"}},
        {"fragments with a ping between",
         masked(0x01, "ab") + masked(0x89, "p") + masked(0x00, "cd") + masked(0x80, "ef"),
         {"ping:p", "T:abcdef"}},
        {"binary and empty", masked(0x82, "\x01") + masked(0x81, ""), {"B:\x01", "T:"}},
        {"exactly the limit", masked(0x81, std::string(300, 'y')), {"T:" + std::string(300, 'y')}},
        // Told once, the rest of the message skipped, and what follows still read: the sender's close answer.
        {"one frame too big",
         masked(0x81, std::string(301, 'y')) + masked(0x88, "\x03\xe8") + masked(0x81, "n"),
         {"too big", "close:\x03\xe8", "T:n"}},
        {"too big by its fragments",
         masked(0x01, std::string(200, 'a')) + masked(0x00, std::string(200, 'b')) + masked(0x80, "c") +
             masked(0x81, "n"),
         {"too big", "T:n"}},
        {"a new message inside a fragmented one", masked(0x01, "a") + masked(0x81, "b"), {"error"}},
        {"unmasked", std::string("\x81\x01x"), {"error"}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{5}, std::size_t{37}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            EXPECT_EQ(read_all(c.stream, chunk, 300), c.want);
        }
    }
}

TEST(RelayFrames, Utf8IsCheckedAsRfc3629Has) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {R"({"vals":{"Speed":1.5}} and more than eight bytes of ASCII)", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x81", true},  // é € 🏁
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},               // U+FFFF, U+10FFFF
        {"caf\xc3(", false},                                  // a bad continuation
        {"caf\xc3", false},                                   // cut short
        {"12345678\xe2\x82", false},                          // cut short after the fast path
        {"\xc0\xaf", false},                                  // overlong
        {"\xe0\x80\xaf", false},                              // overlong
        {"\xed\xa0\x80", false},                              // a surrogate
        {"\xf4\x90\x80\x80", false},                          // past U+10FFFF
        {"\xff", false},
        {"\x80", false},  // a lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(RelayFrames, AMessageIsOneFrameWithItsOwnCopyOfThePayloadWhateverItsSize) {
    // Around each step of sizes a message is made in, and the header's own steps (126 and 65,536 bytes).
    for (const std::size_t n :
         {0, 1, 125, 126, 252, 253, 254, 255, 256, 509, 510, 1020, 2044, 4094, 4108, 4109, 4200, 65535, 65536, 70000}) {
        std::string payload(n, 'x');
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
        const auto message = Message::text(payload);
        const std::string expected = frame_header(Opcode::text, n) + payload;
        std::fill(payload.begin(), payload.end(), '\xee');  // the message keeps its own bytes
        EXPECT_EQ(message->frame(), expected) << n;
        EXPECT_EQ(message->payload(), std::string_view(expected).substr(expected.size() - n)) << n;
    }
    EXPECT_EQ(Message::text(std::string_view())->frame(), frame_header(Opcode::text, 0));  // nothing to point at
}
