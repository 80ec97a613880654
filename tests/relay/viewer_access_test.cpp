/*
 * Checks which keys let a viewer into a room: a listed token, or a watch key derived from the
 * secret and the room's name, while an empty key passes when neither is set. It also checks how a
 * key is read from a subprotocol list or an authorization value.
 */
#include "relay/viewer_access.h"

#include <gtest/gtest.h>

#include "text/text.h"

using namespace corvane;
using namespace corvane::relay;

TEST(ViewerAccess, OpenOnlyWhenNothingIsSet) {
    EXPECT_TRUE(ViewerAccess({}, "").allows("r", ""));
    EXPECT_FALSE(ViewerAccess({"v"}, "").open());
    EXPECT_FALSE(ViewerAccess({}, "0123456789abcdef").open());
}

TEST(ViewerAccess, TokensOpenEveryRoomAndWatchKeysOneRoom) {
    const std::string secret = "a secret of sixteen or more";
    const ViewerAccess access({"coach-1", "coach-2"}, secret);
    const std::string key_r1 = ViewerAccess::watch_key(secret, "r1");
    // Stops here on a wrong length, since the cases below cut the key at 63 characters and swap
    // its last one.
    ASSERT_EQ(key_r1.size(), 64u);
    EXPECT_NE(key_r1, ViewerAccess::watch_key(secret, "r2"));
    EXPECT_NE(key_r1, ViewerAccess::watch_key(secret + "x", "r1"));
    struct Case {
        std::string room, key;
        bool allowed;
    };
    for (const Case& c : {
             Case{"r1", "coach-1", true},
             Case{"r2", "coach-2", true},
             Case{"r1", key_r1, true},
             Case{"r2", key_r1, false},  // a link opens its own room only
             Case{"r1", "", false},
             Case{"r1", "coach-", false},
             Case{"r1", "coach-1x", false},
             Case{"r1", key_r1.substr(0, 63), false},
             Case{"r1", key_r1.substr(0, 63) + (key_r1.back() == '0' ? "1" : "0"), false},
         })
        EXPECT_EQ(access.allows(c.room, c.key), c.allowed) << c.room << " " << c.key;
    EXPECT_FALSE(ViewerAccess({}, secret).allows("r1", "coach-1"));
}

TEST(ViewerAccess, KeysAreReadFromHeadersOnly) {
    // The key travels as hex because a subprotocol name cannot hold a space.
    EXPECT_EQ(key_from_protocols("corvane, corvane-key." + hex_encode("k y")), "k y");
    EXPECT_EQ(key_from_protocols("corvane"), std::nullopt);
    EXPECT_EQ(key_from_protocols("corvane-key.zz"), std::nullopt);
    EXPECT_EQ(key_from_authorization("Bearer abc"), "abc");
    EXPECT_EQ(key_from_authorization("bearer  abc "), "abc");
    EXPECT_EQ(key_from_authorization("Basic abc"), std::nullopt);
    // A scheme with nothing after it gives no key at all, not an empty one.
    EXPECT_EQ(key_from_authorization("Bearer "), std::nullopt);
}
