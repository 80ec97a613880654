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
    // A viewer the relay cannot give every packet in time skips packets this much older than the room's newest:
    // a little over a packet's interval at 60 a second, so a viewer reached late gets the newest packet and at
    // most the one before it, and packets arrive fresh rather than in full.
    std::chrono::milliseconds max_lag{20};
};

// The rooms of this process. A packet costs its publisher one lock and a place in the inbox of each other worker
// that has viewers of the room; a worker is woken once for all that reached its inbox meanwhile, and then
// delivers to its own viewers (room_fanout.h), a slice at a time, so viewer lists need no lock and no room holds
// up the worker's senders. The publisher's own worker's viewers get it at once, in the same slices; when they are
// the room's only viewers and have had everything before it, straight from the publisher, with no backlog.
class LocalRooms final : public Rooms {
public:
    using Executor = boost::asio::io_context::executor_type;

    // A room keeps which workers have its viewers as the bits of one word.
    static constexpr std::size_t kMaxWorkers = 64;

    // `workers[i]` runs the viewers that subscribe with worker index i; each is run by one thread. Throws
    // std::invalid_argument past kMaxWorkers.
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
    class Shards;

private:
    class ClaimImpl;
    class SubscriptionImpl;

    std::shared_ptr<Room> find_or_make(const std::string& name, bool for_sender);  // mutex_ held; null past a limit
    // Sends `message` to a room's viewers in the room's order, when `first` (run under the room's lock) says so.
    void send_to_room(const std::string& name, MessagePtr message, const std::function<bool(Room&)>& first);
    // What the publisher's own worker does for its viewers of a room once the locks are released.
    struct Here {
        int worker = -1;   // none: no viewers on this thread's worker, or a round under way there carries it
        bool now = false;  // the message goes to them at once; else a round of the fan-out, already given it
        std::uint64_t seq = 0, packet = 0;
    };
    // Hands a message over to every worker with viewers of `room`; the room's mutex is held. Then visit_here(),
    // once the locks are released.
    Here hand_over(const std::shared_ptr<Room>& room, const MessagePtr& message, bool packet);
    void visit_here(const std::shared_ptr<Room>& room, const Here& here, const MessagePtr& message);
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
