/*
 * Checks how parse_config merges flags with an environment lookup into a RelayConfig, and how it
 * reports a refusal through a non-empty error string. The lookup is passed in as a function, so a
 * test supplies variables without changing the process's own environment. The defaults are
 * compared three ways: the help text, a parse of no options, and a RelayConfig built directly. The
 * last test narrows this thread's CPU affinity and has to put it back, as later tests run in the
 * same process.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/config.h"

using namespace corvane::relay;
using namespace std::chrono_literals;

TEST(RelayConfigTest, FlagsEnvironmentAndRefusals) {
    // The map is captured by value, so the returned lookup stays valid after the argument is gone.
    // An unset name gives nullopt, which stays distinct from a variable set to "".
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    auto p = parse_config({"--listen", "127.0.0.1:0", "--max-viewers=5", "--stats-interval", "2.5"},
                          env({{"RELAY_TOKENS", " a, b ,,"}, {"RELAY_MAX_VIEWERS", "7"}, {"RELAY_VIEWER_QUEUE", "9"}}));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.config.port, 0);
    EXPECT_EQ(p.config.rooms.max_viewers, 5u);  // the flag wins over the environment
    EXPECT_EQ(p.config.viewer_queue, 9u);
    // The flag is in seconds and keeps its fraction: 2.5 becomes 2500 ms.
    EXPECT_EQ(p.config.stats_interval, 2500ms);
    // " a, b ,," splits at its commas into " a", " b " and two empty pieces; blanks are trimmed
    // and empty pieces dropped, leaving two tokens.
    EXPECT_EQ(p.config.tokens, (std::vector<std::string>{"a", "b"}));

    p = parse_config({"--listen", "[::1]:9000"}, env({}));
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.config.host, "::1");

    // Without tokens, only loopback unless asked for an open relay.
    EXPECT_NE(parse_config({"--listen", "0.0.0.0:8080"}, env({})).error, "");
    EXPECT_EQ(parse_config({"--listen", "0.0.0.0:8080", "--open"}, env({})).error, "");
    EXPECT_EQ(parse_config({"--listen", "0.0.0.0:8080"}, env({{"RELAY_TOKENS", "t"}})).error, "");
    // Some of these fail only for what does not accompany them: three replicas are refused here
    // without a jetstream store, and accepted further down with one. The first entry spells out
    // its type because the bare braces after it give the loop nothing to deduce from.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--listen", "nowhere"},
          {"--cert", "c.pem"},
          {"--max-viewers", "0"},
          {"--max-viewers", "x"},
          {"--sender-rate", "-1"},
          {"--threads", "99"},
          {"--bogus"},
          {"--listen"},
          {"--tokens-file", "/nonexistent/tokens"},
          {"--store", "jetstream"},
          {"--store", "files"},
          {"--store", "jetstream", "--nats", "nats://n:4222", "--store-replicas", "6"},
          {"--store-replicas", "3"}}) {
        EXPECT_NE(parse_config(bad, env({})).error, "") << bad[0];
    }
    // The store comes from the environment and its companions from flags, so rules across settings
    // have to be judged on the merged result.
    p = parse_config({"--nats", "nats://n:4222", "--store-replicas", "3"}, env({{"RELAY_STORE", "jetstream"}}));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.config.store, RelayConfig::Store::jetstream);
    EXPECT_EQ(p.config.store_replicas, 3);
    EXPECT_TRUE(p.config.keeps_sessions());  // without a folder: the servers keep them
    EXPECT_TRUE(parse_config({"--help"}, env({})).help);
    EXPECT_NE(config_help().find("--stats-interval"), std::string::npos);
}

// What a relay started without options runs with: the defaults that --help promises, also in a RelayConfig{}.
TEST(RelayConfigTest, DefaultsAreThoseTheHelpNames) {
    const auto p = parse_config({}, [](const std::string&) { return std::optional<std::string>(); });
    ASSERT_EQ(p.error, "");
    using Field = std::function<double(const RelayConfig&)>;
    // Reads a duration member as seconds, whatever its unit. It takes members of RelayConfig
    // itself; max_lag sits inside rooms and needs its own lambda in the table.
    auto seconds = [](auto member) {
        return Field([member](const RelayConfig& c) { return std::chrono::duration<double>(c.*member).count(); });
    };
    struct Case {
        const char* flag;
        // Used both as text and, through stod, as the expected number: "0.02" passes only if
        // max_lag is 20 ms.
        const char* shown;  // the default in the flag's help line, "(shown)"
        Field value;
    };
    const Case cases[] = {
        {"--max-connections", "30000", [](const RelayConfig& c) { return double(c.max_connections); }},
        {"--max-rooms", "10000", [](const RelayConfig& c) { return double(c.rooms.max_rooms); }},
        {"--max-room-viewers", "10000", [](const RelayConfig& c) { return double(c.rooms.max_room_viewers); }},
        {"--max-viewers", "20000", [](const RelayConfig& c) { return double(c.rooms.max_viewers); }},
        {"--viewer-queue", "64", [](const RelayConfig& c) { return double(c.viewer_queue); }},
        {"--viewer-behind-limit", "10", seconds(&RelayConfig::behind_limit)},
        {"--viewer-max-lag", "0.02",
         [](const RelayConfig& c) { return std::chrono::duration<double>(c.rooms.max_lag).count(); }},
        {"--sender-rate", "300", [](const RelayConfig& c) { return c.sender_rate; }},
        {"--sender-burst", "600", [](const RelayConfig& c) { return c.sender_burst; }},
        {"--handshake-timeout", "10", seconds(&RelayConfig::handshake_timeout)},
        {"--stats-interval", "60", seconds(&RelayConfig::stats_interval)},
        {"--store-replicas", "1", [](const RelayConfig& c) { return double(c.store_replicas); }},
    };
    const std::string help = config_help();
    // The spaces around the flag keep a longer flag or a mention in running text from matching. An
    // unknown flag gives "", which fails the check instead of making substr throw.
    auto help_line = [&](const std::string& flag) {
        const auto at = help.find("  " + flag + " ");
        return at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_TRUE(help_line(c.flag).ends_with(std::string("(") + c.shown + ")")) << help_line(c.flag);
        EXPECT_EQ(c.value(p.config), std::stod(c.shown));
        EXPECT_EQ(c.value(RelayConfig{}), std::stod(c.shown));
    }
    // More text follows the address inside the parentheses, so the table's ends_with check would
    // not fit this flag.
    EXPECT_NE(help_line("--listen").find("(127.0.0.1:8080;"), std::string::npos);
    EXPECT_EQ(p.config.host, "127.0.0.1");
    EXPECT_EQ(p.config.port, 8080);
    EXPECT_NE(help_line("--threads").find("(one per core)"), std::string::npos);
    // Parsing leaves 0 to mean one per core; it does not fill in a count.
    EXPECT_EQ(p.config.threads, 0u);
    EXPECT_TRUE(p.config.tokens.empty());
    EXPECT_FALSE(p.config.open);
}

// "One per core" counts the cores the relay may run on: started on two of fifteen, it must not run fifteen workers.
TEST(RelayConfigTest, OnePerCoreCountsTheCoresTheProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));

    // Core 0 may be outside the permitted set, so the first permitted one is looked up.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Kept in a variable so that the full mask is back before the result is judged; threads
    // started later would inherit the narrow one.
    const unsigned narrowed = usable_cores();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(narrowed, 1u);
}
