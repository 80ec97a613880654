#include "relay/sweep_slices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

using corvane::relay::SweepSlices;

namespace {

std::vector<std::size_t> sizes(const SweepSlices<int, 4>& s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < 4; ++i) out.push_back(s.slice(i).size());
    return out;
}

}  // namespace

// Whatever comes and goes, every item is in exactly one slice, and the slices differ by at most one.
TEST(SweepSlices, KeepsEveryItemOnceAndTheSlicesEvenAsItemsComeAndGo) {
    SweepSlices<int, 4> s;
    std::vector<int> items(10);
    std::map<int*, std::size_t> where;
    for (int& i : items) where[&i] = s.add(&i);
    EXPECT_EQ(sizes(s), (std::vector<std::size_t>{3, 3, 2, 2}));

    // One slice emptied: the next arrivals go to the smallest slices, none to slice 0, among the largest.
    for (auto it = where.begin(); it != where.end();) {
        if (it->second == 1) {
            s.remove(it->first, it->second);
            it = where.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<int> more(3);
    for (int& i : more) {
        where[&i] = s.add(&i);
        EXPECT_NE(where[&i], 0u);
    }
    const auto now = sizes(s);
    EXPECT_LE(*std::max_element(now.begin(), now.end()) - *std::min_element(now.begin(), now.end()), 1u);

    std::map<int*, int> seen;
    s.for_each([&](int* i) { ++seen[i]; });
    EXPECT_EQ(seen.size(), where.size());
    for (const auto& [item, slice] : where) {
        EXPECT_EQ(seen[item], 1);
        EXPECT_EQ(s.slice(slice).count(item), 1u);
    }
}
