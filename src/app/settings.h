#pragma once

#include <functional>
#include <string>

namespace corvane {

// Metres per second to miles per hour, kept at this exact literal so the numbers on the wire stay stable.
inline constexpr double MPH_PER_MS = 2.2369362920544;

// The three settings, read once at start and read-only afterwards.
struct Settings {
    std::string WORKER_WS;     // relay endpoint, without query
    std::string TOKEN;         // access token; empty means none is sent
    std::string DEFAULT_ROOM;  // initial text of the room field

    using Lookup = std::function<const char*(const char*)>;

    // An absent variable gives the built-in default; a present but empty one gives the empty text.
    static Settings from_environment(const Lookup& getenv);
    static Settings from_environment();
};

}  // namespace corvane
