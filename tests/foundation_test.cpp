/*
 * Checks how settings are read from an environment and how the start waits for the simulator. Both
 * take their outside world as an argument: a lookup over a map in place of the process's
 * environment, and a sleep callback that records or counts instead of pausing. The forty-try wait
 * therefore runs at once, and the fake source can change its answers between tries.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "fake_source.h"

using namespace corvane;
using corvane::testing::FakeSource;

TEST(Settings, AbsentGivesDefaultsAndEmptyStaysEmpty) {
    std::map<std::string, std::string> env;
    // Holds env by reference, so each new map below is what the next from_environment sees; null
    // means unset, which must differ from an empty string.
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

struct WaitCase {
    const char* name;
    bool initialized, connected, throws;
    bool expect_ready;
    int expect_sleeps;
    int expect_connected_queries;
};

class StartupWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(StartupWait, QueriesBeforeSleepingAndGivesUpAfterFortyTries) {
    const WaitCase& c = GetParam();
    FakeSource source;
    source.initialized = c.initialized;
    source.connected = c.connected;
    source.throws = c.throws;
    std::vector<double> sleeps;

    bool ready = wait_for_simulator(source, [&](double s) { sleeps.push_back(s); });

    EXPECT_EQ(ready, c.expect_ready);
    EXPECT_EQ(static_cast<int>(sleeps.size()), c.expect_sleeps);
    // Forty of these half-second waits make 20 s before giving up.
    for (double s : sleeps) EXPECT_EQ(s, 0.5);
    EXPECT_EQ(source.connected_queries, c.expect_connected_queries);
}

// Each failing try is followed by a sleep, the last included, hence 40 and 40. A query that throws
// counts as not ready and does not end the wait.
INSTANTIATE_TEST_SUITE_P(Cases, StartupWait,
                         ::testing::Values(WaitCase{"running", true, true, false, true, 0, 1},
                                           WaitCase{"not_initialised_never_asks_connected", false, true, false, false,
                                                    40, 0},
                                           WaitCase{"initialised_not_connected", true, false, false, false, 40, 40},
                                           WaitCase{"queries_throw", true, true, true, false, 40, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupWait, SimulatorThatAppearsMidWaitStopsTheWaitAtOnce) {
    FakeSource source;
    source.connected = false;
    int sleeps = 0;
    bool ready = wait_for_simulator(source, [&](double) {
        // The third sleep brings the simulator up, so the fourth try succeeds and no further sleep
        // follows.
        if (++sleeps == 3) source.connected = true;
    });
    EXPECT_TRUE(ready);
    EXPECT_EQ(sleeps, 3);
}
