// How rooms, claims and packets are written on the bus: no server needed.
#include "relay/bus_subjects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace corvane::relay {
namespace {

// A token is the room's bytes in lower-case hex, two digits each, so "a.b" gives 612e62. Dots,
// spaces, '*' and '>', which have a meaning of their own in NATS subjects, therefore never reach
// the subject as such.
TEST(RoomToken, EveryRoomMakesOneValidTokenOfItsOwn) {
    struct Case {
        std::string room, token;
    } cases[] = {
        {"246810", "323436383130"},
        {"a.b", "612e62"},
        {"a b", "612062"},
        {"a_b", "615f62"},
        {"*", "2a"},
        {">", "3e"},
        {"a.>", "612e3e"},
        {"\xc3\xa9t\xc3\xa9", "c3a974c3a9"},
        {"AB", "4142"},
        {"ab", "6162"},
        {"\x7f\x01", "7f01"},
        {"a", "61"},
    };
    std::set<std::string> tokens;
    for (const auto& c : cases) {
        std::string t = room_token(c.room);
        EXPECT_EQ(t, c.token) << c.room;
        EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
        tokens.insert(t);
    }
    // A repeated token would leave the set smaller than the table: "AB" and "ab" must stay apart,
    // as 4142 and 6162.
    EXPECT_EQ(tokens.size(), std::size(cases));
}

TEST(RoomToken, ReadsBackOnlyWhatItWrote) {
    for (std::string room : {"246810", "a.b c", "\xc3\xa9", ">"}) EXPECT_EQ(room_from_token(room_token(room)), room);
    // "6A" is refused although it is valid hex: accepting both cases would let two tokens name one
    // room.
    for (std::string bad : {"", "6", "6g", "6A", "61."}) EXPECT_EQ(room_from_token(bad), std::nullopt) << bad;
    EXPECT_EQ(room_of_control_subject(control_subject("a.b")), "a.b");
    EXPECT_EQ(room_of_control_subject(packets_subject("a.b")), std::nullopt);
}

TEST(BusMessages, ControlAndPacketHeadersRoundTripAndRejectTheMalformed) {
    // The first two numbers need more than 32 bits, so a key cut to that width fails the
    // comparison.
    const ClaimKey key{1700000000123456, 0x00ff00ff00ff00ffULL, 7};
    for (bool gone : {false, true}) {
        auto c = parse_control(encode_control({gone, key}));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->gone, gone);
        EXPECT_EQ(c->key, key);
    }
    for (std::string bad : {"", "claim", "claim 1 ff", "claim 1 zz 2", "claim 1 ff 2 more", "drop 1 ff 2",
                            "claim -1 ff 2", "claim  1 ff 2"})
        EXPECT_EQ(parse_control(bad), std::nullopt) << bad;

    const std::string payload = "{\"ver\": 1}\n\0tail";
    std::string text = encode_packet_header({key, 42}) + payload;
    auto p = parse_packet(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first.key, key);
    EXPECT_EQ(p->first.seq, 42u);
    // parse_packet gives the header and the offset just after its newline; the payload's own
    // newline must not be mistaken for that end.
    EXPECT_EQ(text.substr(p->second), payload);
    // Four good fields are not enough: "1 ff 2 3" fails for want of the closing newline.
    for (std::string bad : {"", "1 ff 2 3", "1 ff 2\n", "1 ff 2 x\n", "1 ff\n{}"})
        EXPECT_EQ(parse_packet(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace corvane::relay
