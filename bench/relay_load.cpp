// Load generator for corvane-relay. S senders stream the sender's packet at a fixed rate into rooms of their own
// (/ws), V viewers watch those rooms (/watch, viewer j the room of sender j mod S), and the viewers count what
// arrives, check its order and measure sender -> viewer latency (both ends are in this process, so one steady
// clock times them). The relay is a child started here on 127.0.0.1:0, or one or more running relays given by
// address. Every connection, phase and wait is bounded; the run stops by itself. Only loopback addresses are
// accepted.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "load_stats.h"
#include "net/aliases.h"
#include "net/endpoint_text.h"
#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"
#include "text/text.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

using Clock = std::chrono::steady_clock;
// Concrete executor types throughout: the type-erased default costs a visible share of the generator's CPU
// at hundreds of thousands of messages a second, CPU the relay under test would otherwise have.
using Executor = net::io_context::executor_type;
template <class T = void>
using Task = net::awaitable<T, Executor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;
using Ws = websocket::stream<net::basic_stream_socket<tcp, Executor>>;
using namespace std::chrono_literals;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable_t<Executor>{});
constexpr int kOpenAttempts = 3;
constexpr auto kOpenTimeout = 10s;  // one attempt: connect and upgrade
constexpr auto kCloseTimeout = 5s;  // our closing handshake, per connection
constexpr auto kChildStartTimeout = 10s;
constexpr auto kSendTail = 250ms;  // senders keep the load on while the window's last packets travel

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string fmt(const char* format, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

std::string ms(std::int64_t ns) { return fmt("%.2f ms", static_cast<double>(ns) / 1e6); }

// ---------------------------------------------------------------------------------------------------------------
// Options

struct Scenario {
    int senders = 1;
    int viewers = 1;
    std::string name() const {
        return senders == 1 ? fmt("1 -> %d", viewers) : fmt("%d senders -> %d viewers", senders, viewers);
    }
    std::string counts() const {
        return fmt("%d sender%s, %d viewer%s", senders, senders == 1 ? "" : "s", viewers, viewers == 1 ? "" : "s");
    }
};

struct Options {
    std::string relay_path;  // start this relay as a child for each scenario
    std::string floor_path;  // and this floor relay too, before it, for the yardstick
    int floor_threads = 1;
    int pairs = 1;                        // runs of each scenario, the floor's and ours in turn
    std::vector<std::string> relay_args;  // more arguments for the child
    std::string relay_log;                // where the child's output goes (appended); dropped when empty
    std::optional<tcp::endpoint> senders_at;
    std::vector<tcp::endpoint> viewers_at;  // viewer j connects to the (j mod n)th; none: where the senders go
    std::vector<pid_t> relay_pids;          // running relays to measure
    std::vector<Scenario> scenarios;
    double rate = 60.0;
    double seconds = 10.0;
    double warmup = 2.0;
    double drain = 2.0;
    double open_timeout = 120.0;
    int threads = 2;         // for the viewers
    int sender_threads = 1;  // for the senders; 0: the viewers' threads
    int open_parallel = 32;
    std::string token;
    std::string room_prefix;
    bool check = false;
};

const char* const kUsage = R"(usage: relay_load [options]
Where the relay is (one of):
  --relay PATH            start PATH --listen 127.0.0.1:0 for each scenario and load it
  --senders-at HOST:PORT  a running relay for the senders (loopback only)
Options:
  --relay-arg ARG         one more argument for the started relay (repeatable)
  --floor PATH            with --relay: also run every scenario against this floor relay (the least a relay can
                          do per packet), started with --listen 127.0.0.1:0 --threads N and RELAY_TOKENS, and
                          print the two side by side      --floor-threads N   its threads (1)
  --pairs N               with --floor: run each scenario N times, the floor then ours each time, and compare
                          by the pair whose ratio is the median (1): one window's ratio moves by 10-20 % between
                          runs on a shared machine
  --relay-log FILE        append the started relay's output to FILE (default: dropped)
  --viewers-at HOST:PORT  connect the viewers here instead, e.g. a second relay node (repeatable: viewers
                          are spread over the addresses in turn)
  --relay-pid PID         also measure this running relay process (repeatable)
  --scenario SxV          S senders, V viewers spread over their rooms (repeatable);
                          default: 1x1 1x100 1x1000 1x5000 1000x1000
  --rate HZ               packets a second per sender (60)
  --seconds S             measured window (10)     --warmup S   streaming before it (2)
  --drain S               wait for late packets after the senders stop (2)
  --threads N             viewer threads, one io_context each (2)
  --sender-threads N      sender threads (1), so senders keep time however busy the viewers are;
                          0 puts the senders on the viewers' threads
  --open-parallel N       upgrades in flight at once, over all threads (32)
  --open-timeout S        give up opening connections after S seconds (120)
  --token T               the senders' token      --room-prefix P   room names start with P
  --check                 exit 1 unless every packet arrived in order and nothing was refused or closed
)";

tcp::endpoint parse_loopback(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected HOST:PORT, got " + text);
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (ec) throw std::invalid_argument("not an IP address: " + host);
    // A load generator is for one's own machine only.
    if (!address.is_loopback()) throw std::invalid_argument("not a loopback address: " + host);
    const int port = std::stoi(text.substr(colon + 1));
    if (port <= 0 || port > 65535) throw std::invalid_argument("bad port in " + text);
    return {address, static_cast<unsigned short>(port)};
}

Options parse_options(int argc, char** argv) {
    Options o;
    using Set = std::function<void(const std::string&)>;
    const std::map<std::string, Set> with_value = {
        {"--relay", [&](const std::string& v) { o.relay_path = v; }},
        {"--relay-arg", [&](const std::string& v) { o.relay_args.push_back(v); }},
        {"--floor", [&](const std::string& v) { o.floor_path = v; }},
        {"--floor-threads", [&](const std::string& v) { o.floor_threads = std::stoi(v); }},
        {"--pairs", [&](const std::string& v) { o.pairs = std::stoi(v); }},
        {"--relay-log", [&](const std::string& v) { o.relay_log = v; }},
        {"--senders-at", [&](const std::string& v) { o.senders_at = parse_loopback(v); }},
        {"--viewers-at", [&](const std::string& v) { o.viewers_at.push_back(parse_loopback(v)); }},
        {"--relay-pid", [&](const std::string& v) { o.relay_pids.push_back(std::stoi(v)); }},
        {"--rate", [&](const std::string& v) { o.rate = std::stod(v); }},
        {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
        {"--warmup", [&](const std::string& v) { o.warmup = std::stod(v); }},
        {"--drain", [&](const std::string& v) { o.drain = std::stod(v); }},
        {"--threads", [&](const std::string& v) { o.threads = std::stoi(v); }},
        {"--sender-threads", [&](const std::string& v) { o.sender_threads = std::stoi(v); }},
        {"--open-parallel", [&](const std::string& v) { o.open_parallel = std::stoi(v); }},
        {"--open-timeout", [&](const std::string& v) { o.open_timeout = std::stod(v); }},
        {"--token", [&](const std::string& v) { o.token = v; }},
        {"--room-prefix", [&](const std::string& v) { o.room_prefix = v; }},
        {"--scenario",
         [&](const std::string& v) {
             const auto x = v.find('x');
             if (x == std::string::npos) throw std::invalid_argument("expected SxV, got " + v);
             o.scenarios.push_back({std::stoi(v.substr(0, x)), std::stoi(v.substr(x + 1))});
         }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (a == "--check") {
            o.check = true;
            continue;
        }
        const auto set = with_value.find(a);
        if (set == with_value.end()) throw std::invalid_argument("unknown option " + a);
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        set->second(argv[++i]);
    }
    if (o.relay_path.empty() == !o.senders_at) throw std::invalid_argument("give either --relay or --senders-at");
    if (!o.floor_path.empty() && o.relay_path.empty()) throw std::invalid_argument("--floor needs --relay");
    if (!o.floor_path.empty() && o.token.empty()) o.token = "floor";  // the floor takes only senders with a token
    if (o.pairs < 1 || o.pairs > 100) throw std::invalid_argument("--pairs must be from 1 to 100");
    if (o.pairs > 1 && o.floor_path.empty()) throw std::invalid_argument("--pairs needs --floor");
    if (o.scenarios.empty()) o.scenarios = {{1, 1}, {1, 100}, {1, 1000}, {1, 5000}, {1000, 1000}};
    for (const auto& s : o.scenarios)
        if (s.senders < 1 || s.viewers < 0) throw std::invalid_argument("a scenario needs a sender");
    if (!(o.rate > 0 && o.rate <= 1000)) throw std::invalid_argument("--rate must be in (0, 1000]");
    if (!(o.seconds > 0 && o.seconds <= 3600 && o.warmup >= 0 && o.warmup <= 600 && o.drain >= 0 && o.drain <= 60 &&
          o.open_timeout > 0 && o.open_timeout <= 3600))
        throw std::invalid_argument("a duration is out of range");
    if (o.threads < 1 || o.threads > 64 || o.sender_threads < 0 || o.sender_threads > 64 || o.open_parallel < 1)
        throw std::invalid_argument("bad thread counts");
    if (o.room_prefix.empty()) o.room_prefix = fmt("load%d-", static_cast<int>(getpid()));
    return o;
}

// ---------------------------------------------------------------------------------------------------------------
// Processes

// CPU time in seconds, in user space and in the kernel.
struct CpuTime {
    double user = 0, kernel = 0;
    double total() const { return user + kernel; }
    CpuTime operator-(const CpuTime& o) const { return {user - o.user, kernel - o.kernel}; }
    CpuTime& operator+=(const CpuTime& o) {
        user += o.user;
        kernel += o.kernel;
        return *this;
    }
};

// utime and stime of a process; nothing when it is gone.
std::optional<CpuTime> process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields that count follow the last ')'.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return CpuTime{static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// A "Name: value" line of /proc/PID/status, as its leading number (kB for memory).
long process_status(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

CpuTime self_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return {secs(usage.ru_utime), secs(usage.ru_stime)};
}

// Busy and total jiffies of the whole machine, to tell how much of it others used during a window.
std::pair<double, double> machine_cpu() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    double total = 0, idle = 0;
    for (int i = 0; i < 8; ++i) {
        double v = 0;
        in >> v;
        total += v;
        if (i == 3 || i == 4) idle += v;  // idle, iowait
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {(total - idle) / tick, total / tick};
}

// The kernel's softirq threads: under load, loopback delivery (our traffic) is partly finished there, and it
// would otherwise count as somebody else's CPU.
std::vector<pid_t> softirq_threads() {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line.rfind("ksoftirqd/", 0) == 0) pids.push_back(std::stoi(name));
    }
    return pids;
}

double cpu_of(const std::vector<pid_t>& pids) {
    double sum = 0;
    for (pid_t pid : pids) sum += process_cpu(pid).value_or(CpuTime{}).total();
    return sum;
}

void raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::perror("setrlimit");
}

long fd_limit() {
    rlimit lim{};
    return getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : -1;
}

// The relay as a child process: started with --listen 127.0.0.1:0, its first line read for the address, the
// rest of its output drained (a relay blocked on a full pipe would measure nothing) into the log or nowhere; its
// errors go to this terminal, and it ends with the generator however that ends.
class ChildRelay {
public:
    // `floor`: the floor relay, which knows only --listen and --threads and takes its tokens from RELAY_TOKENS.
    ChildRelay(const Options& o, bool floor) : process_(arguments(o, floor), options(o, floor)) {
        const std::string first = process_.wait_for_line([](const std::string&) { return true; }, kChildStartTimeout);
        const std::string prefix = "listening on ";
        try {
            if (first.rfind(prefix, 0) != 0) throw std::runtime_error("the relay did not say where it listens");
            address_ = parse_loopback(first.substr(prefix.size()));
        } catch (const std::exception& e) {
            stop();
            throw std::runtime_error(std::string(e.what()) + " (its first line: \"" + first + "\")");
        }
    }

    pid_t pid() const { return process_.pid(); }
    const tcp::endpoint& address() const { return address_; }
    long lines() const { return static_cast<long>(process_.line_count()); }

    // SIGTERM, then SIGKILL if it has not gone within 10 s. Returns how it ended.
    std::string stop() {
        std::string how;
        if (process_.stop(SIGTERM, 10s) == -1) {
            process_.stop(SIGKILL);
            how = "killed after 10 s; ";
        }
        return how + process_.how_it_ended();
    }

private:
    static std::vector<std::string> arguments(const Options& o, bool floor) {
        if (floor) return {o.floor_path, "--listen", "127.0.0.1:0", "--threads", std::to_string(o.floor_threads)};
        // Every load client is 127.0.0.1: the per-address limits would refuse most of them. Viewers open before
        // their senders, so every room starts as a room with viewers only.
        std::vector<std::string> args = {o.relay_path, "--listen",          "127.0.0.1:0", "--client-connections",
                                         "10000000",   "--client-rate",     "1000000",     "--client-half-open",
                                         "10000000",   "--client-failures", "1000000",     "--max-viewer-rooms",
                                         "1000000"};
        args.insert(args.end(), o.relay_args.begin(), o.relay_args.end());
        return args;
    }
    static testing::ChildOptions options(const Options& o, bool floor) {
        testing::ChildOptions c;
        if (floor) c.env.push_back("RELAY_TOKENS=" + o.token);
        c.with_stderr = false;
        c.log_file = o.relay_log;
        c.keep_lines = 1000;  // the first line is read at once; the rest is only counted
        c.end_with_parent = true;
        return c;
    }

    testing::ChildProcess process_;
    tcp::endpoint address_;
};

// ---------------------------------------------------------------------------------------------------------------
// The load

// When the senders start and stop, and which sends count. Each worker gets its own copy with the go signal.
struct Plan {
    Clock::time_point start, window_begin, window_end, stop;
    Clock::duration period{};
    std::int64_t window_begin_ns = 0, window_end_ns = 0;  // empty until the go
};

// What one worker thread saw; read by the main thread only after that thread has stopped.
struct Counters {
    Histogram latency;   // sender -> viewer, for packets sent in the window
    Histogram send_lag;  // how late the generator's own senders were on their schedule
    std::uint64_t received = 0, received_in_window = 0, relay_messages = 0, unparsable = 0, foreign = 0;
    std::uint64_t missing = 0, out_of_order = 0, skipped_ticks = 0;
    std::uint64_t open_failures = 0, read_errors = 0, send_errors = 0;
    std::map<unsigned, std::uint64_t> closes_by_relay;                // close code -> connections
    std::vector<std::pair<std::uint32_t, std::uint64_t>> per_viewer;  // its sender, packets of the window it got
    std::string last_error;

    void merge(const Counters& o) {
        latency.merge(o.latency);
        send_lag.merge(o.send_lag);
        received += o.received;
        received_in_window += o.received_in_window;
        relay_messages += o.relay_messages;
        unparsable += o.unparsable;
        foreign += o.foreign;
        missing += o.missing;
        out_of_order += o.out_of_order;
        skipped_ticks += o.skipped_ticks;
        open_failures += o.open_failures;
        read_errors += o.read_errors;
        send_errors += o.send_errors;
        for (auto [code, n] : o.closes_by_relay) closes_by_relay[code] += n;
        per_viewer.insert(per_viewer.end(), o.per_viewer.begin(), o.per_viewer.end());
        if (!o.last_error.empty()) last_error = o.last_error;
    }
};

struct Job {
    bool sender;
    int index;  // sender index, or viewer index
};

// One thread, one io_context, and the connections opened on it. Only its own thread touches its fields after
// the thread starts, except the atomics.
struct Worker {
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
    Counters counters;
    Plan plan;
    bool started = false;
    bool stopping = false;
    std::deque<Job> jobs;
    std::vector<std::shared_ptr<Ws>> streams;
    Timer go{ioc.get_executor(), Clock::time_point::max()};
    std::atomic<int> opened{0}, failed{0}, live{0};
    std::thread thread;
};

// The scenario's shared, read-only setup, plus per-sender slots each written by its sender's thread only.
struct Load {
    const Options& options;
    Scenario scenario;
    tcp::endpoint senders_at;
    std::vector<tcp::endpoint> viewers_at;
    const SimulatedSource& source;
    std::vector<std::string> rooms;                   // per sender
    std::vector<std::uint64_t> sent, sent_in_window;  // per sender
};

void note_end(Worker& w, const Ws& ws, const error_code& ec) {
    if (w.stopping) return;  // our own close
    if (ec == websocket::error::closed) {
        ++w.counters.closes_by_relay[ws.reason().code];
    } else {
        ++w.counters.read_errors;
        w.counters.last_error = ec.message();
    }
}

Task<std::shared_ptr<Ws>> open_one(Worker& w, const tcp::endpoint& at, const std::string& target) {
    auto ws = std::make_shared<Ws>(w.ioc.get_executor());
    auto& socket = beast::get_lowest_layer(*ws);
    Timer deadline(w.ioc.get_executor(), kOpenTimeout);
    deadline.async_wait([ws](error_code ec) {
        if (!ec) beast::get_lowest_layer(*ws).close(ec);
    });
    auto [ec] = co_await socket.async_connect(at, use_tuple);
    if (!ec) std::tie(ec) = co_await ws->async_handshake(endpoint_text(at), target, use_tuple);
    deadline.cancel();
    if (ec) {
        w.counters.last_error = "opening " + target.substr(0, target.find('?')) + ": " + ec.message();
        co_return nullptr;
    }
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = kCloseTimeout;
    ws->set_option(timeouts);
    ws->read_message_max(64 * 1024);
    co_return ws;
}

Task<> viewer(Worker& w, std::shared_ptr<Ws> ws, std::uint32_t sender) {
    Counters& c = w.counters;
    beast::flat_buffer buffer;
    SequenceCheck order;
    std::uint64_t in_window = 0;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec) {
            note_end(w, *ws, ec);
            break;
        }
        const std::int64_t at = ns_of(Clock::now());
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (text.starts_with(R"({"relay")")) {
            ++c.relay_messages;
        } else if (const auto stamp = read_stamp(text); !stamp) {
            ++c.unparsable;
        } else if (stamp->sender != sender) {
            ++c.foreign;
        } else {
            order.see(stamp->seq);
            ++c.received;
            if (stamp->sent_ns >= w.plan.window_begin_ns && stamp->sent_ns < w.plan.window_end_ns) {
                ++c.received_in_window;
                ++in_window;
                c.latency.record(at - stamp->sent_ns);
            }
        }
        buffer.clear();
    }
    c.missing += order.missing;
    c.out_of_order += order.out_of_order;
    c.per_viewer.emplace_back(sender, in_window);
}

// Beside each sender: answers pings, drops what the relay sends, notices the close.
Task<> sender_reader(Worker& w, std::shared_ptr<Ws> ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec) {
            note_end(w, *ws, ec);
            co_return;
        }
        buffer.clear();
    }
}

Task<> sender(Load& load, Worker& w, std::shared_ptr<Ws> ws, std::uint32_t index) {
    ++w.live;
    net::co_spawn(w.ioc.get_executor(), sender_reader(w, ws), [&w](std::exception_ptr) { --w.live; });
    ws->text(true);
    const auto opened = Clock::now();
    if (!w.started) co_await w.go.async_wait(use_tuple);
    const Plan& p = w.plan;
    // Senders spread over the period, as independent cars would be, but in whole milliseconds: senders that
    // share a slot share a timer expiry, so a thousand of them cost a thousand wake-ups a second, not 60,000
    // (each re-arming the kernel timer).
    const auto phase = std::chrono::floor<std::chrono::milliseconds>(p.period * index / load.scenario.senders);
    Timer timer(w.ioc.get_executor());
    std::string text;
    std::uint64_t seq = 0;
    for (auto tick = p.start + phase; tick < p.stop; tick += p.period) {
        timer.expires_at(tick);
        co_await timer.async_wait(use_tuple);
        const auto now = Clock::now();
        if (now - tick >= p.period) {
            // Behind schedule (the generator was starved): like the real sender, send one now, not a burst.
            const auto behind = (now - tick) / p.period;
            w.counters.skipped_ticks += static_cast<std::uint64_t>(behind);
            tick += p.period * behind;
        }
        w.counters.send_lag.record(std::chrono::duration_cast<std::chrono::nanoseconds>(now - tick).count());
        text = build_packet(load.source, opened);
        const std::int64_t sent_ns = ns_of(now);
        append_stamp(text, {seq++, sent_ns, index});
        auto [ec, n] = co_await ws->async_write(net::buffer(text), use_tuple);
        if (ec) {
            if (!w.stopping) ++w.counters.send_errors;
            co_return;  // the reader tells why
        }
        ++load.sent[index];
        if (sent_ns >= p.window_begin_ns && sent_ns < p.window_end_ns) ++load.sent_in_window[index];
    }
}

// Opens the worker's connections one after another; several of these run per worker, which bounds the
// upgrades in flight and so keeps the relay's accept queue short.
Task<> opener(Load& load, Worker& w) {
    while (!w.jobs.empty()) {
        const Job job = w.jobs.front();
        w.jobs.pop_front();
        const int sender_index = job.sender ? job.index : job.index % load.scenario.senders;
        const std::string& room = load.rooms[static_cast<std::size_t>(sender_index)];
        std::string target = (job.sender ? "/ws?room=" : "/watch?room=") + percent_encode(room);
        if (job.sender && !load.options.token.empty()) target += "&token=" + percent_encode(load.options.token);
        const tcp::endpoint& at = job.sender
                                      ? load.senders_at
                                      : load.viewers_at[static_cast<std::size_t>(job.index) % load.viewers_at.size()];

        std::shared_ptr<Ws> ws;
        Timer pause(w.ioc.get_executor());
        for (int attempt = 0; attempt < kOpenAttempts && !ws && !w.stopping; ++attempt) {
            if (attempt > 0) {
                pause.expires_after(200ms * attempt);
                co_await pause.async_wait(use_tuple);
            }
            ws = co_await open_one(w, at, target);
        }
        if (!ws) {
            ++w.counters.open_failures;
            ++w.failed;
            continue;
        }
        if (w.stopping) {  // opened too late to take part
            co_await ws->async_close(websocket::close_code::normal, use_tuple);
            continue;
        }
        w.streams.push_back(ws);
        ++w.opened;
        const auto done = [&w](std::exception_ptr e) {
            if (e) ++w.counters.read_errors;
            --w.live;
        };
        ++w.live;
        if (job.sender) {
            net::co_spawn(w.ioc.get_executor(), sender(load, w, ws, static_cast<std::uint32_t>(sender_index)), done);
        } else {
            net::co_spawn(w.ioc.get_executor(), viewer(w, ws, static_cast<std::uint32_t>(sender_index)), done);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// One scenario

// One measured relay process (or any other process given to measure, e.g. a message bus).
struct ProcessFigures {
    pid_t pid = -1;
    std::optional<CpuTime> cpu;  // in the window
    long hwm_kib = -1, threads = -1;
};

struct Result {
    Scenario scenario;
    double open_seconds = 0;
    int opened = 0, failed = 0;
    Counters counters;
    std::uint64_t expected = 0, sent = 0;
    double window = 0;
    std::optional<double> relay_cpu;              // seconds in the window, over the measured relays
    long relay_hwm_kib = -1, relay_threads = -1;  // the largest of the measured processes
    std::vector<ProcessFigures> processes;
    double relay_kernel = 0;  // of relay_cpu
    double generator_cpu = 0, generator_kernel = 0;
    double machine_busy = 0;  // cores' worth in the window
    double softirq = 0;       // of it, the kernel's softirq threads
    std::string relay_exit;
    long relay_lines = -1;

    double others() const { return std::max(0.0, machine_busy - generator_cpu - relay_cpu.value_or(0.0) - softirq); }
    double delivered() const { return static_cast<double>(counters.received_in_window); }
    // The least any viewer got of what the best-served viewer of its room got, over the rooms with several
    // viewers, in %; none when no room has two.
    std::optional<double> fair_share() const {
        std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> rooms;  // sender -> fewest, most
        std::map<std::uint32_t, int> viewers;
        for (auto [sender, n] : counters.per_viewer) {
            auto [it, fresh] = rooms.try_emplace(sender, n, n);
            it->second = {std::min(it->second.first, n), std::max(it->second.second, n)};
            ++viewers[sender];
        }
        std::optional<double> worst;
        for (const auto& [sender, range] : rooms) {
            if (viewers[sender] < 2 || range.second == 0) continue;
            const double share = 100.0 * static_cast<double>(range.first) / static_cast<double>(range.second);
            worst = std::min(worst.value_or(100.0), share);
        }
        return worst;
    }
    double percent() const { return expected ? 100.0 * delivered() / static_cast<double>(expected) : 100.0; }
    bool clean() const {
        return failed == 0 && counters.received_in_window == expected && counters.missing == 0 &&
               counters.out_of_order == 0 && counters.foreign == 0 && counters.unparsable == 0 &&
               counters.closes_by_relay.empty() && counters.read_errors == 0 && counters.send_errors == 0 &&
               (relay_exit.empty() || relay_exit == "exit status 0");
    }
};

void sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

template <class F>
void on_every(std::vector<std::unique_ptr<Worker>>& workers, F f) {
    for (auto& w : workers) net::post(w->ioc, [&w = *w, f] { f(w); });
}

Result run_scenario(const Options& o, const Scenario& sc, int number, const SimulatedSource& source, bool floor) {
    Result r;
    r.scenario = sc;
    std::optional<ChildRelay> child;
    if (!o.relay_path.empty()) child.emplace(o, floor);
    const tcp::endpoint senders_at = child ? child->address() : *o.senders_at;
    Load load{o, sc, senders_at, o.viewers_at, source, {}, {}, {}};
    if (load.viewers_at.empty()) load.viewers_at.push_back(senders_at);
    for (int i = 0; i < sc.senders; ++i) load.rooms.push_back(o.room_prefix + fmt("%d-%d", number, i));
    load.sent.assign(static_cast<std::size_t>(sc.senders), 0);
    load.sent_in_window.assign(static_cast<std::size_t>(sc.senders), 0);
    std::vector<pid_t> pids = o.relay_pids;
    if (child) pids.push_back(child->pid());

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads + o.sender_threads; ++t) workers.push_back(std::make_unique<Worker>());
    // Viewers first, so they are in their rooms when the packets start. A sender on a thread of its own ticks on
    // time even when thousands of viewer reads are ready at once on the others.
    for (int j = 0; j < sc.viewers; ++j) workers[static_cast<std::size_t>(j % o.threads)]->jobs.push_back({false, j});
    for (int i = 0; i < sc.senders; ++i) {
        const int t = o.sender_threads > 0 ? o.threads + i % o.sender_threads : i % o.threads;
        workers[static_cast<std::size_t>(t)]->jobs.push_back({true, i});
    }
    const int per_worker = std::max(1, o.open_parallel / static_cast<int>(workers.size()));
    for (auto& w : workers) {
        for (int k = 0; k < per_worker; ++k)
            net::co_spawn(w->ioc.get_executor(), opener(load, *w), [&w = *w](std::exception_ptr e) {
                if (e) ++w.counters.open_failures;
            });
        w->thread = std::thread([&w = *w] { w.ioc.run(); });
    }

    // Opening, bounded.
    const int total = sc.senders + sc.viewers;
    const auto open_start = Clock::now();
    const auto open_deadline = open_start + std::chrono::duration<double>(o.open_timeout);
    for (;;) {
        r.opened = r.failed = 0;
        for (auto& w : workers) r.opened += w->opened, r.failed += w->failed;
        if (r.opened + r.failed >= total || Clock::now() > open_deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    r.open_seconds = std::chrono::duration<double>(Clock::now() - open_start).count();
    r.failed = total - r.opened;  // those still opening at the deadline count as failed

    // Streaming: the window in the middle, measured from outside.
    const auto start = Clock::now() + 200ms;
    Plan plan;
    plan.start = start;
    plan.window_begin = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    plan.window_end =
        plan.window_begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    plan.stop = plan.window_end + kSendTail;
    plan.period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    plan.window_begin_ns = ns_of(plan.window_begin);
    plan.window_end_ns = ns_of(plan.window_end);
    on_every(workers, [plan](Worker& w) {
        w.plan = plan;
        w.started = true;
        w.go.cancel();
    });

    std::vector<std::optional<CpuTime>> relay_before;
    sleep_until(plan.window_begin);
    for (pid_t pid : pids) relay_before.push_back(process_cpu(pid));
    const CpuTime self_before = self_cpu();
    const auto machine_before = machine_cpu();
    const auto softirq_pids = softirq_threads();
    const double softirq_before = cpu_of(softirq_pids);
    const auto window_start = Clock::now();
    sleep_until(plan.window_end);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto after = process_cpu(pids[i]);
        r.processes.emplace_back().pid = pids[i];
        if (after && relay_before[i]) r.processes.back().cpu = *after - *relay_before[i];
    }
    const CpuTime self_after = self_cpu();
    const auto machine_after = machine_cpu();
    r.softirq = cpu_of(softirq_pids) - softirq_before;
    r.window = std::chrono::duration<double>(Clock::now() - window_start).count();
    if (!r.processes.empty() && std::all_of(r.processes.begin(), r.processes.end(), [](auto& p) { return p.cpu; })) {
        CpuTime sum;
        for (const auto& p : r.processes) sum += *p.cpu;
        r.relay_cpu = sum.total();
        r.relay_kernel = sum.kernel;
    }
    r.generator_cpu = (self_after - self_before).total();
    r.generator_kernel = (self_after - self_before).kernel;
    r.machine_busy = machine_after.first - machine_before.first;

    sleep_until(plan.stop + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.drain)));
    for (auto& p : r.processes) {
        p.hwm_kib = process_status(p.pid, "VmHWM");
        p.threads = process_status(p.pid, "Threads");
        r.relay_hwm_kib = std::max(r.relay_hwm_kib, p.hwm_kib);
        r.relay_threads = std::max(r.relay_threads, p.threads);
    }

    // Closing: ours first, bounded; then the child relay.
    on_every(workers, [](Worker& w) {
        w.stopping = true;
        w.jobs.clear();
        for (auto& ws : w.streams) ws->async_close(websocket::close_code::normal, [ws](error_code) {});
        w.streams.clear();
        w.guard.reset();
    });
    const auto close_deadline = Clock::now() + kCloseTimeout + 2s;
    for (auto& w : workers) {
        while (w->live > 0 && Clock::now() < close_deadline) std::this_thread::sleep_for(10ms);
        w->ioc.stop();
        w->thread.join();
        r.counters.merge(w->counters);
    }
    for (int i = 0; i < sc.senders; ++i) r.sent += load.sent[static_cast<std::size_t>(i)];
    for (int j = 0; j < sc.viewers; ++j) r.expected += load.sent_in_window[static_cast<std::size_t>(j % sc.senders)];
    if (child) {
        r.relay_lines = child->lines();
        r.relay_exit = child->stop();
    }
    return r;
}

void print_result(const Result& r, const Options& o, const char* relay) {
    const Counters& c = r.counters;
    const double delivered = r.delivered();
    std::printf("\n== %s%s (%s, %.0f packets/s each, %.1f s window)\n", relay, r.scenario.name().c_str(),
                r.scenario.counts().c_str(), o.rate, r.window);
    std::printf("  opened %d of %d connections in %.2f s", r.opened, r.scenario.senders + r.scenario.viewers,
                r.open_seconds);
    if (r.failed) std::printf(", %d failed (%s)", r.failed, c.last_error.c_str());
    std::printf("\n  delivered %.0f of %llu packets sent in the window (%.2f %%), %.0f a second\n", delivered,
                static_cast<unsigned long long>(r.expected), r.percent(), delivered / r.window);
    std::printf("  latency sender -> viewer: p50 %s, p99 %s, p99.9 %s, max %s\n", ms(c.latency.percentile(50)).c_str(),
                ms(c.latency.percentile(99)).c_str(), ms(c.latency.percentile(99.9)).c_str(),
                ms(c.latency.max()).c_str());
    if (const auto fair = r.fair_share())
        std::printf("  fair share: the least-served viewer of a room got %.1f %% of its room's best-served\n", *fair);
    std::printf("  order: %llu missing, %llu out of order, %llu foreign, %llu unreadable; %llu relay messages\n",
                static_cast<unsigned long long>(c.missing), static_cast<unsigned long long>(c.out_of_order),
                static_cast<unsigned long long>(c.foreign), static_cast<unsigned long long>(c.unparsable),
                static_cast<unsigned long long>(c.relay_messages));
    if (!c.closes_by_relay.empty() || c.read_errors || c.send_errors) {
        std::printf("  closed by the relay:");
        for (auto [code, n] : c.closes_by_relay)
            std::printf(" %llu with %u;", static_cast<unsigned long long>(n), code);
        std::printf(" %llu read and %llu send errors (%s)\n", static_cast<unsigned long long>(c.read_errors),
                    static_cast<unsigned long long>(c.send_errors), c.last_error.c_str());
    }
    if (r.relay_cpu) {
        std::printf(
            "  relay CPU: %.2f s in the window (%.0f %% of a core, %.0f %% of it in the kernel), %.2f us per "
            "delivered packet, %.2f us of them in user space\n",
            *r.relay_cpu, 100.0 * *r.relay_cpu / r.window, *r.relay_cpu ? 100.0 * r.relay_kernel / *r.relay_cpu : 0.0,
            delivered ? *r.relay_cpu * 1e6 / delivered : 0.0,
            delivered ? (*r.relay_cpu - r.relay_kernel) * 1e6 / delivered : 0.0);
    }
    if (r.relay_hwm_kib >= 0)
        std::printf("  relay peak memory (VmHWM) %.1f MiB, %ld threads\n", r.relay_hwm_kib / 1024.0, r.relay_threads);
    if (r.processes.size() > 1) {
        // Several processes measured: the figures above add up (CPU) or take the largest (memory); each here.
        for (const auto& p : r.processes) {
            if (!p.cpu) continue;
            std::printf(
                "  process %d: CPU %.2f s (%.0f %% of a core, %.0f %% of it in the kernel), %.2f us per "
                "delivered packet; peak memory %.1f MiB, %ld threads\n",
                static_cast<int>(p.pid), p.cpu->total(), 100.0 * p.cpu->total() / r.window,
                p.cpu->total() ? 100.0 * p.cpu->kernel / p.cpu->total() : 0.0,
                delivered ? p.cpu->total() * 1e6 / delivered : 0.0, p.hwm_kib / 1024.0, p.threads);
        }
    }
    std::printf(
        "  generator CPU: %.0f %% of a core (%.0f %% of it in the kernel), %.2f us per delivered packet; senders "
        "late p99 %s, %llu ticks skipped\n",
        100.0 * r.generator_cpu / r.window, r.generator_cpu ? 100.0 * r.generator_kernel / r.generator_cpu : 0.0,
        delivered ? r.generator_cpu * 1e6 / delivered : 0.0, ms(c.send_lag.percentile(99)).c_str(),
        static_cast<unsigned long long>(c.skipped_ticks));
    std::printf(
        "  machine busy %.0f %% of %ld cores' %.0f %%: kernel softirq threads %.0f %%, other programs %.0f %%\n",
        100.0 * r.machine_busy / r.window, sysconf(_SC_NPROCESSORS_ONLN),
        100.0 * static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)), 100.0 * r.softirq / r.window,
        100.0 * r.others() / r.window);
    if (!r.relay_exit.empty())
        std::printf("  relay stopped on SIGTERM: %s; it wrote %ld lines\n", r.relay_exit.c_str(), r.relay_lines);
    std::fflush(stdout);
}

void print_table(const std::vector<Result>& results) {
    std::printf(
        "\n| scenario | delivered/s | of expected | p50 | p99 | relay CPU/packet | relay CPU | relay peak RSS | "
        "generator CPU | other programs' CPU |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result& r : results) {
        const double d = r.delivered();
        std::printf("| %s | %.0f | %.2f %% | %s | %s | %s | %s | %s | %.0f %% | %.0f %% |\n", r.scenario.name().c_str(),
                    d / r.window, r.percent(), ms(r.counters.latency.percentile(50)).c_str(),
                    ms(r.counters.latency.percentile(99)).c_str(),
                    r.relay_cpu && d ? fmt("%.2f µs", *r.relay_cpu * 1e6 / d).c_str() : "-",
                    r.relay_cpu ? fmt("%.0f %%", 100.0 * *r.relay_cpu / r.window).c_str() : "-",
                    r.relay_hwm_kib >= 0 ? fmt("%.1f MiB", r.relay_hwm_kib / 1024.0).c_str() : "-",
                    100.0 * r.generator_cpu / r.window, 100.0 * r.others() / r.window);
    }
}

std::optional<double> per_packet(const Result& x) {
    if (!x.relay_cpu || x.delivered() == 0) return std::nullopt;
    return *x.relay_cpu * 1e6 / x.delivered();
}

// One scenario's runs, the floor's and ours in turn.
struct Pair {
    Result floor, ours;
    std::optional<double> ratio() const {
        const auto f = per_packet(floor), r = per_packet(ours);
        if (!f || !r) return std::nullopt;
        return *r / *f;
    }
};

// The pair whose ratio is the median of the scenario's pairs (the lower of the middle two for an even count);
// pairs without a ratio come last.
const Pair& median_pair(const std::vector<Pair>& pairs) {
    std::vector<const Pair*> by_ratio;
    for (const auto& p : pairs) by_ratio.push_back(&p);
    std::stable_sort(by_ratio.begin(), by_ratio.end(), [](const Pair* a, const Pair* b) {
        const auto x = a->ratio(), y = b->ratio();
        return x && (!y || *x < *y);
    });
    return *by_ratio[(by_ratio.size() - 1) / 2];
}

// The floor relay beside ours, scenario by scenario: CPU per delivered packet and its ratio, and how old the
// delivered packets were; with several pairs a scenario, the median pair, and every pair's ratio below.
void print_comparison(const std::vector<std::vector<Pair>>& scenarios) {
    std::printf(
        "\n| scenario | floor CPU/packet | ours CPU/packet | ratio | floor delivered | ours delivered | floor age p50 "
        "/ "
        "p99 | ours age p50 / p99 | ours fair share |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& pairs : scenarios) {
        if (pairs.empty()) continue;
        const Pair& m = median_pair(pairs);
        const Result& f = m.floor;
        const Result& r = m.ours;
        const auto fp = per_packet(f), rp = per_packet(r);
        const auto fair = r.fair_share();
        std::printf("| %s | %s | %s | %s | %.1f %% | %.1f %% | %s / %s | %s / %s | %s |\n", r.scenario.name().c_str(),
                    fp ? fmt("%.2f µs", *fp).c_str() : "-", rp ? fmt("%.2f µs", *rp).c_str() : "-",
                    fp && rp ? fmt("%.2f", *rp / *fp).c_str() : "-", f.percent(), r.percent(),
                    ms(f.counters.latency.percentile(50)).c_str(), ms(f.counters.latency.percentile(99)).c_str(),
                    ms(r.counters.latency.percentile(50)).c_str(), ms(r.counters.latency.percentile(99)).c_str(),
                    fair ? fmt("%.0f %%", *fair).c_str() : "-");
    }
    for (const auto& pairs : scenarios) {
        if (pairs.size() < 2) continue;
        std::printf("%s, each pair's ratio in turn:", pairs.front().ours.scenario.name().c_str());
        for (const auto& p : pairs) {
            const auto x = p.ratio();
            std::printf(" %s", x ? fmt("%.2f", *x).c_str() : "-");
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_load: %s\n%s", e.what(), kUsage);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();  // the started relay inherits it
    const SimulatedSource source;

    std::vector<Result> results;
    std::vector<std::vector<Pair>> compared;  // a scenario's pairs, with --floor
    bool clean = true;
    for (std::size_t i = 0; i < o.scenarios.size(); ++i) {
        const Scenario& sc = o.scenarios[i];
        if (sc.senders + sc.viewers + 16 > fd_limit()) {
            std::fprintf(stderr, "relay_load: %s needs more than the %ld file descriptors allowed\n", sc.name().c_str(),
                         fd_limit());
            return 2;
        }
        if (!o.floor_path.empty()) compared.emplace_back();
        for (int pair = 0; pair < o.pairs; ++pair) {
            try {
                if (!o.floor_path.empty()) {
                    compared.back().push_back({run_scenario(o, sc, static_cast<int>(i), source, true), {}});
                    print_result(compared.back().back().floor, o, "floor relay: ");
                }
                results.push_back(run_scenario(o, sc, static_cast<int>(i), source, false));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "relay_load: %s: %s\n", sc.name().c_str(), e.what());
                return 1;
            }
            print_result(results.back(), o, o.floor_path.empty() ? "" : "corvane-relay: ");
            if (!o.floor_path.empty()) compared.back().back().ours = results.back();
            clean = clean && results.back().clean();
        }
    }
    print_table(results);
    if (!compared.empty()) print_comparison(compared);
    if (o.check && !clean) {
        std::fprintf(stderr, "relay_load: not every packet arrived in order, or something was refused or closed\n");
        return 1;
    }
    return 0;
}
