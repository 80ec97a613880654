#include <gtest/gtest.h>

#include <vector>

#include "app/startup.h"
#include "fake_source.h"

using namespace corvane;
using corvane::testing::FakeSource;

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
    for (double s : sleeps) EXPECT_EQ(s, 0.5);
    EXPECT_EQ(source.connected_queries, c.expect_connected_queries);
}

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
        if (++sleeps == 3) source.connected = true;
    });
    EXPECT_TRUE(ready);
    EXPECT_EQ(sleeps, 3);
}
