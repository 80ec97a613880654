/*
 * Hashes a room's name to one worker and counts, under a mutex, the viewers placed there up to a
 * limit. A counted viewer's ticket gives its place back when destroyed, so the RoomPlacement must
 * outlive its tickets.
 */
#include "relay/room_placement.h"

#include <functional>
#include <utility>

namespace corvane::relay {

// home() takes a remainder by the worker count, so it must not be zero.
RoomPlacement::RoomPlacement(unsigned workers, std::size_t home_viewers)
    : workers_(workers == 0 ? 1 : workers), home_viewers_(home_viewers) {}

unsigned RoomPlacement::home(std::string_view room) const {
    return static_cast<unsigned>(std::hash<std::string_view>{}(room) % workers_);
}

RoomPlacement::Ticket RoomPlacement::place_viewer(const std::string& room, unsigned accepted, bool movable) {
    const unsigned at = home(room);
    // A viewer that cannot move is counted only when accepted on the home worker: with 4 workers
    // and hash 10, worker 2.
    if (!movable && at != accepted) return Ticket(nullptr, {}, accepted);
    std::lock_guard lock(mutex_);
    auto [it, made] = at_home_.try_emplace(room, 0);
    if (it->second >= home_viewers_) return Ticket(nullptr, {}, accepted);
    ++it->second;
    return Ticket(this, room, at);
}

void RoomPlacement::leave(const std::string& room) {
    std::lock_guard lock(mutex_);
    const auto it = at_home_.find(room);
    if (it != at_home_.end() && --it->second == 0) at_home_.erase(it);
}

RoomPlacement::Ticket::Ticket(Ticket&& other) noexcept
    : placement_(std::exchange(other.placement_, nullptr)), room_(std::move(other.room_)), worker_(other.worker_) {}

RoomPlacement::Ticket& RoomPlacement::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // Gives back the old place while room_ still names its room.
        release();
        placement_ = std::exchange(other.placement_, nullptr);
        room_ = std::move(other.room_);
        worker_ = other.worker_;
    }
    return *this;
}

RoomPlacement::Ticket::~Ticket() { release(); }

void RoomPlacement::Ticket::release() {
    if (placement_) std::exchange(placement_, nullptr)->leave(room_);
}

}  // namespace corvane::relay
