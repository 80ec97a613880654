#pragma once

// A room's viewers on one worker, and the messages on their way to them. No sockets and no threads in here: the
// rooms feed it on the worker's thread and give it a budget of viewers to visit at a time, so that one big room
// never keeps the worker from reading its senders.
//
// Live first: a viewer visited late (the worker is overloaded) gets what it has not had, but packets that are
// more than `max_lag` older than the room's newest are skipped, and counted: a coach wants the car now, not
// seconds ago. The newest packet and the relay's own messages (states, laps) are never skipped. Viewers are
// visited round and round from where the last visit stopped, and a round that follows one straight away starts a
// little earlier in the list, so every viewer of the room waits as long as the others and gets the same share.

#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "relay/rooms.h"

namespace corvane::relay {

class RoomFanout {
public:
    using Clock = std::chrono::steady_clock;

    struct Item {
        MessagePtr message;
        std::uint64_t seq = 0;     // the room's number for it, rising with every message
        std::uint64_t packet = 0;  // the room's packet count at this packet; 0 for the relay's own messages
        Clock::time_point at;      // when the room took it
    };

    // `backlog`: items kept for viewers not yet visited; past it the oldest packet goes, skipped by those.
    // `in_step`: the room's viewers on other workers are served in step with these: a round starts only when
    // next_round() says so, and until then the fan-out is held(), with something to give and nobody visited.
    RoomFanout(Clock::duration max_lag, std::size_t backlog, bool in_step = false);

    // A viewer that has had everything up to `seq` and packet `packet` (what it was given on joining).
    void add(Viewer& viewer, std::uint64_t seq, std::uint64_t packet);
    void remove(Viewer& viewer);
    std::size_t viewers() const { return entries_.size(); }

    // Items come in rising `seq`.
    void push(Item item);

    // What push() and a whole round would do for a message when the fan-out is idle and has at most `budget`
    // viewers, without keeping it: every viewer is given it at once. False, and nothing done, otherwise.
    // In step, the caller makes sure no round of the room is under way elsewhere.
    bool give_now(const MessagePtr& message, std::uint64_t seq, std::uint64_t packet, std::size_t budget);

    // Visits at most `budget` viewers, each given what it has not had; returns the visits made. Idle once every
    // viewer has had everything: then it needs no visits until the next push.
    std::size_t visit(std::size_t budget);
    bool idle() const { return idle_; }
    // In step only: something to give, waiting for next_round(); visit() visits nobody meanwhile.
    bool held() const { return held_; }
    void next_round();

    std::size_t backlog() const { return items_.size(); }

private:
    struct Entry {
        Viewer* viewer;
        std::uint64_t seq;
        std::uint64_t packet;
    };
    void give(Entry& e);
    void start_round();

    // What a message given at once reads comes first (a room's fan-out is out of the cache by its next packet).
    bool idle_ = true;
    bool held_ = false;
    bool behind_ = false;  // the last round ended with more to give
    const bool in_step_;
    // The common room's viewer or two lie in the fan-out itself, beside what give_now() reads first: one cache line
    // fewer for each of its packets than a list of their own.
    boost::container::small_vector<Entry, 2> entries_;
    const Clock::duration max_lag_;
    const std::size_t max_items_;
    std::deque<Item> items_;
    std::size_t cursor_ = 0;        // the next viewer to visit, going round the list
    std::size_t left_ = 0;          // visits left in this round
    std::uint64_t round_seq_ = 0;   // every viewer visited this round has had this much, or skipped it
    std::uint64_t newest_seq_ = 0;  // the newest packet pushed
    Clock::time_point newest_at_;
};

}  // namespace corvane::relay
