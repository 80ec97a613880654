#include "relay/room_fanout.h"

#include <algorithm>

namespace corvane::relay {

namespace {

// Fetches a viewer's first cache lines, where deliver() finds what it reads, while the viewer before it is being
// written to: with a thousand viewers of a packet each one's state is out of the cache by the next packet, and
// the write, a system call, takes far longer than the fetch.
void fetch(const Viewer* viewer) {
    const auto* at = reinterpret_cast<const char*>(viewer);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 128);
}

}  // namespace

RoomFanout::RoomFanout(Clock::duration max_lag, std::size_t backlog, bool in_step)
    : in_step_(in_step), max_lag_(max_lag), max_items_(std::max<std::size_t>(1, backlog)) {}

void RoomFanout::add(Viewer& viewer, std::uint64_t seq, std::uint64_t packet) {
    // It goes last, just before the first: inside what is left of the round only if that wraps past the end.
    if (left_ > 0 && cursor_ + left_ > entries_.size()) ++left_;
    entries_.push_back({&viewer, seq, packet});
}

void RoomFanout::remove(Viewer& viewer) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.viewer == &viewer; });
    if (it == entries_.end()) return;
    // In order, so that the round goes on where it was and nobody is visited twice or passed over.
    const auto i = static_cast<std::size_t>(it - entries_.begin());
    if ((i + entries_.size() - cursor_) % entries_.size() < left_) --left_;  // it was still to be visited
    if (i < cursor_) --cursor_;
    entries_.erase(it);
    if (cursor_ >= entries_.size()) cursor_ = 0;
}

void RoomFanout::push(Item item) {
    if (item.packet) {
        newest_seq_ = item.seq;
        newest_at_ = item.at;
    }
    if (items_.size() >= max_items_) {
        // Full: the oldest packet goes (the viewers that had not had it skip it); the relay's own messages stay
        // unless there is nothing else.
        const auto oldest = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.packet != 0; });
        items_.erase(oldest != items_.end() ? oldest : items_.begin());
    }
    items_.push_back(std::move(item));
    if (idle_) {
        idle_ = false;
        if (in_step_)
            held_ = true;
        else
            start_round();
    }
}

void RoomFanout::start_round() {
    left_ = entries_.size();
    // Behind, rounds follow one another: a round's first viewers are visited at once, the rest between all else the
    // worker does, and on a busy machine the first fifth of a list of thousands got a fifth more packets than the
    // others. So each round starts a sixteenth of the list earlier than the last, and every viewer takes its turn
    // near the start. A short step keeps the time between a viewer's visits nearly even; a long gap is where the
    // lag rule takes packets away.
    if (behind_ && left_ > 1) cursor_ = (cursor_ + left_ - std::max<std::size_t>(1, left_ / 16)) % left_;
    round_seq_ = items_.back().seq;
}

void RoomFanout::next_round() {
    if (!held_) return;
    held_ = false;
    start_round();
}

std::size_t RoomFanout::visit(std::size_t budget) {
    std::size_t visits = 0;
    while (!idle_ && !held_ && visits < budget) {
        if (left_ == 0) {
            // A round has ended: everything up to where it began has reached every viewer.
            while (!items_.empty() && items_.front().seq <= round_seq_) items_.pop_front();
            behind_ = !items_.empty();
            if (items_.empty()) {
                idle_ = true;
                break;
            }
            if (in_step_) {
                held_ = true;
                break;
            }
            start_round();
            continue;
        }
        if (left_ > 1) fetch(entries_[cursor_ + 1 < entries_.size() ? cursor_ + 1 : 0].viewer);
        give(entries_[cursor_]);
        if (++cursor_ == entries_.size()) cursor_ = 0;
        --left_;
        ++visits;
    }
    return visits;
}

bool RoomFanout::give_now(const MessagePtr& message, std::uint64_t seq, std::uint64_t packet, std::size_t budget) {
    if (!idle_ || entries_.size() > budget) return false;
    // Idle: every viewer has had everything before it, and nothing is kept, so the lag rule has nothing to weigh.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i + 1 < entries_.size()) fetch(entries_[i + 1].viewer);
        Entry& e = entries_[i];
        if (packet) {
            if (packet > e.packet + 1) e.viewer->skipped(packet - e.packet - 1);
            e.packet = packet;
        }
        e.seq = std::max(e.seq, seq);
        e.viewer->deliver(message);
    }
    return true;
}

void RoomFanout::give(Entry& e) {
    auto it = std::upper_bound(items_.begin(), items_.end(), e.seq,
                               [](std::uint64_t seq, const Item& i) { return seq < i.seq; });
    for (; it != items_.end(); ++it) {
        if (it->packet) {
            if (it->seq != newest_seq_ && newest_at_ - it->at > max_lag_) continue;  // stale: a newer one follows
            if (it->packet > e.packet + 1) e.viewer->skipped(it->packet - e.packet - 1);
            e.packet = it->packet;
        }
        e.viewer->deliver(it->message);
    }
    if (!items_.empty()) e.seq = std::max(e.seq, items_.back().seq);
}

}  // namespace corvane::relay
