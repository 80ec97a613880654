#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sessions/lap_finder.h"
#include "sessions/sample.h"
#include "sessions/store.h"

namespace corvane::sessions {

// What the callers of a store (the recorder, on the relay's threads) hand its writer thread: a bounded queue of
// samples and one of session events, which the writer takes a whole batch at a time by swapping vectors: the lock
// is held only for the swap, and the callers fill memory already in use rather than growing a new vector (and
// taking page faults) every time.
//
// The lock is shared with the store: its writer waits and notes its own hand-shake state under it, so that what it
// notes is in step with the batch it takes.
class WriteQueue {
public:
    using Key = SessionStore::SessionKey;
    using Lock = std::unique_lock<std::mutex>;

    struct Begin {
        Key key;
        std::string room, name;
        double start;
    };
    struct LapDone {
        Key key;
        Lap lap;
    };
    struct End {
        Key key;
        double end;
    };
    using Event = std::variant<Begin, LapDone, End>;
    struct Keyed {
        Key key;
        Sample sample;
    };

    struct Batch {
        std::vector<Keyed> samples;
        std::vector<Event> events;
        std::uint64_t through = 0;  // all that was handed over up to this count is in this batch or an earlier one
        void clear() {
            samples.clear();
            events.clear();
        }
    };

    WriteQueue(std::size_t sample_limit, std::size_t event_limit)
        : sample_limit_(sample_limit), event_limit_(event_limit) {}

    // From any thread; false when the queue is full. A refused sample is the caller's to count as dropped; a
    // refused start or lap is not counted here (the writer drops the packets of a session it never saw begin).
    bool begin(Key key, const std::string& room, const std::string& name, double start);
    [[nodiscard]] bool sample(Key key, const Sample& sample);
    bool lap(Key key, const Lap& lap);
    // Never refused for room: a session left open would look live.
    void end(Key key, double end);

    Lock lock() const { return Lock(mu_); }

    // With the lock held.
    std::uint64_t handed_over(const Lock& held) const;  // how many items have been taken in so far
    bool empty(const Lock& held) const;
    // Swaps everything queued into `into` (emptied first); its items count as in flight until `written`.
    void take(Batch& into, const Lock& held);

    // The last batch taken is written (or given up): the lag no longer counts from it. Any thread, no lock needed.
    void written() { in_flight_since_ns_ = 0; }
    // How long the oldest item taken in and not yet written has waited; 0 when none.
    double lag_seconds() const;

private:
    template <class Item, class Make>
    bool add(std::vector<Item>& to, std::size_t limit, const Make& make);

    mutable std::mutex mu_;
    std::vector<Keyed> samples_;  // guarded by mu_, as the rest but the atomic
    std::vector<Event> events_;
    std::uint64_t handed_over_ = 0;
    std::int64_t pending_since_ns_ = 0;  // when the oldest queued item came; 0 when none is queued
    std::atomic<std::int64_t> in_flight_since_ns_{0};
    const std::size_t sample_limit_, event_limit_;
};

// A batch's samples as both stores keep them: each session's together and in the order they came (the sort is
// stable), given to `session(key, samples)` one session at a time.
template <class Session>
void for_each_session(std::vector<WriteQueue::Keyed>& batch, Session&& session) {
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < batch.size();) {
        std::size_t j = i;
        while (j < batch.size() && batch[j].key == batch[i].key) ++j;
        session(batch[i].key, std::span<const WriteQueue::Keyed>(batch).subspan(i, j - i));
        i = j;
    }
}

// One session's samples cut into chunks of consecutive numbers (a break is where packets were dropped) of at most
// `most`, each given to `chunk(samples)`; `scratch` holds the chunk in hand.
template <class Chunk>
void for_each_chunk(std::span<const WriteQueue::Keyed> samples, std::size_t most, std::vector<Sample>& scratch,
                    Chunk&& chunk) {
    for (std::size_t k = 0; k < samples.size();) {
        scratch.clear();
        scratch.push_back(samples[k++].sample);
        while (k < samples.size() && samples[k].sample.seq == scratch.back().seq + 1 && scratch.size() < most)
            scratch.push_back(samples[k++].sample);
        chunk(std::span<const Sample>(scratch));
    }
}

}  // namespace corvane::sessions
