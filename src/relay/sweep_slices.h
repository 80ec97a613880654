#pragma once

// A worker's connections in slices of nearly equal size, so that its once-a-second look at them goes a slice at a
// time through the second. Looked at all at once, the viewers that joined together (after a restart, say) are all
// pinged in the same look and answer together: a worker with 500 of them stalled its senders for 15 ms every few
// seconds. A slice at a time, each burst is a sixteenth of that.

#include <array>
#include <cstddef>
#include <unordered_set>

namespace corvane::relay {

template <class T, std::size_t N = 16>
class SweepSlices {
public:
    static constexpr std::size_t kSlices = N;

    // Into the smallest slice, so that the slices stay even however connections come and go. Returns the slice,
    // which remove() needs.
    std::size_t add(T* item) {
        std::size_t at = 0;
        for (std::size_t i = 1; i < N; ++i)
            if (slices_[i].size() < slices_[at].size()) at = i;
        slices_[at].insert(item);
        return at;
    }
    void remove(T* item, std::size_t slice) { slices_[slice].erase(item); }

    const std::unordered_set<T*>& slice(std::size_t i) const { return slices_[i]; }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& s : slices_)
            for (T* item : s) f(item);
    }

private:
    std::array<std::unordered_set<T*>, N> slices_;
};

}  // namespace corvane::relay
