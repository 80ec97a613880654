/*
 * Stamps generated packets and turns what comes back into loss and latency figures. The stamp's
 * writer and reader share the key constants, so their exact spacing is the format. The histogram
 * keeps bucket counts plus the true maximum, and works percentiles out from bucket bounds. Nothing
 * here locks.
 */
#include "load_stats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

namespace corvane::bench {

namespace {

constexpr std::string_view kSeqKey = ", \"seq\": ";
constexpr std::string_view kSentKey = ", \"sent_ns\": ";
constexpr std::string_view kSenderKey = ", \"sender\": ";

constexpr int kSubBits = 6;
constexpr std::uint64_t kSub = 1u << kSubBits;
// Shifts run from 0 to 57 for 64-bit values, so 58 groups of 64 follow the 64 exact buckets: 3776
// in all.
constexpr std::size_t kBuckets = kSub + (64 - kSubBits) * kSub;

std::size_t bucket_of(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    // The shift leaves the top seven bits, a number from 64 to 127. For 1000 the shift is 3 and
    // 1000 >> 3 is 125, so the bucket is 64 + 3 * 64 + 61 = 317, which holds 1000 to 1007.
    const int shift = std::bit_width(v) - (kSubBits + 1);
    return static_cast<std::size_t>(kSub + static_cast<std::uint64_t>(shift) * kSub + ((v >> shift) - kSub));
}

// The largest value that falls into the bucket.
std::uint64_t bucket_top(std::size_t index) {
    if (index < kSub) return index;
    const std::uint64_t shift = (index - kSub) / kSub;
    const std::uint64_t mantissa = kSub + (index - kSub) % kSub;
    return ((mantissa + 1) << shift) - 1;
}

// Reads the unsigned decimal that follows `key`, which must lie at or after `from`.
template <class T>
std::optional<T> number_after(std::string_view text, std::string_view key, std::size_t& from) {
    const std::size_t at = text.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    const char* begin = text.data() + at + key.size();
    T value{};
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc{} || end == begin) return std::nullopt;
    from = static_cast<std::size_t>(end - text.data());
    return value;
}

}  // namespace

void append_stamp(std::string& packet, const Stamp& stamp) {
    // The packet is one JSON object: the stamp goes inside its closing brace.
    if (!packet.empty() && packet.back() == '}') packet.pop_back();
    packet += kSeqKey;
    packet += std::to_string(stamp.seq);
    packet += kSentKey;
    packet += std::to_string(stamp.sent_ns);
    packet += kSenderKey;
    packet += std::to_string(stamp.sender);
    packet += '}';
}

std::optional<Stamp> read_stamp(std::string_view text) {
    // The stamp is at the end; start from its first key's last occurrence so the packet's own fields never
    // shadow it.
    std::size_t from = text.rfind(kSeqKey);
    if (from == std::string_view::npos) return std::nullopt;
    Stamp stamp;
    // Each call moves from past the digits it read, so the keys must come in the written order and
    // end at the closing brace.
    const auto seq = number_after<std::uint64_t>(text, kSeqKey, from);
    const auto sent = number_after<std::int64_t>(text, kSentKey, from);
    const auto sender = number_after<std::uint32_t>(text, kSenderKey, from);
    if (!seq || !sent || !sender || text.substr(from) != "}") return std::nullopt;
    return Stamp{*seq, *sent, *sender};
}

void SequenceCheck::see(std::uint64_t seq) {
    if (last && seq <= *last) {
        // last stays put: moving it back to a late packet would make the next one count numbers
        // already seen as missing.
        ++out_of_order;
        return;
    }
    if (last) missing += seq - *last - 1;
    last = seq;
}

Histogram::Histogram() : buckets_(kBuckets, 0) {}

void Histogram::record(std::int64_t value) {
    const std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    ++buckets_[bucket_of(v)];
    ++count_;
    max_ = std::max(max_, static_cast<std::int64_t>(v));
}

void Histogram::merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

std::int64_t Histogram::percentile(double p) const {
    if (count_ == 0) return 0;
    // The rank counts from 1, so 50 percent of 64 values is rank 32. The minimum of 1 stops p = 0
    // from matching an empty first bucket.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        seen += buckets_[i];
        // A bucket's top can exceed everything recorded, so max_ caps it: a lone 1000 reports
        // 1000, not 1007.
        if (seen >= rank) return std::min(static_cast<std::int64_t>(bucket_top(i)), max_);
    }
    return max_;
}

}  // namespace corvane::bench
