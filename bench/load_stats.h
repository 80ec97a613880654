#pragma once

// The load generator's bookkeeping, free of any networking: the stamp its senders add to each packet, the
// order check its viewers keep per connection, and the latency histogram.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {

// What a generated packet carries beyond the sender's own fields.
struct Stamp {
    std::uint64_t seq = 0;     // per sender, from 0
    std::int64_t sent_ns = 0;  // steady clock, when the packet was handed to the socket
    std::uint32_t sender = 0;  // which generated sender wrote it
};

// Adds the stamp as three more keys at the end of a packet's JSON object text.
void append_stamp(std::string& packet, const Stamp& stamp);

// The stamp of a text made by append_stamp; nothing for anything else (relay messages, foreign text).
std::optional<Stamp> read_stamp(std::string_view text);

// Follows one sender's sequence numbers as one viewer receives them. The first packet seen sets the start
// (a viewer joins mid-stream); after it, skipped numbers count as missing, and a number at or below the last
// one (a duplicate or a packet overtaken) counts as out of order.
struct SequenceCheck {
    std::optional<std::uint64_t> last;
    std::uint64_t missing = 0;
    std::uint64_t out_of_order = 0;

    void see(std::uint64_t seq);
};

// Non-negative integers (nanoseconds here) in log-linear buckets: exact below 64, then 64 buckets per power
// of two, so a reported percentile is within 1.6 % of a recorded value.
class Histogram {
public:
    Histogram();

    void record(std::int64_t value);  // negative values count as 0
    void merge(const Histogram& other);
    std::uint64_t count() const { return count_; }
    std::int64_t max() const { return max_; }
    // The value below or at which p percent of the recorded values lie (0 < p <= 100); 0 when empty.
    std::int64_t percentile(double p) const;

private:
    std::vector<std::uint64_t> buckets_;
    std::uint64_t count_ = 0;
    std::int64_t max_ = 0;
};

}  // namespace corvane::bench
