// What the relay reads out of a request: rooms (one rule with the page's), tokens and the upgrade key.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>  // header-only: the room table is the one JSON these tests read

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "relay/request.h"

using namespace corvane;
using namespace corvane::relay;

TEST(RelayRequest, RoomsTokensAndDecoding) {
    struct Case {
        std::string target;
        std::optional<std::string> room;
        bool valid;
    };
    const std::string sixty_four(64, 'r');
    const Case cases[] = {
        {"/ws?room=246810&token=x", "246810", true},
        {"/ws?token=x&room=a%20b", "a b", true},
        {"/ws?room=a+b", "a b", true},
        {"/ws?room=%E2%82%AC", "\xE2\x82\xAC", true},  // one character, three bytes
        {"/ws?room=" + sixty_four, sixty_four, true},
        {"/ws?room=" + sixty_four + "r", sixty_four + "r", false},
        {"/ws?room=", "", false},
        {"/ws?room=%20%20", "  ", false},
        {"/ws?room=a%0Ab", "a\nb", false},
        {"/ws?room=%FF", "\xFF", false},
        {"/ws?room=%C0%AF", "\xC0\xAF", false},  // overlong
        {"/ws?room=%G1", std::nullopt, false},
        {"/ws?room=%4", std::nullopt, false},
        {"/ws?token=x", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto room = query_param(c.target, "room");
        EXPECT_EQ(room, c.room);
        EXPECT_EQ(room && valid_room(*room), c.valid);
    }
    EXPECT_EQ(printable("a\"b\n\xff"), "a\\x22b\\x0a\\xff");
    // The example key of the WebSocket standard.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // One token, and several: only a whole, exact token is accepted.
    for (const auto& accepted : {std::vector<std::string>{"alpha"}, {"alpha", "beta-longer-token"}}) {
        SCOPED_TRACE(accepted.size());
        const TokenSet tokens(accepted);
        for (const auto& t : accepted) EXPECT_TRUE(tokens.accepts(t)) << t;
        for (const char* wrong : {"", "a", "alph", "alphaa", "ALPHA", "beta", "alpha\n", "wrong"})
            EXPECT_FALSE(tokens.accepts(wrong)) << wrong;
    }
}

// The room rule's table, which the page's test reads too: one rule on both sides.
TEST(RelayRequest, RoomRuleIsThePages) {
    std::ifstream in(CORVANE_TEST_DATA "/room_cases.json");
    ASSERT_TRUE(in) << "Cannot read " CORVANE_TEST_DATA "/room_cases.json";
    const auto cases = boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {})).as_array();
    ASSERT_GT(cases.size(), 40u);
    for (const auto& item : cases) {
        const auto& c = item.as_object();
        const std::string encoded(c.at("room").as_string());
        SCOPED_TRACE(encoded + " (" + std::string(c.at("why").as_string()) + ")");
        // As a path segment, so `+` stays itself as in the page's decodeURIComponent.
        const auto room = percent_decode(encoded, false);
        ASSERT_TRUE(room);
        EXPECT_EQ(valid_room(*room), c.at("valid").as_bool());
    }
}
