#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/sample.h"

namespace corvane::sessions {

// A run of consecutive samples packed column by column into a few bytes each, losslessly for every value
// (NaN and infinities included; the receive time to the microsecond). Consecutive telemetry values differ in few
// bits, so each value is stored as its XOR with the one before, as only the bits that changed; the receive time
// as the change of its step.
std::string encode_chunk(std::span<const Sample> samples);

// The samples of a chunk, numbered from `first_seq`; false (and `out` left as it was) when the bytes are not a
// chunk, so a damaged row costs its own samples only.
bool decode_chunk(std::string_view bytes, std::int64_t first_seq, std::vector<Sample>& out);

}  // namespace corvane::sessions
