#pragma once

#include <functional>
#include <string>

#include "telemetry/packet.h"

namespace corvane {

// The program's one conversion constant sits with its settings; it is defined where the packet is built.
using corvane::MPH_PER_MS;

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
