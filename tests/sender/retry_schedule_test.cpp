/*
 * Checks that the retry delay, counted in quarter seconds, climbs from 4 to a cap of 40 and stays
 * there even for INT_MAX failures.
 */
#include <gtest/gtest.h>

#include <climits>

#include "sender/retry_schedule.h"

using namespace corvane;

TEST(RetrySchedule, GrowsFromOneSecondToTenInWholeQuarters) {
    struct Case {
        int failures;
        int quarters;
    };
    for (const Case& c : {Case{1, 4}, Case{2, 6}, Case{3, 11}, Case{4, 19}, Case{5, 33}, Case{6, 40}, Case{7, 40},
                          Case{1'000'000, 40}, Case{INT_MAX, 40}}) {
        EXPECT_EQ(retry_quarters(c.failures), c.quarters) << c.failures;
    }
}
