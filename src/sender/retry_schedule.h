#pragma once

#include <algorithm>

namespace corvane {

// Quarter-second steps to wait after the `failures`-th failed attempt in a row (counted from 1): the delay
// starts at 1 s and grows 1.7-fold up to 10 s, waited in whole quarters, so 1, 1.5, 2.75, 4.75, 8.25, then 10 s.
constexpr int retry_quarters(int failures) {
    double backoff = 1.0;
    for (int i = 1; i < failures && backoff < 10.0; ++i) backoff = std::min(backoff * 1.7, 10.0);
    return static_cast<int>(backoff * 4);
}

}  // namespace corvane
