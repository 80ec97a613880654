#include "relay/local_rooms.h"

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "relay/room_fanout.h"

namespace corvane::relay {

namespace {

// What a room keeps for one worker's viewers while a round is under way: at 60 packets a second about 17 s, far
// more than `max_lag` lets through, so it is reached only when a flood of messages outruns the worker.
constexpr std::size_t kBacklog = 1024;
// Viewers visited before the worker looks at its sockets again: about a millisecond of writes.
constexpr std::size_t kSlice = 256;

}  // namespace

// A room's viewers on one worker.
// Its rounds are kept in step with the room's other shards (see may_start()): a worker that gets round its viewers
// sooner waits for the others before it starts again, so a viewer's share does not depend on how busy its worker is.
struct LocalRooms::Shard {
    explicit Shard(std::chrono::milliseconds max_lag) : fanout(max_lag, kBacklog, true) {}

    // What every packet reads comes first, together. Guarded by the room's mutex:
    bool queued = false;    // the room is in the worker's inbox
    bool released = false;  // may start its next round: told by another worker, done when the worker drains
    // The worker's thread only:
    bool active = false;  // a round is under way
    // The worker's thread only (under the room's mutex when it takes `incoming` or a viewer joins or leaves):
    RoomFanout fanout;
    // Guarded by the room's mutex:
    std::uint64_t round = 0;  // the room's round this shard went round in last, or goes round in now
    std::vector<RoomFanout::Item> incoming;
};

// A room's shards, one a worker, made once in one block, so that a packet reaches a shard in one step from the
// room (a deque took two, each a likely wait on memory with thousands of rooms).
class LocalRooms::Shards {
public:
    Shards(std::size_t n, std::chrono::milliseconds max_lag)
        : block_(std::allocator<Shard>().allocate(n)), capacity_(n) {
        try {
            for (; size_ < n; ++size_) new (block_ + size_) Shard(max_lag);
        } catch (...) {
            destroy();
            throw;
        }
    }
    ~Shards() { destroy(); }
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;

    Shard& operator[](std::size_t i) { return block_[i]; }
    const Shard& operator[](std::size_t i) const { return block_[i]; }
    std::size_t size() const { return size_; }
    Shard* begin() { return block_; }
    Shard* end() { return block_ + size_; }

private:
    void destroy() {
        while (size_ > 0) block_[--size_].~Shard();
        std::allocator<Shard>().deallocate(block_, capacity_);
    }
    Shard* const block_;
    const std::size_t capacity_;
    std::size_t size_ = 0;
};

struct alignas(64) LocalRooms::Room {
    Room(std::string n, const std::vector<std::shared_ptr<Inbox>>& in, std::chrono::milliseconds max_lag)
        : shards(in.size(), max_lag), name(std::move(n)), inboxes(in.begin(), in.end()) {}

    // What every packet touches comes first, in the first two cache lines: with thousands of rooms each is out of
    // the cache by its next packet.
    std::mutex mutex;
    // Guarded by `mutex`:
    std::uint64_t seq = 0;     // numbers every message sent to the room's viewers
    std::uint64_t holder = 0;  // the claim that holds the room; 0: none
    std::uint64_t packets = 0;
    MessagePtr last;
    Shards shards;  // one a worker
    // Which shards, a bit each: with viewers, visiting them in a round, waiting for the others to finish theirs.
    // A packet then reads only the shards it goes to: with a worker a core, most rooms have viewers on one.
    std::uint64_t with_viewers = 0, in_round = 0, waiting = 0;

    const std::string name;
    // The workers', for telling one to start a round; not owned, as an inbox holds rooms.
    const std::vector<std::weak_ptr<Inbox>> inboxes;
    // Guarded by `mutex`:
    std::uint64_t next_claim = 1;
    std::function<void()> on_replaced;
    SenderState state = SenderState::none;
    std::size_t viewers = 0;
    std::uint64_t round = 0;  // the newest round any shard has started
};

// A worker's rooms with messages for its viewers. Publishers add a room on any thread and wake the worker only
// when the inbox was empty; the worker takes them all at once.
struct LocalRooms::Inbox {
    Inbox(Executor e, unsigned i) : executor(e), index(i) {}
    const Executor executor;
    const unsigned index;

    std::mutex mutex;
    std::vector<std::shared_ptr<Room>> ready;  // guarded by `mutex`
    bool posted = false;                       // guarded by `mutex`: the worker has been woken for `ready`

    // The worker's thread only:
    std::vector<std::shared_ptr<Room>> taken;
    std::deque<std::shared_ptr<Room>> active;  // rooms whose round is under way, visited in turn
    bool resuming = false;                     // the worker is to go on with the rounds
};

namespace {

using Inbox = LocalRooms::Inbox;

void resume_later(const std::shared_ptr<Inbox>& in);
void drain(const std::shared_ptr<Inbox>& in);
void release_waiting(const std::shared_ptr<LocalRooms::Room>& room, std::size_t except);
using Room = LocalRooms::Room;
using Shard = LocalRooms::Shard;

constexpr std::uint64_t bit(std::size_t shard) { return std::uint64_t{1} << shard; }

// Calls f(i) for each shard i in `shards`, a set of bits, lowest first.
template <class F>
void each(std::uint64_t shards, F f) {
    for (; shards != 0; shards &= shards - 1) f(static_cast<std::size_t>(std::countr_zero(shards)));
}

// A shard's fan-out has something to give and waits to start a round (held): it may join the room's newest round
// if it has not been round in it yet; else it waits for the shards still in that round, and the last of them to
// finish starts the next for all that wait. The room's mutex is held.
bool may_start(const std::shared_ptr<Room>& room, std::size_t index) {
    Shard& shard = room->shards[index];
    if (shard.round == room->round) {
        // Been round in the room's newest round already: the next starts once nobody is still in this one.
        if (room->in_round & ~bit(index)) {
            room->waiting |= bit(index);
            return false;
        }
        ++room->round;
        release_waiting(room, index);
    }
    shard.round = room->round;
    room->in_round |= bit(index);
    room->waiting &= ~bit(index);
    return true;
}

// The waiting shards, but `except`, start the room's newest round: each worker is told through its inbox.
void release_waiting(const std::shared_ptr<Room>& room, std::size_t except) {
    const std::uint64_t released = room->waiting & ~bit(except);
    room->waiting &= ~released;
    room->in_round |= released;
    each(released, [&](std::size_t i) {
        Shard& shard = room->shards[i];
        shard.round = room->round;
        shard.released = true;
        if (shard.queued) return;  // the worker drains it soon and sees the release then
        const auto in = room->inboxes[i].lock();
        if (!in) return;  // the rooms are going
        shard.queued = true;
        std::lock_guard lock(in->mutex);
        in->ready.push_back(room);
        if (!in->posted) {
            in->posted = true;
            boost::asio::post(in->executor, [in] { drain(in); });
        }
    });
}

// On the shard's worker, under the room's mutex: a held fan-out starts its next round if it was told it may, or if
// the room lets it now.
void start_if_allowed(const std::shared_ptr<Room>& room, std::size_t index) {
    Shard& shard = room->shards[index];
    if (!shard.fanout.held()) return;
    if (std::exchange(shard.released, false) || (!(room->waiting & bit(index)) && may_start(room, index)))
        shard.fanout.next_round();
}

// On the shard's worker, once its fan-out went round its viewers (idle or held now): the round is over for it.
// Returns whether it goes on at once with the next round.
bool round_over(const std::shared_ptr<Room>& room, std::size_t index) {
    Shard& shard = room->shards[index];
    std::lock_guard lock(room->mutex);
    room->in_round &= ~bit(index);
    if (room->in_round == 0 && room->waiting != 0) {  // the last one round: whoever waits starts the next
        ++room->round;
        release_waiting(room, index);
    }
    if (!shard.fanout.held() || (room->waiting & bit(index)) || !may_start(room, index)) return false;
    shard.fanout.next_round();
    return true;
}

// On the worker's thread: takes what reached the inbox, then visits at most a slice of viewers, the rooms in
// turn, and comes back for the rest after whatever else the worker has to do (its senders above all).
void drain(const std::shared_ptr<Inbox>& in) {
    {
        std::lock_guard lock(in->mutex);
        in->taken.swap(in->ready);
        in->posted = false;
    }
    for (auto& room : in->taken) {
        auto& shard = room->shards[in->index];
        {
            std::lock_guard lock(room->mutex);
            shard.queued = false;
            for (auto& item : shard.incoming) shard.fanout.push(std::move(item));
            shard.incoming.clear();
            start_if_allowed(room, in->index);
        }
        if (!shard.active && !shard.fanout.idle() && !shard.fanout.held()) {
            shard.active = true;
            in->active.push_back(std::move(room));
        }
    }
    in->taken.clear();

    std::size_t budget = kSlice;
    while (budget > 0 && !in->active.empty()) {
        auto room = std::move(in->active.front());
        in->active.pop_front();
        auto& shard = room->shards[in->index];
        budget -= std::min(budget, shard.fanout.visit(budget));
        if (!shard.fanout.idle() && !shard.fanout.held()) {
            in->active.push_back(std::move(room));
        } else {
            shard.active = false;
            if (round_over(room, in->index)) {
                shard.active = true;
                in->active.push_back(std::move(room));
            }
        }
    }
    if (!in->active.empty()) resume_later(in);
}

void resume_later(const std::shared_ptr<Inbox>& in) {
    if (in->resuming) return;
    in->resuming = true;
    boost::asio::post(in->executor, [in] {
        in->resuming = false;
        drain(in);
    });
}

std::vector<std::shared_ptr<Inbox>> make_inboxes(const std::vector<LocalRooms::Executor>& workers) {
    std::vector<std::shared_ptr<Inbox>> out;
    for (unsigned i = 0; i < workers.size(); ++i) out.push_back(std::make_shared<Inbox>(workers[i], i));
    return out;
}

// No round of the room is under way or waiting on any worker but `index`, and no viewers there: the shard's own
// viewers need not keep in step with anyone. The room's mutex is held.
bool alone(const Room& room, std::size_t index) {
    return ((room.with_viewers | room.in_round | room.waiting) & ~bit(index)) == 0;
}

}  // namespace

LocalRooms::Here LocalRooms::hand_over(const std::shared_ptr<Room>& room, const MessagePtr& message, bool packet) {
    const std::uint64_t seq = ++room->seq;
    const std::uint64_t number = packet ? room->packets : 0;
    std::optional<RoomFanout::Clock::time_point> now;  // read once, and only if the message is kept
    const auto at = [&] {
        if (!now) now = RoomFanout::Clock::now();
        return *now;
    };
    Here here;
    each(room->with_viewers, [&](std::size_t i) {
        Shard& shard = room->shards[i];
        if (!shard.queued && workers_[i].running_in_this_thread()) {
            // Published on this worker's own thread with nothing waiting in its inbox: no hand-over. A room whose
            // viewers are all here, and have had everything, gets it at once (the common case: a sender and a
            // viewer or a few); else it goes into the fan-out. The caller gives it once the locks are released.
            if (!shard.active && shard.fanout.idle() && shard.fanout.viewers() <= kSlice && alone(*room, i)) {
                here = {static_cast<int>(i), true, seq, number};
                return;
            }
            shard.fanout.push({message, seq, number, at()});
            start_if_allowed(room, i);
            if (!shard.active && !shard.fanout.held()) here.worker = static_cast<int>(i);
            return;
        }
        if (shard.incoming.size() >= kBacklog) {
            // The worker has not looked for a long while: keep the newest, as its backlog would.
            auto& waiting = shard.incoming;
            const auto oldest =
                std::find_if(waiting.begin(), waiting.end(), [](const auto& item) { return item.packet != 0; });
            waiting.erase(oldest != waiting.end() ? oldest : waiting.begin());
        }
        shard.incoming.push_back({message, seq, number, at()});
        if (shard.queued) return;  // the worker has yet to take the earlier ones: it takes this too
        shard.queued = true;
        Inbox& in = *inboxes_[i];
        std::lock_guard lock(in.mutex);
        in.ready.push_back(room);
        if (!in.posted) {
            in.posted = true;
            boost::asio::post(in.executor, [in = inboxes_[i]] { drain(in); });
        }
    });
    return here;
}

void LocalRooms::visit_here(const std::shared_ptr<Room>& room, const Here& here, const MessagePtr& message) {
    if (here.worker < 0) return;
    const auto index = static_cast<std::size_t>(here.worker);
    Shard& shard = room->shards[index];
    if (here.now) {
        if (shard.fanout.give_now(message, here.seq, here.packet, kSlice)) return;
        // Only this thread changes the fan-out, so it is still idle; should it not be, the message takes a round.
        std::lock_guard lock(room->mutex);
        shard.fanout.push({message, here.seq, here.packet, RoomFanout::Clock::now()});
        start_if_allowed(room, index);
    }
    if (shard.active || shard.fanout.held()) return;  // a round already under way carries it, or one waits
    shard.fanout.visit(kSlice);
    if ((shard.fanout.idle() || shard.fanout.held()) && !round_over(room, index)) return;
    // A big room: the rest in slices, like any round.
    const auto& in = inboxes_[index];
    shard.active = true;
    in->active.push_back(room);
    resume_later(in);
}

class LocalRooms::ClaimImpl final : public Claim {
public:
    ClaimImpl(LocalRooms& rooms, std::shared_ptr<Room> room, std::uint64_t id)
        : rooms_(rooms), room_(std::move(room)), id_(id) {}

    ~ClaimImpl() override {
        Here here;
        {
            std::lock_guard map_lock(rooms_.mutex_);
            {
                std::lock_guard lock(room_->mutex);
                if (room_->holder != id_) return;  // replaced: the room is somebody else's now
                room_->holder = 0;
                --rooms_.sender_rooms_;
                ++rooms_.viewer_rooms_;
                room_->on_replaced = nullptr;
                room_->state = SenderState::gone;
                here = rooms_.hand_over(room_, state_message(SenderState::gone), false);
            }
            rooms_.forget_if_unused(room_);
        }
        rooms_.visit_here(room_, here, state_message(SenderState::gone));
    }

    void publish(MessagePtr packet) override {
        Here here;
        {
            std::lock_guard lock(room_->mutex);
            if (room_->holder != id_) return;
            ++room_->packets;
            room_->last = packet;
            here = rooms_.hand_over(room_, packet, true);
        }
        rooms_.visit_here(room_, here, packet);
    }

    // The claim, the room's first two lines, and the shard the packet goes to when its viewers are at home.
    Hot hot(unsigned worker) const override {
        const auto* room = reinterpret_cast<const char*>(room_.get());
        const Shard* shard = worker < room_->shards.size() ? &room_->shards[worker] : nullptr;
        return {this, room, room + 64, shard};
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
            shard.fanout.remove(viewer_);
            if (shard.fanout.viewers() == 0) room_->with_viewers &= ~bit(worker_);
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
    : workers_(std::move(workers)), inboxes_(make_inboxes(workers_)), limits_(limits) {
    if (workers_.size() > kMaxWorkers) throw std::invalid_argument("too many workers for a room's shards");
}

LocalRooms::~LocalRooms() = default;

std::shared_ptr<LocalRooms::Room> LocalRooms::find_or_make(const std::string& name, bool for_sender) {
    if (auto it = rooms_.find(name); it != rooms_.end()) return it->second;
    // A new room starts without a sender; a claim then moves it to the senders' count.
    if (for_sender ? sender_rooms_ >= limits_.max_rooms : viewer_rooms_ >= limits_.max_viewer_rooms) return nullptr;
    auto room = std::make_shared<Room>(name, inboxes_, limits_.max_lag);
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
    std::shared_ptr<Room> room;
    Here here;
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
            here = hand_over(room, state_message(SenderState::connected), false);
        }
        result = std::make_unique<ClaimImpl>(*this, room, id);
    }
    visit_here(room, here, state_message(SenderState::connected));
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
        shard.fanout.add(viewer, room->seq, room->packets);
        room->with_viewers |= bit(worker);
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
    Here here;
    {
        std::lock_guard map_lock(mutex_);
        auto it = rooms_.find(name);
        if (it == rooms_.end()) return;
        room = it->second;
        std::lock_guard lock(room->mutex);
        if (!first(*room)) return;
        here = hand_over(room, message, false);
    }
    visit_here(room, here, message);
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
