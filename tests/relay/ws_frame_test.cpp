#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ws_frame.h"

using namespace corvane::relay;

TEST(RelayFrames, ClientFramesAreReadWhateverTheChunking) {
    // Masked client frames: a text frame (skipped), a ping with a payload, a close with 1000.
    auto masked = [](std::uint8_t first, std::string payload) {
        const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        std::string f;
        f.push_back(static_cast<char>(first));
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
    };
    const std::string stream = masked(0x81, std::string(300, 'x')) + masked(0x89, "hi") + masked(0x88, "\x03\xe8");
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        ClientFrameReader reader;
        std::vector<ClientFrameReader::Control> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            std::string_view data = std::string_view(stream).substr(at, chunk);
            while (!data.empty()) {
                std::size_t used = 0;
                ClientFrameReader::Control c;
                const auto r = reader.feed(data, used, c);
                ASSERT_NE(r, ClientFrameReader::Result::error);
                if (r == ClientFrameReader::Result::control) got.push_back(c);
                data.remove_prefix(used);
            }
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].opcode, Opcode::ping);
        EXPECT_EQ(got[0].payload, "hi");
        EXPECT_EQ(got[1].opcode, Opcode::close);
        EXPECT_EQ(got[1].payload, "\x03\xe8");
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
        EXPECT_EQ(reader.feed(bad, used, c), ClientFrameReader::Result::error);
    }
    EXPECT_EQ(close_frame(1008, "too far behind"), std::string("\x88\x10\x03\xf0too far behind"));
    EXPECT_EQ(frame_header(Opcode::text, 300), std::string("\x81\x7e\x01\x2c"));
    EXPECT_EQ(frame_header(Opcode::text, 70000).size(), 10u);
}
