/*
 * Answers telemetry queries from a map and flags that the test sets directly, and counts the state
 * queries so that a test can see how often it was asked.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "telemetry/telemetry_source.h"

namespace corvane::testing {

// A source whose answers the test sets; a name without a value fails the read.
class FakeSource : public TelemetrySource {
public:
    // The transparent comparator lets read() look up a string_view without building a string.
    std::map<std::string, TelemetryValue, std::less<>> values;
    bool initialized = true;
    bool connected = true;
    bool throws = false;
    mutable int initialized_queries = 0;
    mutable int connected_queries = 0;

    void startup() override {}
    bool is_initialized() const override {
        // Counted before the throw, so failed queries show up too.
        ++initialized_queries;
        if (throws) throw std::runtime_error("not attached");
        return initialized;
    }
    bool is_connected() const override {
        ++connected_queries;
        if (throws) throw std::runtime_error("not attached");
        return connected;
    }
    TelemetryValue read(std::string_view name) const override {
        auto it = values.find(name);
        if (it == values.end()) throw std::out_of_range("no such variable");
        return it->second;
    }
};

}  // namespace corvane::testing
