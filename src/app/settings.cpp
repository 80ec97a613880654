/*
 * Fills the settings through a lookup function, so the process environment is just one possible
 * source; each value found is copied into its own string, and later changes to the environment do
 * not reach it.
 */
#include "app/settings.h"

#include <cstdlib>

namespace corvane {

namespace {
std::string read_or(const Settings::Lookup& getenv, const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string(fallback);
}
}  // namespace

Settings Settings::from_environment(const Lookup& getenv) {
    return Settings{
        read_or(getenv, "WS_URL", CORVANE_DEFAULT_WS_URL),
        read_or(getenv, "TOKEN", ""),
        read_or(getenv, "ROOM", CORVANE_DEFAULT_ROOM),
    };
}

Settings Settings::from_environment() {
    return from_environment([](const char* name) { return std::getenv(name); });
}

}  // namespace corvane
