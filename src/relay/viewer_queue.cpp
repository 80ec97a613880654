/*
 * A ring of shared frames that moves through three steps: push queues, take hands everything over
 * as views for one write, and written releases the frames once that write has ended. Frames pushed
 * during a write wait in the ring for the next take. The views point into frames held by
 * inflight_, so written must come between two takes.
 */
#include "relay/viewer_queue.h"

#include <algorithm>

namespace corvane::relay {

ViewerQueue::ViewerQueue(std::size_t capacity, std::function<Clock::time_point()> clock)
    : ring_(std::max<std::size_t>(2, capacity)), clock_(std::move(clock)) {
    inflight_.reserve(ring_.size());
    pieces_.reserve(ring_.size() + 2);
}

// `written` counts only when the queue is empty, since only the oldest frame can be partly out.
bool ViewerQueue::push(MessagePtr message, std::size_t written) {
    if (size_ == 0) offset_ = written;
    const std::size_t cap = ring_.size();
    bool dropped = false;
    if (size_ == cap) {
        if (offset_ > 0) {
            // The oldest is half written and must be finished: the one after it goes instead.
            const std::size_t second = (head_ + 1) % cap;
            // With three slots holding A (half written), B and C, pushing D moves A over B into
            // slot 1 and puts D in slot 0: A, C, D remain.
            ring_[second] = std::move(ring_[head_]);
            head_ = second;
        } else {
            ring_[head_].reset();
            head_ = (head_ + 1) % cap;
        }
        --size_;
        ++drops_;
        dropped = dropped_ = true;
        // Only the first drop sets the time, so later drops do not restart the behind limit.
        if (!behind_since_) behind_since_ = clock_();
    }
    ring_[(head_ + size_) % cap] = std::move(message);
    ++size_;
    return dropped;
}

void ViewerQueue::clear_for_close() {
    MessagePtr partial = offset_ > 0 && size_ > 0 ? std::move(ring_[head_]) : nullptr;
    for (auto& m : ring_) m.reset();
    size_ = partial ? 1 : 0;
    ring_[head_] = std::move(partial);
}

const std::vector<std::string_view>& ViewerQueue::take(std::string_view pong, std::string_view tail) {
    pieces_.clear();
    if (offset_ > 0 && size_ > 0) {
        inflight_.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
        --size_;
        pieces_.push_back(inflight_.back()->frame().substr(offset_));
    }
    // The offset belonged to the frame just taken; the frames after it go out from their first
    // byte.
    offset_ = 0;
    if (!pong.empty()) pieces_.push_back(pong);
    while (size_ > 0) {
        inflight_.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % ring_.size();
        --size_;
        pieces_.push_back(inflight_.back()->frame());
    }
    if (!tail.empty()) pieces_.push_back(tail);
    dropped_ = false;
    return pieces_;
}

std::size_t ViewerQueue::written(bool ok) {
    const std::size_t n = inflight_.size();
    inflight_.clear();
    // A drop during the write sets dropped_ again after take cleared it, so the behind clock keeps
    // running.
    if (ok && !dropped_) behind_since_.reset();
    return n;
}

}  // namespace corvane::relay
