#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "relay/rooms.h"

namespace corvane::relay {

struct RoomLimits {
    std::size_t max_rooms = 10'000;
    std::size_t max_room_viewers = 10'000;
    std::size_t max_viewers = 20'000;
    std::size_t max_viewer_rooms = 1'000;  // rooms with viewers but no sender: they never take a sender's place
    // A viewer the relay cannot give every packet in time skips packets this much older than the room's newest.
    std::chrono::milliseconds max_lag{50};
};

// The rooms of this process. A packet costs its publisher one lock and a place in the inbox of each other worker
// that has viewers of the room; a worker is woken once for all that reached its inbox meanwhile, and then
// delivers to its own viewers (room_fanout.h), a slice at a time, so viewer lists need no lock and no room holds
// up the worker's senders. The publisher's own worker's viewers get it at once, in the same slices.
class LocalRooms final : public Rooms {
public:
    using Executor = boost::asio::io_context::executor_type;

    // `workers[i]` runs the viewers that subscribe with worker index i; each is run by one thread.
    LocalRooms(std::vector<Executor> workers, RoomLimits limits);
    ~LocalRooms() override;

    std::unique_ptr<Claim> claim(const std::string& room, std::function<void()> on_replaced) override;
    std::unique_ptr<Subscription> subscribe(const std::string& room, Viewer& viewer, unsigned worker) override;
    void announce(const std::string& room, SenderState state) override;
    void tell(const std::string& room, MessagePtr message) override;
    std::vector<RoomInfo> list() const override;

    struct Room;
    struct Inbox;
    struct Shard;

private:
    class ClaimImpl;
    class SubscriptionImpl;

    std::shared_ptr<Room> find_or_make(const std::string& name, bool for_sender);  // mutex_ held; null past a limit
    // Sends `message` to a room's viewers in the room's order, when `first` (run under the room's lock) says so.
    void send_to_room(const std::string& name, MessagePtr message, const std::function<bool(Room&)>& first);
    // Hands a message over to every worker with viewers of `room`; the room's mutex is held. Returns the worker
    // whose thread this is when it took the message straight into its fan-out, else -1: then visit_here(),
    // once the locks are released.
    int hand_over(const std::shared_ptr<Room>& room, const MessagePtr& message, bool packet);
    void visit_here(const std::shared_ptr<Room>& room, int worker);
    void forget_if_unused(const std::shared_ptr<Room>& room);  // mutex_ held, room's own mutex not

    const std::vector<Executor> workers_;
    const std::vector<std::shared_ptr<Inbox>> inboxes_;  // one a worker; shared with the hand-overs in flight
    const RoomLimits limits_;
    mutable std::mutex mutex_;  // before any room's own mutex
    std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
    std::size_t viewers_ = 0;
    std::size_t sender_rooms_ = 0;  // rooms held by a sender
    std::size_t viewer_rooms_ = 0;  // rooms with viewers only, or none yet (being made)
};

}  // namespace corvane::relay
