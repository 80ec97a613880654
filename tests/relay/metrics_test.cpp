// The Prometheus text the relay and the bus both write.
#include <gtest/gtest.h>

#include "relay/metrics.h"

using namespace corvane::relay;

// Compares the whole output, so the order of lines, the blanks and the final newline count too.
// family() writes one header for the samples after it, while gauge() and counter() write header
// and sample together.
TEST(MetricsText, WritesEachMetricWithItsHelpAndTypeAndEscapesLabelValues) {
    MetricsText m;
    m.gauge("a_up", "1 while up.", 1);
    m.family("b_total", MetricsText::Type::counter, "Bs, by reason.");
    m.sample("b_total", 7, MetricsText::Label{"reason", "x"});
    m.sample("b_total", 0, MetricsText::Label{"reason", "y"});
    // The value is the largest 64-bit unsigned number; passing through a double would change its
    // last digits.
    m.counter("c_total", "Cs.", 18446744073709551615u, MetricsText::Label{"node", "a\"b\\c\nd"});
    EXPECT_EQ(m.text(),
              "# HELP a_up 1 while up.\n# TYPE a_up gauge\na_up 1\n"
              "# HELP b_total Bs, by reason.\n# TYPE b_total counter\n"
              "b_total{reason=\"x\"} 7\nb_total{reason=\"y\"} 0\n"
              "# HELP c_total Cs.\n# TYPE c_total counter\nc_total{node=\"a\\\"b\\\\c\\nd\"} 18446744073709551615\n");
}
