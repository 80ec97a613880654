#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

namespace corvane {

// One telemetry value as the simulator hands it over: nothing, a flag, an integer or a floating value.
using TelemetryValue = std::variant<std::monostate, bool, std::int64_t, double>;

// The handle on the simulator's live telemetry. Created and started once, kept for the whole run.
class TelemetrySource {
public:
    virtual ~TelemetrySource() = default;

    virtual void startup() = 0;
    virtual bool is_initialized() const = 0;  // may throw
    virtual bool is_connected() const = 0;    // may throw
    // The variable's current value; throws when it cannot be read. Safe to call from several threads at once.
    virtual TelemetryValue read(std::string_view name) const = 0;
};

// Creates the process's telemetry source.
std::unique_ptr<TelemetrySource> create_telemetry_source();

}  // namespace corvane
