#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/client_limits.h"
#include "relay/local_rooms.h"

namespace corvane::relay {

struct RelayConfig {
    std::string host = "127.0.0.1";
    unsigned short port = 8080;
    std::string cert_file, key_file;  // both or neither
    std::vector<std::string> tokens;  // empty: any sender is accepted
    bool open = false;                // allows listening beyond loopback without tokens
    unsigned threads = 0;             // 0: one per core
    std::vector<std::string> nats;    // NATS servers joining this node to others; empty: a single node
    std::string node_name;            // empty: host name and port
    std::string nats_ca;              // CA certificates for TLS to the NATS servers

    std::vector<std::string> viewer_tokens;  // keys for any room
    std::string watch_secret;                // signs one-room watch links
    std::string public_url;                  // for printed watch links; empty: from the listen address
    // Neither viewer tokens nor a watch secret: anyone may watch.
    bool viewers_open() const { return viewer_tokens.empty() && watch_secret.empty(); }

    // Recording: every room's stream kept, split into sessions and laps: in one database under `data_dir`, or in
    // NATS JetStream on the `nats` servers, where every node answers for every room.
    enum class Store { sqlite, jetstream };
    Store store = Store::sqlite;
    int store_replicas = 1;  // JetStream's copies of what is kept, up to its cluster's size
    std::string data_dir;    // empty: nothing is kept and the sessions API answers that
    bool record = true;      // false: the kept sessions are served, nothing new is added
    // Whether sessions are kept and served at all.
    bool keeps_sessions() const { return store == Store::jetstream || !data_dir.empty(); }
    double retention_days = 30;                         // sessions that ended longer ago are deleted; 0 keeps them
    std::uint64_t max_data_mb = 0;                      // beyond this the oldest sessions are deleted; 0 for no limit
    double session_idle = 300;                          // seconds without a packet that end a room's session
    std::vector<double> sectors{1.0 / 3.0, 2.0 / 3.0};  // sector boundaries as fractions of a lap

    RoomLimits rooms;
    ClientLimitSettings clients;
    std::vector<boost::asio::ip::address> trusted_proxies;
    std::size_t max_connections = 30'000;
    std::size_t viewer_queue = 64;  // messages; about a second of packets
    double sender_rate = 300;       // messages a second, on average
    double sender_burst = 600;
    std::size_t max_message = 4096;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds sender_idle_timeout{20'000};
    std::chrono::milliseconds behind_limit{10'000};
    std::chrono::milliseconds stats_interval{60'000};
};

// Reads the flags, falling back to the environment (`--max-viewers` to RELAY_MAX_VIEWERS, and RELAY_TOKENS as
// a comma-separated list). Returns the error as a sentence; `help` is set for --help.
struct ParsedConfig {
    RelayConfig config;
    std::string error;
    bool help = false;
};
ParsedConfig parse_config(const std::vector<std::string>& args,
                          const std::function<std::optional<std::string>(const std::string&)>& getenv);
std::string config_help();

bool is_loopback(const std::string& host);

// The cores this process may run on: those of its CPU mask (taskset, a container's cpuset), not all the machine
// has; what "one per core" means for the worker threads. At least 1.
unsigned usable_cores();

// The most worker threads a relay runs, however many cores it has.
constexpr unsigned kMaxThreads = 64;

}  // namespace corvane::relay
