#include <gtest/gtest.h>

#include <map>

#include "app/settings.h"

using namespace corvane;

TEST(Settings, AbsentGivesDefaultsAndEmptyStaysEmpty) {
    std::map<std::string, std::string> env;
    auto lookup = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };

    Settings defaults = Settings::from_environment(lookup);
    EXPECT_TRUE(defaults.WORKER_WS.starts_with("wss://"));
    EXPECT_TRUE(defaults.WORKER_WS.ends_with("/ws"));
    EXPECT_EQ(defaults.TOKEN, "");
    ASSERT_EQ(defaults.DEFAULT_ROOM.size(), 6u);
    EXPECT_EQ(defaults.DEFAULT_ROOM.find_first_not_of("0123456789"), std::string::npos);

    env = {{"WS_URL", ""}, {"TOKEN", ""}, {"ROOM", ""}};
    Settings empty = Settings::from_environment(lookup);
    EXPECT_EQ(empty.WORKER_WS, "");
    EXPECT_EQ(empty.TOKEN, "");
    EXPECT_EQ(empty.DEFAULT_ROOM, "");

    env = {{"WS_URL", "ws://127.0.0.1:9000/ws"}, {"TOKEN", "s3cret"}, {"ROOM", " abc "}};
    Settings set = Settings::from_environment(lookup);
    EXPECT_EQ(set.WORKER_WS, "ws://127.0.0.1:9000/ws");
    EXPECT_EQ(set.TOKEN, "s3cret");
    EXPECT_EQ(set.DEFAULT_ROOM, " abc ");  // trimming is the worker's business
}

TEST(Settings, MphFactorIsTheFixedLiteral) { EXPECT_EQ(MPH_PER_MS, 2.2369362920544); }
