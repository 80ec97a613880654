#pragma once

// Which worker a room's connections run on. A room's sender and its first viewers share one worker, the room's
// home (from its name), so its packets reach them without crossing threads: a packet handed to another worker
// costs a lock, a wake-up and cold caches, several times what the send itself costs. A room with more viewers
// than that gets the rest spread over the workers that accepted them, so a big room is still served by every
// core.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::relay {

class RoomPlacement {
public:
    // Viewers of one room kept on its home worker before the rest stay where they were accepted.
    static constexpr std::size_t kHomeViewers = 32;

    explicit RoomPlacement(unsigned workers, std::size_t home_viewers = kHomeViewers);

    unsigned home(std::string_view room) const;

    // A viewer's place: its worker, and while it is one of its room's home viewers, its hold on that place.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        unsigned worker() const { return worker_; }

    private:
        friend class RoomPlacement;
        Ticket(RoomPlacement* placement, std::string room, unsigned worker)
            : placement_(placement), room_(std::move(room)), worker_(worker) {}
        void release();
        RoomPlacement* placement_ = nullptr;  // null when it holds no home place
        std::string room_;
        unsigned worker_ = 0;
    };

    // Where a viewer of `room` accepted on worker `accepted` is to run. `movable`: whether its connection can
    // change workers at all (a TLS connection cannot); if not, it stays and holds no home place.
    Ticket place_viewer(const std::string& room, unsigned accepted, bool movable);

private:
    void leave(const std::string& room);

    const unsigned workers_;
    const std::size_t home_viewers_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> at_home_;  // rooms with home viewers, and how many
};

}  // namespace corvane::relay
