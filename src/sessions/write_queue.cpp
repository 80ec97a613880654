/*
 * Gathers samples and session events under one lock and hands both to the writer in a single swap.
 * Each accepted item raises a running count that the batch carries away. The lag comes from two
 * start times: taking a batch moves the queued one to the in-flight one.
 */
#include "sessions/write_queue.h"

#include <cassert>
#include <chrono>
#include <limits>

namespace corvane::sessions {

namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// `make` builds the item under the lock and only when there is room: a refused start copies no strings.
template <class Item, class Make>
bool WriteQueue::add(std::vector<Item>& to, std::size_t limit, const Make& make) {
    std::lock_guard lk(mu_);
    if (to.size() >= limit) return false;
    to.emplace_back(make());
    ++handed_over_;
    // Only the first item after a take sets this, so it stays the time of the oldest.
    if (pending_since_ns_ == 0) pending_since_ns_ = steady_ns();
    return true;
}

bool WriteQueue::begin(Key key, const std::string& room, const std::string& name, double start) {
    return add(events_, event_limit_, [&] { return Begin{key, room, name, start}; });
}

bool WriteQueue::sample(Key key, const Sample& sample) {
    return add(samples_, sample_limit_, [&] { return Keyed{key, sample}; });
}

bool WriteQueue::lap(Key key, const Lap& lap) {
    return add(events_, event_limit_, [&] { return LapDone{key, lap}; });
}

void WriteQueue::end(Key key, double end) {
    // Ends can push the events past their limit; starts and laps are then refused until the next
    // take.
    add(events_, std::numeric_limits<std::size_t>::max(), [&] { return End{key, end}; });
}

std::uint64_t WriteQueue::handed_over([[maybe_unused]] const Lock& held) const {
    assert(held.owns_lock() && held.mutex() == &mu_);
    return handed_over_;
}

bool WriteQueue::empty([[maybe_unused]] const Lock& held) const {
    assert(held.owns_lock() && held.mutex() == &mu_);
    return samples_.empty() && events_.empty();
}

void WriteQueue::take(Batch& into, [[maybe_unused]] const Lock& held) {
    assert(held.owns_lock() && held.mutex() == &mu_);
    // Without this the swap would put the previous batch's items back in the queue, to be taken
    // again.
    into.clear();
    into.samples.swap(samples_);
    into.events.swap(events_);
    into.through = handed_over_;
    in_flight_since_ns_ = pending_since_ns_;
    pending_since_ns_ = 0;
}

double WriteQueue::lag_seconds() const {
    std::int64_t since = in_flight_since_ns_;
    {
        std::lock_guard lk(mu_);
        // The older of the two counts: in flight since 5 s and queued since 7 s gives 3 s at 8 s.
        if (pending_since_ns_ != 0 && (since == 0 || pending_since_ns_ < since)) since = pending_since_ns_;
    }
    return since == 0 ? 0.0 : static_cast<double>(steady_ns() - since) / 1e9;
}

}  // namespace corvane::sessions
