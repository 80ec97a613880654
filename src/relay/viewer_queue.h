#pragma once

// A viewer's queue of frames on their way to it: bounded, the oldest dropped when full (the newest matters),
// written out in one gathered write. Touched on the viewer's worker thread only; no sockets in here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "relay/rooms.h"

namespace corvane::relay {

class ViewerQueue {
public:
    using Clock = std::chrono::steady_clock;

    // Holds `capacity` frames, at least 2: a half-written frame and the newest. `clock` is asked the time only
    // when a frame is dropped, so the common path costs no clock read.
    explicit ViewerQueue(std::size_t capacity, std::function<Clock::time_point()> clock = &Clock::now);

    std::size_t capacity() const { return ring_.size(); }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::uint64_t drops() const { return drops_; }  // since the queue was made

    // Queues a frame. `written` bytes of it are already out: the caller began it straight into the socket while
    // nothing was queued, and its rest goes before anything else. When full the oldest frame goes, except a
    // half-written one, which must be finished: then the one after it goes. True when a frame was dropped.
    bool push(MessagePtr message, std::size_t written = 0);

    // Empties the queue for a close, all but a half-written frame: its rest must go before the close frame.
    void clear_for_close();

    // The bytes of one gathered write, in order: the rest of a half-written frame, `pong`, every queued frame,
    // `tail` (each left out when empty): the close frame, or a ping that must come after every frame before it.
    // The frames leave the queue but stay alive until written().
    const std::vector<std::string_view>& take(std::string_view pong = {}, std::string_view tail = {});
    // The gathered write has ended; returns how many frames it carried. When it went through and nothing was
    // dropped meanwhile the viewer keeps up, and the behind clock stops.
    std::size_t written(bool ok);

    // A frame went out whole without the queue: the viewer keeps up.
    void kept_up() { behind_since_.reset(); }
    // True when frames have been dropped for `limit` without the viewer catching up in between.
    bool behind(Clock::time_point now, Clock::duration limit) const {
        return behind_since_ && now - *behind_since_ >= limit;
    }

private:
    // Read for every frame, so first: the rest lies in another cache line, touched only when frames queue up.
    std::size_t head_ = 0, size_ = 0;
    std::optional<Clock::time_point> behind_since_;
    std::size_t offset_ = 0;  // bytes of the oldest queued frame already written by the caller
    bool dropped_ = false;    // since the last take()
    std::uint64_t drops_ = 0;
    std::vector<MessagePtr> ring_;
    std::vector<MessagePtr> inflight_;  // kept alive while their bytes are being written
    std::vector<std::string_view> pieces_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace corvane::relay
