/*
 * Table-driven checks of relay addresses, text in and text out, with no socket opened.
 * build_relay_url turns endpoint, room and token into a full URL and one without the token that
 * can be shown; parse_endpoint splits a URL into the parts needed to dial it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "sender/relay_url.h"
#include "text/text.h"

using namespace corvane;

TEST(RelayUrl, RoomAndTokenAreEncodedAndTheTokenIsNeverShown) {
    struct Case {
        const char* endpoint;
        const char* room;
        const char* token;
        const char* full;
        const char* shown;
    };
    // Letters, digits and - . _ ~ stay as they are, while the other bytes here become % and two
    // upper-case hex digits. So é, two bytes in UTF-8, gives %C3%A9, and an & typed into a room
    // cannot begin a parameter of its own.
    for (const Case& c : {
             Case{"wss://r.example/ws", "123456", "", "wss://r.example/ws?room=123456",
                  "wss://r.example/ws?room=123456"},
             Case{"wss://r.example/ws", "123456", "abc-._~XYZ09", "wss://r.example/ws?room=123456&token=abc-._~XYZ09",
                  "wss://r.example/ws?room=123456"},
             Case{"ws://h/ws", "a b&token=x#y", "t&k=1", "ws://h/ws?room=a%20b%26token%3Dx%23y&token=t%26k%3D1",
                  "ws://h/ws?room=a%20b%26token%3Dx%23y"},
             Case{"ws://h/ws?v=2", "r", "", "ws://h/ws?v=2?room=r", "ws://h/ws?v=2?room=r"},  // endpoint kept as given
             Case{"ws://h/ws", "café", "", "ws://h/ws?room=caf%C3%A9", "ws://h/ws?room=caf%C3%A9"},
         }) {
        RelayUrl url = build_relay_url(c.endpoint, c.room, c.token);
        EXPECT_EQ(url.full, c.full);
        EXPECT_EQ(url.shown, c.shown);
    }
    EXPECT_EQ(trim(" \t r1 \n"), "r1");
    EXPECT_EQ(trim("   "), "");
}

TEST(RelayUrl, EndpointsParseOrFailWithASentence) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    // The default port, 443 or 80 by scheme, stays out of host_header. An IPv6 host loses its
    // brackets in host but keeps them in host_header, a missing path becomes /, and a fragment is
    // dropped.
    for (const Case& c : {
             Case{"ws://127.0.0.1:9000/ws?room=1", false, "127.0.0.1", "9000", "127.0.0.1:9000", "/ws?room=1"},
             Case{"wss://relay.example/ws?room=1&token=t", true, "relay.example", "443", "relay.example",
                  "/ws?room=1&token=t"},
             Case{"WSS://[::1]:8443?room=1", true, "::1", "8443", "[::1]:8443", "/?room=1"},
             Case{"ws://host/a/b#frag", false, "host", "80", "host", "/a/b"},
         }) {
        Endpoint ep = parse_endpoint(c.url);
        EXPECT_EQ(ep.tls, c.tls) << c.url;
        EXPECT_EQ(ep.host, c.host) << c.url;
        EXPECT_EQ(ep.port, c.port) << c.url;
        EXPECT_EQ(ep.host_header, c.host_header) << c.url;
        EXPECT_EQ(ep.target, c.target) << c.url;
    }
    // Ports run from 1 to 65535, so 0 and 65536 lie just outside either end.
    for (const char* bad : {"", "http://h/ws", "h/ws", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/", "ws://h:x/",
                            "ws://h:/", "ws://a b/", "ws://u@h/", "ws://[::1/", "ws://::1/"}) {
        EXPECT_THROW(parse_endpoint(bad), std::invalid_argument) << bad;
    }
}
