// corvane-relay: receives the senders' telemetry and shows it to viewers. See --help.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/bus_rooms.h"
#include "relay/request.h"
#include "relay/server.h"
#include "relay/viewer_access.h"
#include "text/text.h"

namespace {

// Log lines of the bus, held back until the relay has printed its first line ("listening on ...").
class BusLog {
public:
    void operator()(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!open_) {
            if (held_.size() < 100) held_.push_back(line);
            return;
        }
        print(line);
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (const auto& line : held_) print(line);
        held_.clear();
    }

private:
    static void print(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::string> held_;
};

// The host name and the port; with a port the system picks, the process id stands in for it.
std::string default_node_name(unsigned short port) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "relay");
    return std::string(host) + ":" + (port ? std::to_string(port) : "pid" + std::to_string(getpid()));
}

// `corvane-relay watch-link ROOM [options]`: the link that lets one viewer watch one room, signed with the
// watch secret the relay is given (the same options and environment).
int print_watch_link(const corvane::relay::RelayConfig& c, const std::string& room) {
    using namespace corvane::relay;
    if (!valid_room(room)) {
        std::fprintf(stderr, "corvane-relay: the room must be 1 to 64 characters, not only spaces.\n");
        return 2;
    }
    if (c.watch_secret.empty()) {
        std::fprintf(stderr, "corvane-relay: no watch secret is set (RELAY_WATCH_SECRET or --watch-secret-file).\n");
        return 2;
    }
    const std::string key = ViewerAccess::watch_key(c.watch_secret, room);
    if (key.empty()) {
        std::fprintf(stderr, "corvane-relay: the watch key could not be computed.\n");
        return 1;
    }
    std::string base = c.public_url;
    if (base.empty()) {
        const std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
        base = (c.cert_file.empty() ? "http://" : "https://") + host + ":" + std::to_string(c.port);
    }
    // The key goes in the fragment: browsers never send it, so no server or proxy log sees it.
    std::printf("%s/room/%s#key=%s\n", base.c_str(), corvane::percent_encode(room).c_str(), key.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::relay;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string link_room;
    const bool watch_link = !args.empty() && args[0] == "watch-link";
    if (watch_link) {
        if (args.size() < 2) {
            std::fprintf(stderr, "corvane-relay: usage: corvane-relay watch-link ROOM [options]\n");
            return 2;
        }
        link_room = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const auto parsed = parse_config(args, [](const std::string& name) -> std::optional<std::string> {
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
    if (watch_link) return print_watch_link(parsed.config, link_room);
    // Every viewer is a descriptor: take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        // With --nats the rooms are carried between nodes; without, this is the relay of one machine.
        RelayServer::RoomsWrapper wrap;
        BusLog bus_log;
        if (!parsed.config.nats.empty()) {
            BusOptions bus;
            bus.urls = parsed.config.nats;
            bus.node_name =
                parsed.config.node_name.empty() ? default_node_name(parsed.config.port) : parsed.config.node_name;
            bus.ca_file = parsed.config.nats_ca;
            wrap = [bus, &bus_log](std::unique_ptr<Rooms> local) -> std::unique_ptr<Rooms> {
                std::string servers;
                for (const auto& u : bus.urls) servers += (servers.empty() ? "" : ", ") + redact_url(u);
                bus_log("node " + bus.node_name + " joins the bus at " + servers);
                return std::make_unique<BusRooms>(std::move(local), bus, std::ref(bus_log));
            };
        }
        RelayServer relay(parsed.config, {}, wrap);
        std::printf("listening on %s\n", relay.local_address().c_str());
        std::printf("%s; %s\n", parsed.config.cert_file.empty() ? "plain ws:// and http:// only" : "TLS and plain",
                    parsed.config.tokens.empty() ? "any sender is accepted (no tokens set)"
                                                 : "senders need one of the configured tokens");
        if (parsed.config.viewers_open() && !is_loopback(parsed.config.host))
            std::printf(
                "anyone who can reach this address can watch any room: set RELAY_VIEWER_TOKENS, "
                "--viewer-tokens-file or a watch secret to keep rooms to their people\n");
        std::fflush(stdout);
        bus_log.open();
        relay.start(true);
        relay.wait();
        std::printf("stopped\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-relay: %s\n", e.what());
        return 1;
    }
}
