// A stand-in car for trying the relay: streams the simulated car to WS_URL under ROOM (with TOKEN, if set),
// printing each status the worker reports, until it is killed. DRIVER_SEED gives it a driver whose laps differ
// by tenths; TIME_SCALE makes it lap that many times faster (a lap in seconds for tests).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sender/sender_worker.h"
#include "telemetry/simulated_source.h"

int main() {
    const char* url = std::getenv("WS_URL");
    const char* room = std::getenv("ROOM");
    const char* token = std::getenv("TOKEN");
    if (!url || !*url || !room || !*room) {
        std::fprintf(stderr, "corvane-stand-in: set WS_URL and ROOM (and TOKEN if the relay wants one)\n");
        return 2;
    }
    corvane::SenderOptions options;
    options.endpoint = url;
    options.token = token ? token : "";
    corvane::SimulatedDriving driving;
    if (const char* seed = std::getenv("DRIVER_SEED"); seed && *seed) driving.seed = std::strtoull(seed, nullptr, 10);
    if (const char* scale = std::getenv("TIME_SCALE"); scale && *scale) driving.time_scale = std::atof(scale);
    if (!(driving.time_scale > 0.0 && driving.time_scale <= 1000.0)) {
        std::fprintf(stderr, "corvane-stand-in: TIME_SCALE must be a number above 0 and at most 1000\n");
        return 2;
    }
    options.source = std::make_shared<corvane::SimulatedSource>(driving);
    const std::string the_room = room;
    auto worker = corvane::SenderWorker::create([the_room] { return std::optional<std::string>(the_room); },
                                                [](const std::string& status) {
                                                    std::printf("%s\n", status.c_str());
                                                    std::fflush(stdout);
                                                },
                                                options);
    worker->start();
    for (;;) pause();
}
