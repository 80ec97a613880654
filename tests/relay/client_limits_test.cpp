/*
 * Drives ClientLimits with chosen times and checks when an address is refused and when it is let
 * in again. A successful connect() yields a Slot that holds the connection's share of the limits
 * until it is destroyed, while failing() asks about failed attempts and failure() records one.
 * Times are passed in, so refills follow from offsets to t0 without waiting. The last two tests
 * cover how addresses become client keys and how a client is picked from a forwarded header.
 */
#include "relay/client_limits.h"

#include <gtest/gtest.h>

using namespace corvane::relay;
using namespace std::chrono_literals;
using Limit = ClientLimits::Limit;
namespace ip = boost::asio::ip;

namespace {

const auto t0 = ClientLimits::Clock::time_point{} + 1h;

// The limits are staggered so that one trips at a time: two half-open handshakes come before the
// burst of three, and that before four open connections.
ClientLimitSettings small() {
    ClientLimitSettings s;
    s.max_connections = 4;
    s.connect_rate = 2;
    s.connect_burst = 3;
    s.max_half_open = 2;
    s.failures_per_minute = 6;
    s.max_addresses = 3;
    return s;
}

}  // namespace

TEST(ClientLimits, EachConnectionLimitRefusesOnlyItsAddressAndGivesBackWhatItHeld) {
    ClientLimits limits(small());
    std::vector<ClientLimits::Slot> held;
    for (int i = 0; i < 2; ++i) {
        auto v = limits.connect("a", t0);
        ASSERT_TRUE(v.slot);
        held.push_back(std::move(*v.slot));
    }
    auto v = limits.connect("a", t0);  // two handshakes under way
    EXPECT_FALSE(v.slot);
    EXPECT_EQ(v.limit, Limit::half_open);
    EXPECT_TRUE(v.log);
    EXPECT_FALSE(limits.connect("a", t0).log);  // once a minute per address, not per attempt
    EXPECT_TRUE(limits.connect("b", t0).slot);  // another address is not touched

    for (auto& s : held) s.handshake_done();
    // This works because the two half_open refusals took no token: two connections used two of the
    // three.
    v = limits.connect("a", t0);  // the third token of the burst
    ASSERT_TRUE(v.slot);
    held.push_back(std::move(*v.slot));
    held.back().handshake_done();
    v = limits.connect("a", t0);
    EXPECT_EQ(v.limit, Limit::rate);
    v = limits.connect("a", t0 + 500ms);  // one token back at 2 a second
    ASSERT_TRUE(v.slot);
    held.push_back(std::move(*v.slot));
    held.back().handshake_done();
    // By now the bucket has refilled and no handshake is pending, so the connection count alone
    // can refuse.
    v = limits.connect("a", t0 + 10s);  // four open
    EXPECT_EQ(v.limit, Limit::connections);
    held.pop_back();
    EXPECT_TRUE(limits.connect("a", t0 + 10s).slot);

    EXPECT_EQ(limits.refusals(Limit::half_open), 2u);
    EXPECT_EQ(limits.refusals(Limit::rate), 1u);
    EXPECT_EQ(limits.refusals(Limit::connections), 1u);
}

TEST(ClientLimits, FailuresRefillSlowlyAndSweepForgetsOnlyIdleAddresses) {
    ClientLimits limits(small());
    bool log = false;
    for (int i = 0; i < 6; ++i) {
        // Asking with failing() spends nothing, so six rounds of asking and recording use up
        // exactly the six failures allowed.
        EXPECT_FALSE(limits.failing("a", t0, log));
        EXPECT_FALSE(limits.failure("a", t0, log));
    }
    EXPECT_TRUE(limits.failing("a", t0, log));  // the seventh attempt is refused before it is tried
    EXPECT_TRUE(log);
    EXPECT_TRUE(limits.failure("a", t0, log));
    EXPECT_FALSE(log);
    EXPECT_TRUE(limits.failing("a", t0 + 5s, log));  // 6 a minute: one back after 10 s
    // The refused seventh failure left no debt: 11 s bring back 1.1 failures, while a debt of one
    // would need 20 s.
    EXPECT_FALSE(limits.failing("a", t0 + 11s, log));
    EXPECT_FALSE(limits.failing("b", t0, log));

    auto open = limits.connect("c", t0);
    ASSERT_TRUE(open.slot);
    // These are "a" and "c"; asking failing() about "b" did not make it a tracked address.
    EXPECT_EQ(limits.addresses(), 2u);
    limits.sweep(t0 + 2min);  // "a" has refilled and logged long ago; "c" still has a connection
    EXPECT_EQ(limits.addresses(), 1u);
    open.slot.reset();
    limits.sweep(t0 + 4min);
    EXPECT_EQ(limits.addresses(), 0u);
}

TEST(ClientLimits, TrackedAddressesAreBounded) {
    ClientLimits limits(small());
    std::vector<ClientLimits::Slot> held;
    // The slots are kept so that the three addresses stay in use and fill max_addresses.
    for (const char* a : {"a", "b", "c"}) held.push_back(std::move(*limits.connect(a, t0).slot));
    auto v = limits.connect("d", t0);
    EXPECT_FALSE(v.slot);
    EXPECT_EQ(v.limit, Limit::addresses);
    EXPECT_TRUE(limits.connect("a", t0).slot);  // known addresses go on
}

TEST(ClientLimits, ClientKeysCountAnIpv6NetworkAsOneClient) {
    EXPECT_EQ(client_key(ip::make_address("203.0.113.7")), "203.0.113.7");
    EXPECT_EQ(client_key(ip::make_address("::ffff:203.0.113.7")), "203.0.113.7");
    // The first four groups, 64 bits, make the key: 2001:db8:1:2 matches whatever follows, and
    // 2001:db8:1:3 is another client.
    EXPECT_EQ(client_key(ip::make_address("2001:db8:1:2:aaaa::1")), client_key(ip::make_address("2001:db8:1:2::ffff")));
    EXPECT_NE(client_key(ip::make_address("2001:db8:1:2::1")), client_key(ip::make_address("2001:db8:1:3::1")));
}

TEST(ClientLimits, ForwardedForIsReadFromTheRightPastTrustedProxiesOnly) {
    const std::vector<ip::address> trusted{ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")};
    struct Case {
        const char* header;
        const char* client;  // null: none
    };
    for (const Case& c : {
             Case{"198.51.100.4", "198.51.100.4"},
             Case{"6.6.6.6, 198.51.100.4", "198.51.100.4"},  // the left part is the client's own word
             Case{"198.51.100.4, 10.0.0.2", "198.51.100.4"},
             Case{" 2001:db8::5 ,10.0.0.1", "2001:db8::5"},
             Case{"10.0.0.1", nullptr},
             Case{"", nullptr},
             Case{"198.51.100.4, garbage", nullptr},
         }) {
        // Trusted entries are skipped from the right; an unreadable entry met on the way yields no
        // client, even with a good address further left.
        const auto got = forwarded_client(c.header, trusted);
        if (c.client)
            EXPECT_EQ(got, ip::make_address(c.client)) << c.header;
        else
            EXPECT_EQ(got, std::nullopt) << c.header;
    }
}
