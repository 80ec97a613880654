// Placeholder entry point until the window lands: runs start-up and exits.
#include <chrono>
#include <thread>

#include "app/settings.h"
#include "app/startup.h"

int main() {
    const corvane::Settings settings = corvane::Settings::from_environment();
    auto source = corvane::create_telemetry_source();
    source->startup();
    corvane::wait_for_simulator(*source, [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
    (void)settings;
    return 0;
}
