// corvane-relay: receives the senders' telemetry and shows it to viewers. See --help.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "relay/server.h"

int main(int argc, char** argv) {
    using namespace corvane::relay;
    const auto parsed = parse_config(std::vector<std::string>(argv + 1, argv + argc),
                                     [](const std::string& name) -> std::optional<std::string> {
                                         const char* v = std::getenv(name.c_str());
                                         return v ? std::optional<std::string>(v) : std::nullopt;
                                     });
    if (parsed.help) {
        std::fputs(config_help().c_str(), stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "corvane-relay: %s\n", parsed.error.c_str());
        return 2;
    }
    // Every viewer is a descriptor: take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        RelayServer relay(parsed.config);
        std::printf("listening on %s\n", relay.local_address().c_str());
        std::printf("%s; %s\n", parsed.config.cert_file.empty() ? "plain ws:// and http:// only" : "TLS and plain",
                    parsed.config.tokens.empty() ? "any sender is accepted (no tokens set)"
                                                 : "senders need one of the configured tokens");
        std::fflush(stdout);
        relay.start(true);
        relay.wait();
        std::printf("stopped\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-relay: %s\n", e.what());
        return 1;
    }
}
