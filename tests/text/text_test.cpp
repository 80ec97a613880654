/*
 * Pins the text helpers by example: percent and hex coding in both directions, trimming and list
 * splitting. Decoders are expected to refuse malformed input with nullopt instead of returning a
 * partial result.
 */
#include "text/text.h"

#include <gtest/gtest.h>

using namespace corvane;

TEST(Text, PercentEncodingKeepsOnlyUnreservedAndRoundTrips) {
    EXPECT_EQ(percent_encode("abc-._~XYZ09"), "abc-._~XYZ09");
    EXPECT_EQ(percent_encode("a b&c=d#e?f/g+h%"), "a%20b%26c%3Dd%23e%3Ff%2Fg%2Bh%25");
    EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
    // The explicit length keeps the leading NUL byte. "%%2541" encodes to "%25%252541" and must
    // come back after one pass, so a decoder that unescapes its own output would fail.
    for (const std::string& s :
         {std::string(), std::string("a b+c"), std::string("\0\x7f\xff", 3), std::string("%%2541")})
        EXPECT_EQ(percent_decode(percent_encode(s), true), s);
}

TEST(Text, PercentDecodingTellsQueryFromPathAndRefusesBrokenEscapes) {
    struct Case {
        const char* in;
        bool plus_is_space;
        std::optional<std::string> out;
    };
    // A bare plus turns into a space only when asked, while %2B is a plus either way. Hex digits
    // count in both cases, and an escape cut short, as in "ab%4", refuses the whole input.
    for (const Case& c : {
             Case{"a+b%2Bc", true, "a b+c"},
             Case{"a+b%2Bc", false, "a+b+c"},
             Case{"%e2%82%ac%E2%82%AC", true, "\xe2\x82\xac\xe2\x82\xac"},
             Case{"%", true, std::nullopt},
             Case{"ab%4", true, std::nullopt},
             Case{"%G0", true, std::nullopt},
             Case{"%0g", false, std::nullopt},
         }) {
        EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
    }
}

TEST(Text, HexEncodingHasOneFormOnly) {
    EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex_decode("000fa0ff"), std::string("\x00\x0f\xa0\xff", 4));
    // hex_decode refuses empty, odd-length and upper-case input, although hex_value itself reads
    // 'F' as 15.
    for (const char* bad : {"", "0", "0g", "0A", "abc"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('f'), 15);
    EXPECT_EQ(hex_value('g'), -1);
}

TEST(Text, TrimAndSplitDropOnlyWhiteSpaceAndEmptyParts) {
    EXPECT_EQ(trim(" \t\r\n\v\f r 1 \n"), "r 1");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xc2\xa0r"), "\xc2\xa0r");  // only ASCII white space
    // Parts are trimmed before empty ones are dropped, so the trailing ",," adds nothing and " , "
    // gives an empty list.
    EXPECT_EQ(split_list(" nats://a:1, nats://b:2 ,,"), (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
    EXPECT_TRUE(split_list(" , ").empty());
    EXPECT_EQ(split_list("a;b", ';'), (std::vector<std::string>{"a", "b"}));
}
