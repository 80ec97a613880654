#pragma once

#include <atomic>

namespace corvane {

// Stays set until cleared. The loop only polls it between steps, so a flag is all it needs.
class ManualResetEvent {
public:
    void set() { flag_.store(true, std::memory_order_release); }
    void clear() { flag_.store(false, std::memory_order_release); }
    bool is_set() const { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace corvane
