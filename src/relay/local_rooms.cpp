#include "relay/local_rooms.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>

namespace corvane::relay {

namespace {

struct Entry {
    Viewer* viewer;
    std::uint64_t seen;  // the room sequence number of the last message it got (or saw at joining)
};

// A room's viewers on one worker. `entries` is touched only on that worker's thread; `count` is read by
// publishers on any thread to skip workers without viewers.
struct Shard {
    std::atomic<std::size_t> count{0};
    std::vector<Entry> entries;
};

}  // namespace

struct LocalRooms::Room {
    Room(std::string n, std::size_t workers) : name(std::move(n)), shards(new Shard[workers]), workers(workers) {}

    const std::string name;
    std::mutex mutex;
    // Guarded by `mutex`:
    std::uint64_t seq = 0;     // numbers every message sent to the room's viewers
    std::uint64_t holder = 0;  // the claim that holds the room; 0: none
    std::uint64_t next_claim = 1;
    std::function<void()> on_replaced;
    SenderState state = SenderState::none;
    MessagePtr last;
    std::uint64_t packets = 0;
    std::size_t viewers = 0;

    std::unique_ptr<Shard[]> shards;
    const std::size_t workers;
};

namespace {

void deliver_on_shard(Shard& shard, const MessagePtr& message, std::uint64_t seq) {
    for (Entry& e : shard.entries) {
        // A message handed over before the viewer joined was already covered by what it got on joining.
        if (seq <= e.seen) continue;
        e.seen = seq;
        e.viewer->deliver(message);
    }
}

}  // namespace

// Sends `message` (number `seq`) to every viewer of `room`: the calling worker's own viewers at once, the other
// workers' through their queues. `room->mutex` is held, so hand-overs reach each worker in sequence order.
static int send_to_viewers(const std::vector<LocalRooms::Executor>& workers,
                           const std::shared_ptr<LocalRooms::Room>& room, const MessagePtr& message,
                           std::uint64_t seq) {
    int own = -1;
    for (std::size_t i = 0; i < room->workers; ++i) {
        Shard& shard = room->shards[i];
        if (shard.count.load(std::memory_order_acquire) == 0) continue;
        if (workers[i].running_in_this_thread()) {
            own = static_cast<int>(i);
            continue;
        }
        boost::asio::post(workers[i], [room, message, seq, i] { deliver_on_shard(room->shards[i], message, seq); });
    }
    return own;
}

class LocalRooms::ClaimImpl final : public Claim {
public:
    ClaimImpl(LocalRooms& rooms, std::shared_ptr<Room> room, std::uint64_t id)
        : rooms_(rooms), room_(std::move(room)), id_(id) {}

    ~ClaimImpl() override {
        std::lock_guard map_lock(rooms_.mutex_);
        int own = -1;
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(room_->mutex);
            if (room_->holder != id_) return;  // replaced: the room is somebody else's now
            room_->holder = 0;
            --rooms_.sender_rooms_;
            ++rooms_.viewer_rooms_;
            room_->on_replaced = nullptr;
            room_->state = SenderState::gone;
            seq = ++room_->seq;
            own = send_to_viewers(rooms_.workers_, room_, state_message(SenderState::gone), seq);
        }
        if (own >= 0) deliver_on_shard(room_->shards[own], state_message(SenderState::gone), seq);
        rooms_.forget_if_unused(room_);
    }

    void publish(MessagePtr packet) override {
        int own;
        std::uint64_t seq;
        {
            std::lock_guard lock(room_->mutex);
            if (room_->holder != id_) return;
            seq = ++room_->seq;
            ++room_->packets;
            room_->last = packet;
            own = send_to_viewers(rooms_.workers_, room_, packet, seq);
        }
        if (own >= 0) deliver_on_shard(room_->shards[own], packet, seq);
    }

private:
    LocalRooms& rooms_;
    const std::shared_ptr<Room> room_;
    const std::uint64_t id_;
};

class LocalRooms::SubscriptionImpl final : public Subscription {
public:
    SubscriptionImpl(LocalRooms& rooms, std::shared_ptr<Room> room, Viewer& viewer, unsigned worker)
        : rooms_(rooms), room_(std::move(room)), viewer_(viewer), worker_(worker) {}

    ~SubscriptionImpl() override {
        std::lock_guard map_lock(rooms_.mutex_);
        {
            std::lock_guard lock(room_->mutex);
            Shard& shard = room_->shards[worker_];
            auto it = std::find_if(shard.entries.begin(), shard.entries.end(),
                                   [this](const Entry& e) { return e.viewer == &viewer_; });
            if (it != shard.entries.end()) {
                *it = shard.entries.back();
                shard.entries.pop_back();
            }
            shard.count.store(shard.entries.size(), std::memory_order_release);
            --room_->viewers;
            --rooms_.viewers_;
        }
        rooms_.forget_if_unused(room_);
    }

private:
    LocalRooms& rooms_;
    const std::shared_ptr<Room> room_;
    Viewer& viewer_;
    const unsigned worker_;
};

LocalRooms::LocalRooms(std::vector<Executor> workers, RoomLimits limits)
    : workers_(std::move(workers)), limits_(limits) {}

LocalRooms::~LocalRooms() = default;

std::shared_ptr<LocalRooms::Room> LocalRooms::find_or_make(const std::string& name, bool for_sender) {
    if (auto it = rooms_.find(name); it != rooms_.end()) return it->second;
    // A new room starts without a sender; a claim then moves it to the senders' count.
    if (for_sender ? sender_rooms_ >= limits_.max_rooms : viewer_rooms_ >= limits_.max_viewer_rooms) return nullptr;
    auto room = std::make_shared<Room>(name, workers_.size());
    rooms_.emplace(name, room);
    ++viewer_rooms_;
    return room;
}

void LocalRooms::forget_if_unused(const std::shared_ptr<Room>& room) {
    std::lock_guard lock(room->mutex);
    if (room->holder != 0 || room->viewers != 0) return;
    if (auto it = rooms_.find(room->name); it != rooms_.end() && it->second == room) {
        rooms_.erase(it);
        --viewer_rooms_;
    }
}

std::unique_ptr<Claim> LocalRooms::claim(const std::string& name, std::function<void()> on_replaced) {
    std::function<void()> replaced;
    std::unique_ptr<Claim> result;
    int own = -1;
    std::uint64_t seq = 0;
    std::shared_ptr<Room> room;
    {
        std::lock_guard map_lock(mutex_);
        room = find_or_make(name, true);
        if (!room) return nullptr;
        std::lock_guard lock(room->mutex);
        if (room->holder == 0) {
            // Rooms that viewers opened alone never take a sender's place; only senders count here.
            if (sender_rooms_ >= limits_.max_rooms) return nullptr;
            --viewer_rooms_;
            ++sender_rooms_;
        }
        const std::uint64_t id = room->next_claim++;
        room->holder = id;
        replaced = std::exchange(room->on_replaced, std::move(on_replaced));
        if (room->state != SenderState::connected) {
            room->state = SenderState::connected;
            seq = ++room->seq;
            own = send_to_viewers(workers_, room, state_message(SenderState::connected), seq);
        }
        result = std::make_unique<ClaimImpl>(*this, room, id);
    }
    if (own >= 0) deliver_on_shard(room->shards[own], state_message(SenderState::connected), seq);
    if (replaced) replaced();
    return result;
}

std::unique_ptr<Subscription> LocalRooms::subscribe(const std::string& name, Viewer& viewer, unsigned worker) {
    MessagePtr state, last;
    std::shared_ptr<Room> room;
    {
        std::lock_guard map_lock(mutex_);
        if (viewers_ >= limits_.max_viewers || worker >= workers_.size()) return nullptr;
        room = find_or_make(name, false);
        if (!room) return nullptr;
        std::lock_guard lock(room->mutex);
        if (room->viewers >= limits_.max_room_viewers) return nullptr;  // a full room: never one just made
        ++room->viewers;
        ++viewers_;
        Shard& shard = room->shards[worker];
        shard.entries.push_back({&viewer, room->seq});
        shard.count.store(shard.entries.size(), std::memory_order_release);
        state = state_message(room->state == SenderState::gone ? SenderState::none : room->state);
        last = room->last;
    }
    // Nothing else runs on this worker until these are queued, so live packets can only come after them.
    viewer.deliver(state);
    if (last) viewer.deliver(last);
    return std::make_unique<SubscriptionImpl>(*this, room, viewer, worker);
}

void LocalRooms::announce(const std::string& name, SenderState state) {
    send_to_room(name, state_message(state), [state](Room& room) {
        room.state = state;
        return true;
    });
}

void LocalRooms::tell(const std::string& name, MessagePtr message) {
    send_to_room(name, std::move(message), [](Room& room) { return room.viewers > 0; });
}

void LocalRooms::send_to_room(const std::string& name, MessagePtr message, const std::function<bool(Room&)>& first) {
    std::shared_ptr<Room> room;
    int own = -1;
    std::uint64_t seq = 0;
    {
        std::lock_guard map_lock(mutex_);
        auto it = rooms_.find(name);
        if (it == rooms_.end()) return;
        room = it->second;
        std::lock_guard lock(room->mutex);
        if (!first(*room)) return;
        seq = ++room->seq;
        own = send_to_viewers(workers_, room, message, seq);
    }
    if (own >= 0) deliver_on_shard(room->shards[own], message, seq);
}

std::vector<RoomInfo> LocalRooms::list() const {
    std::lock_guard map_lock(mutex_);
    std::vector<RoomInfo> out;
    out.reserve(rooms_.size());
    for (const auto& [name, room] : rooms_) {
        std::lock_guard lock(room->mutex);
        out.push_back({name, room->holder != 0, room->viewers, room->packets});
    }
    return out;
}

}  // namespace corvane::relay
