#pragma once

// Of the packets one read of a sender brings, viewers get the newest few. Packets waiting together in a
// sender's socket mean the relay came to it late, and the older ones are as stale as a late viewer's backlog:
// they go by the same lag rule (room_fanout.h), counted. Packets come about 60 a second, so the k-th newest of
// a read is at least k - 1 intervals older than the newest; those more than the lag limit older are passed over.
// Only viewers lose them: the recorder has had every packet of the read before this.

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::relay {

template <class Packet>
class NewestOfRead {
public:
    static constexpr std::chrono::microseconds kInterval{16'667};

    explicit NewestOfRead(std::chrono::milliseconds max_lag)
        : keep_(1 + static_cast<std::size_t>(std::chrono::microseconds(max_lag) / kInterval)) {}

    // A packet of the current read, in the order read; the oldest held, when it falls out for it.
    std::optional<Packet> add(Packet p) {
        std::optional<Packet> out;
        if (held_.size() == keep_) {
            out = std::move(held_.front());
            held_.erase(held_.begin());
        }
        held_.push_back(std::move(p));
        return out;
    }

    // The read is over: `give` gets the packets kept, oldest first.
    template <class F>
    void end_read(F&& give) {
        for (auto& p : held_) give(std::move(p));
        held_.clear();
    }

private:
    const std::size_t keep_;
    std::vector<Packet> held_;
};

}  // namespace corvane::relay
