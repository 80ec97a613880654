/*
 * Turns command-line arguments and environment variables into the relay's settings, or into one
 * error text. A single table of options drives the parser's lookup, the names of the matching
 * environment variables and the help text. Parsing first collects all arguments as text and only
 * then converts them, so the order of options on the command line does not affect the checks
 * between them. An option given on the command line beats its environment variable, and one found
 * in neither leaves a default in place. The first problem found ends the parsing, and the test for
 * listening beyond loopback without tokens comes last because it depends on several earlier
 * results.
 */
#include "relay/config.h"

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "text/text.h"

namespace corvane::relay {

namespace {

// One row of the option table. The name includes its dashes, since arguments are compared with it
// exactly and env_name() cuts off the first two characters.
struct Flag {
    const char* name;
    const char* value;  // nullptr: a switch
    const char* help;
};

// An option needs a row here to be accepted at all; a name that is only read further down would be
// refused as unknown. The defaults in parentheses are plain help text and set nothing, so a
// changed default has to be changed here as well. The variables that carry lists or secrets
// directly, such as RELAY_TOKENS, have no row and are read by their own names.
constexpr Flag kFlags[] = {
    {"--listen", "HOST:PORT", "address to listen on (127.0.0.1:8080; port 0 picks a free one)"},
    {"--cert", "FILE", "certificate chain (PEM); with --key, serves wss:// and https:// too"},
    {"--key", "FILE", "private key (PEM) of the certificate"},
    {"--tokens-file", "FILE", "accepted sender tokens, one a line (also RELAY_TOKENS=a,b,...)"},
    {"--open", nullptr, "accept any sender on a non-loopback address when no tokens are set"},
    {"--viewer-tokens-file", "FILE", "keys that let viewers watch any room, one a line (also RELAY_VIEWER_TOKENS)"},
    {"--watch-secret-file", "FILE", "secret that signs one-room watch links (also RELAY_WATCH_SECRET)"},
    {"--public-url", "URL", "where viewers reach this relay, for printed watch links (http://HOST:PORT)"},
    {"--threads", "N", "worker threads (one per core)"},
    {"--max-connections", "N", "open connections in all (30000)"},
    {"--max-rooms", "N", "rooms (10000)"},
    {"--max-room-viewers", "N", "viewers in one room (10000)"},
    {"--max-viewers", "N", "viewers in all (20000)"},
    {"--max-viewer-rooms", "N", "rooms opened by viewers alone, without a sender (1000)"},
    {"--client-connections", "N", "open connections from one address (200)"},
    {"--client-rate", "N", "new connections a second from one address, bursts of 5 times that (20)"},
    {"--client-half-open", "N", "handshakes under way from one address (32)"},
    {"--client-failures", "N", "refused keys and watches of rooms without a sender, a minute, one address (30)"},
    {"--trusted-proxies", "ADDR[,ADDR...]", "reverse proxies whose X-Forwarded-For names the client (none)"},
    {"--viewer-queue", "N", "messages queued for one viewer before the oldest is dropped (64)"},
    {"--viewer-behind-limit", "SECONDS", "a viewer dropping messages this long is closed (10)"},
    {"--viewer-max-lag", "SECONDS",
     "packets this much older than the newest are skipped for viewers the relay cannot keep up with (0.02)"},
    {"--sender-rate", "N", "messages a second a sender may average (300)"},
    {"--sender-burst", "N", "messages a sender may send at once (600)"},
    {"--handshake-timeout", "SECONDS", "time for TLS and the request or upgrade (10)"},
    {"--stats-interval", "SECONDS", "how often a line per active room is logged (60)"},
    {"--nats", "URL[,URL...]", "join other relay nodes over these NATS servers (none: this node alone)"},
    {"--node-name", "NAME", "this node in logs and metrics (host name and port)"},
    {"--nats-ca", "FILE", "CA certificates (PEM) to verify the NATS servers with; implies TLS to them"},
    {"--data-dir", "DIR", "keep every room's sessions and laps in DIR/sessions.sqlite (none: nothing is kept)"},
    {"--store", "sqlite|jetstream",
     "where sessions are kept: in --data-dir, or in JetStream on the --nats servers, "
     "where every node serves every room's (sqlite)"},
    {"--store-replicas", "N", "with --store jetstream, copies of what is kept, up to the NATS cluster's size (1)"},
    {"--record", "on|off", "with a store, off serves the kept sessions but adds nothing (on)"},
    {"--retention", "DAYS", "sessions that ended longer ago are deleted; 0 keeps them (30)"},
    {"--max-data-size", "MB", "beyond this the oldest sessions are deleted; 0 for no limit (0)"},
    {"--session-idle", "SECONDS", "a room without packets this long ends its session (300)"},
    {"--sectors", "F[,F...]", "sector splits as fractions of a lap, ascending in (0, 1) (0.333,0.667: thirds)"},
};

// "--max-viewers" loses its two dashes, then becomes RELAY_MAX_VIEWERS. The flag must have at
// least two characters, or substr throws.
std::string env_name(std::string_view flag) {
    std::string out = "RELAY_";
    for (char c : flag.substr(2)) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(c)));
    return out;
}

// Leaves `out` untouched on failure, so a default survives a refused text. The bounds are
// inclusive.
template <class T>
bool parse_number(const std::string& text, T& out, T min, T max) {
    T v{};
    // from_chars skips no spaces and takes no plus sign, and for unsigned types no minus either.
    // It stops at the first character that does not fit, so "80a" is caught by comparing `end`
    // with the end of the text; a number too large for T, such as 70000 for a 16-bit port, comes
    // back as an error in `ec`.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

// Compares text and resolves nothing: another host name that leads to loopback counts as not
// loopback. The brackets of an IPv6 address must be gone already, as "[::1]" would not match.
bool is_loopback(const std::string& host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

unsigned usable_cores() {
    // The machine's count would put, say, 15 workers on the 2 cores a relay was given: each woken for a few
    // packets, all of them contending for the same cores.
    cpu_set_t mask;
    // Counts the cores the calling thread may run on (pid 0). The call can fail, for instance when
    // the machine has more cores than the mask can hold; then the general count serves.
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
    // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string config_help() {
    std::ostringstream out;
    out << "Usage: corvane-relay [options]\n"
           "Receives telemetry from senders on /ws?room=R&token=T and shows it to viewers on /watch?room=R and\n"
           "/room/R. Every option can also come from the environment, e.g. --max-viewers from RELAY_MAX_VIEWERS.\n\n";
    for (const auto& f : kFlags) {
        std::string left = std::string(f.name) + (f.value ? std::string(" ") + f.value : "");
        // Pads the left column to 30 characters: "--cert FILE" has 11 and gets 19 spaces. A longer
        // one, such as "--trusted-proxies ADDR[,ADDR...]" with 32, gets a single space; without
        // the size test the unsigned subtraction would wrap around to a huge count.
        out << "  " << left << std::string(left.size() < 30 ? 30 - left.size() : 1, ' ') << f.help << '\n';
    }
    // Written by hand because --help has no row in the table: the parser handles it before the
    // lookup.
    out << "  --help                        this text\n";
    return out.str();
}

// `args` must not contain the program's name, as reading starts at index 0. The environment is
// reached only through the `getenv` passed in, which hides the C function of that name here.
ParsedConfig parse_config(const std::vector<std::string>& args,
                          const std::function<std::optional<std::string>(const std::string&)>& getenv) {
    ParsedConfig result;
    std::map<std::string, std::string> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Help ends the parsing at once, so arguments after it are not checked, while a mistake
        // before it is still reported.
        if (args[i] == "--help" || args[i] == "-h") {
            result.help = true;
            return result;
        }
        std::string name = args[i], value;
        // Splits at the first '=', so a value may contain further ones.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto* flag =
            std::find_if(std::begin(kFlags), std::end(kFlags), [&](const Flag& f) { return name == f.name; });
        if (flag == std::end(kFlags)) {
            result.error = "Unknown option " + name + " (see --help).";
            return result;
        }
        // Looks for '=' in the argument instead of testing for an empty value: "--nats-ca=" is a
        // deliberate empty value and must not swallow the next argument.
        if (flag->value && args[i].find('=') == std::string::npos) {
            if (i + 1 >= args.size()) {
                result.error = "Option " + name + " needs a value.";
                return result;
            }
            value = args[++i];
        }
        // An option given twice keeps its last value.
        given[name] = flag->value ? value : "1";
    }
    // An empty value on the command line still counts as given and hides the environment, so
    // "--tokens-file=" switches off a file named by RELAY_TOKENS_FILE.
    auto get = [&](const char* flag) -> std::optional<std::string> {
        if (auto it = given.find(flag); it != given.end()) return it->second;
        return getenv(env_name(flag));
    };
    // Returns a copy of the result with the settings read so far, so the caller must look at the
    // error before using the config.
    auto fail = [&](std::string text) {
        result.error = std::move(text);
        return result;
    };

    RelayConfig& c = result.config;
    if (auto v = get("--listen")) {
        // The last colon separates the port, because an IPv6 host has colons of its own:
        // "[::1]:8080" gives "[::1]" and 8080, and the brackets come off below.
        const auto colon = v->rfind(':');
        if (colon == std::string::npos || !parse_number<unsigned short>(v->substr(colon + 1), c.port, 0, 65535))
            return fail("The listen address must be HOST:PORT, e.g. 127.0.0.1:8080.");
        c.host = v->substr(0, colon);
        if (c.host.size() >= 2 && c.host.front() == '[' && c.host.back() == ']')
            c.host = c.host.substr(1, c.host.size() - 2);
        if (c.host.empty()) return fail("The listen address must name a host, e.g. 0.0.0.0:8080.");
    }
    c.cert_file = get("--cert").value_or("");
    c.key_file = get("--key").value_or("");
    // True when exactly one of the two is set.
    if (c.cert_file.empty() != c.key_file.empty())
        return fail("A certificate needs its key, and a key its certificate.");
    if (auto v = get("--open")) c.open = *v == "1" || *v == "true" || *v == "yes";

    if (auto list = getenv("RELAY_TOKENS")) {
        c.tokens = split_list(*list);
    }
    // Tokens from the file are added to those from RELAY_TOKENS; they do not replace them.
    if (auto file = get("--tokens-file"); file && !file->empty()) {
        std::ifstream in(*file);
        if (!in) return fail("Cannot read the tokens file " + *file + ".");
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            // A token that starts with '#' cannot be given in the file, as its line is taken for a
            // comment.
            if (!line.empty() && line[0] != '#') c.tokens.push_back(line);
        }
    }

    // Ties an option to the field it fills, so one loop can check them all. An absent option
    // leaves its field alone.
    struct Count {
        const char* flag;
        std::size_t* out;
    };
    for (const Count& n :
         {Count{"--max-connections", &c.max_connections}, Count{"--max-rooms", &c.rooms.max_rooms},
          Count{"--max-room-viewers", &c.rooms.max_room_viewers}, Count{"--max-viewers", &c.rooms.max_viewers},
          Count{"--viewer-queue", &c.viewer_queue}, Count{"--max-viewer-rooms", &c.rooms.max_viewer_rooms},
          Count{"--client-connections", &c.clients.max_connections},
          Count{"--client-half-open", &c.clients.max_half_open}}) {
        if (auto v = get(n.flag); v && !parse_number<std::size_t>(*v, *n.out, 1, 10'000'000))
            return fail(std::string("The value of ") + n.flag + " must be a whole number from 1.");
    }
    if (auto v = get("--threads"); v && !parse_number<unsigned>(*v, c.threads, 0, kMaxThreads))
        return fail("The number of threads must be from 0 (one per core) to " + std::to_string(kMaxThreads) + ".");

    struct Amount {
        const char* flag;
        double* out;
    };
    // These start as the defaults in seconds and are written to the config below whether or not an
    // option was given, so they override whatever the config held for them.
    double behind = 10, handshake = 10, stats = 60;
    double lag = std::chrono::duration<double>(c.rooms.max_lag).count();  // the rooms' own default
    for (const Amount& a : {Amount{"--sender-rate", &c.sender_rate}, Amount{"--sender-burst", &c.sender_burst},
                            Amount{"--viewer-max-lag", &lag}, Amount{"--viewer-behind-limit", &behind},
                            Amount{"--handshake-timeout", &handshake}, Amount{"--stats-interval", &stats},
                            Amount{"--client-rate", &c.clients.connect_rate},
                            Amount{"--client-failures", &c.clients.failures_per_minute}}) {
        if (auto v = get(a.flag)) {
            char* end = nullptr;
            const double d = std::strtod(v->c_str(), &end);
            // strtod also reads "nan" and "inf". NaN fails each comparison, so !(d > 0) refuses it
            // where d <= 0 would not; the upper bound refuses infinity and keeps the conversion to
            // milliseconds in range. An empty text needs its own test because `end` then points at
            // the terminator, as after a full read.
            if (v->empty() || *end != '\0' || !(d > 0) || d > 1e6)
                return fail(std::string("The value of ") + a.flag + " must be a positive number.");
            *a.out = d;
        }
    }
    // Cuts off fractions of a millisecond: 0.0015 seconds becomes 1 ms.
    auto ms = [](double s) { return std::chrono::milliseconds(static_cast<long long>(s * 1000)); };
    c.behind_limit = ms(behind);
    // A lag below a millisecond, say 0.0004, would be cut to 0; the floor makes it 1 ms.
    c.rooms.max_lag = std::max(std::chrono::milliseconds(1), ms(lag));
    c.handshake_timeout = ms(handshake);
    c.stats_interval = ms(stats);
    // Has to follow the loop that reads the rate: a rate of 25 gives a burst of 125.
    c.clients.connect_burst = 5 * c.clients.connect_rate;

    if (auto list = getenv("RELAY_VIEWER_TOKENS")) c.viewer_tokens = split_list(*list);
    if (auto file = get("--viewer-tokens-file"); file && !file->empty()) {
        std::ifstream in(*file);
        if (!in) return fail("Cannot read the viewer tokens file " + *file + ".");
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            if (!line.empty() && line[0] != '#') c.viewer_tokens.push_back(line);
        }
    }
    if (auto secret = getenv("RELAY_WATCH_SECRET")) c.watch_secret = trim(*secret);
    // Only the first line counts, and unlike the token files it replaces what the environment
    // gave. A file with no line at all is an error.
    if (auto file = get("--watch-secret-file"); file && !file->empty()) {
        std::ifstream in(*file);
        std::string secret;
        if (!in || !std::getline(in, secret)) return fail("Cannot read the watch secret file " + *file + ".");
        c.watch_secret = trim(secret);
    }
    // Measured after trimming. No secret at all is allowed; one of 15 characters is refused.
    if (!c.watch_secret.empty() && c.watch_secret.size() < 16)
        return fail("The watch secret must be at least 16 characters long.");
    c.public_url = get("--public-url").value_or("");
    while (c.public_url.ends_with('/')) c.public_url.pop_back();
    if (auto v = get("--trusted-proxies")) {
        for (const std::string& a : split_list(*v)) {
            boost::system::error_code ec;
            c.trusted_proxies.push_back(boost::asio::ip::make_address(a, ec));
            if (ec) return fail("The trusted proxy " + a + " is not an IP address.");
        }
    }

    if (auto v = get("--nats")) {
        c.nats = split_list(*v);
    }
    c.node_name = trim(get("--node-name").value_or(""));
    c.nats_ca = get("--nats-ca").value_or("");
    if (!c.nats_ca.empty() && c.nats.empty()) return fail("--nats-ca needs --nats.");

    c.data_dir = get("--data-dir").value_or("");
    if (auto v = get("--store")) {
        if (*v != "sqlite" && *v != "jetstream") return fail("The value of --store must be sqlite or jetstream.");
        c.store = *v == "jetstream" ? RelayConfig::Store::jetstream : RelayConfig::Store::sqlite;
    }
    // Checked outside the block above, once both options have been read from either source.
    if (c.store == RelayConfig::Store::jetstream && c.nats.empty())
        return fail("--store jetstream needs --nats: the NATS servers that run JetStream.");
    // T is deduced from the field and both bounds here, so the field has to be an int; the other
    // calls name their type because their literals differ from it. Giving the option with the
    // sqlite store is an error even for the value 1.
    if (auto v = get("--store-replicas")) {
        // JetStream keeps at most five copies.
        if (!parse_number(*v, c.store_replicas, 1, 5))
            return fail("The value of --store-replicas must be a whole number from 1 to 5.");
        if (c.store != RelayConfig::Store::jetstream) return fail("--store-replicas needs --store jetstream.");
    }
    if (auto v = get("--record")) {
        if (*v != "on" && *v != "off") return fail("The value of --record must be on or off.");
        c.record = *v == "on";
    }
    // Both options share the loop but not the lower bound: a retention of 0 passes, a session idle
    // of 0 does not. The field's address tells them apart, for the check and for the error text.
    for (const Amount& a : {Amount{"--retention", &c.retention_days}, Amount{"--session-idle", &c.session_idle}}) {
        if (auto v = get(a.flag)) {
            char* end = nullptr;
            const double d = std::strtod(v->c_str(), &end);
            if (v->empty() || *end != '\0' || !(d >= 0) || d > 1e6 || (a.out == &c.session_idle && !(d > 0)))
                return fail(std::string("The value of ") + a.flag + " must be a number of " +
                            (a.out == &c.session_idle ? "seconds above 0." : "days from 0."));
            *a.out = d;
        }
    }
    if (auto v = get("--max-data-size"); v && !parse_number<std::uint64_t>(*v, c.max_data_mb, 0, 1'000'000'000))
        return fail("The value of --max-data-size must be a whole number of megabytes from 0.");
    if (auto v = get("--sectors")) {
        // The given splits replace the defaults instead of adding to them.
        c.sectors.clear();
        for (const std::string& part : split_list(*v)) {
            char* end = nullptr;
            const double d = std::strtod(part.c_str(), &end);
            // back() is the split accepted just before, so each must be strictly greater:
            // "0.3,0.7" passes, "0.3,0.3" and "0.7,0.3" do not.
            if (part.empty() || *end != '\0' || !(d > 0 && d < 1) || (!c.sectors.empty() && !(d > c.sectors.back())))
                return fail("The sector splits must be fractions of a lap, ascending between 0 and 1, e.g. 0.3,0.7.");
            c.sectors.push_back(d);
        }
    }

    if (c.tokens.empty() && !c.open && !is_loopback(c.host))
        return fail(
            "Without sender tokens the relay listens on loopback only; set RELAY_TOKENS or --tokens-file, "
            "or pass --open to accept any sender.");
    return result;
}

}  // namespace corvane::relay
