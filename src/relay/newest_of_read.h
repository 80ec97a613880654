#pragma once

// Of the packets one read of a sender brings, viewers get the newest few when the relay came to the sender late.
// Packets that waited together in a sender's socket while the relay was busy elsewhere are as stale as a late
// viewer's backlog: they go by the same lag rule (room_fanout.h), counted. Packets come about 60 a second, so the
// k-th newest of such a read is at least k - 1 intervals older than the newest; those more than the lag limit
// older are passed over. A read the relay came to in time passes nothing over, however many packets it brings: a
// burst the sender or the network made is no backlog of the relay's. Only viewers lose packets: the recorder has
// had every packet of the read before this.

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace corvane::relay {

template <class Packet>
class NewestOfRead {
public:
    static constexpr std::chrono::microseconds kInterval{16'667};

    explicit NewestOfRead(std::chrono::milliseconds max_lag)
        : keep_(1 + static_cast<std::size_t>(std::chrono::microseconds(max_lag) / kInterval)) {}

    // A read begins; `late` when the relay came to the sender more than the lag limit after its bytes could have
    // come.
    void begin_read(bool late) { limit_ = late ? keep_ : kAll; }

    // A packet of the current read, in the order read; the oldest held, when it falls out for it.
    std::optional<Packet> add(Packet p) {
        std::optional<Packet> out;
        if (held_.size() >= limit_) {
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
    static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
    const std::size_t keep_;
    std::size_t limit_ = keep_;
    // Most reads bring one packet: it stays here, in the sender's own cache lines, rather than in memory of its own.
    boost::container::small_vector<Packet, 1> held_;
};

}  // namespace corvane::relay
