// Viewers that never read, at the real rate. Starts the relay as a child on 127.0.0.1, a sender streaming the
// sender's packet at 60 a second and one viewer that reads, then N viewers that upgrade and never read again.
// Reports when the relay closed each for being behind (from its /metrics), whether the reading viewer missed
// anything, and the relay's resident memory before, at its peak and after. Loopback only; every step is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"

using namespace corvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Printed on stderr after any option error. The defaults in parentheses repeat the initialisers of
// Options, so the two change together.
constexpr const char* kUsage = R"(usage: stalled_viewers --relay PATH [options]
  --viewers N        viewers that never read (50)
  --seconds S        how long they are connected while the sender streams (20)
  --rate HZ          packets a second (60)
  --rcvbuf BYTES     receive buffer of the viewers that never read (the kernel's default)
  --relay-arg ARG    one more argument for the relay (repeatable), e.g. --viewer-behind-limit
)";

// An rcvbuf of 0 leaves the socket option unset. relay has no default, and main refuses to start
// without it.
struct Options {
    std::string relay;
    std::vector<std::string> relay_args;
    int viewers = 50;
    double seconds = 20;
    double rate = 60;
    int rcvbuf = 0;
};

double since(Clock::time_point t0, Clock::time_point t = Clock::now()) {
    return std::chrono::duration<double>(t - t0).count();
}

// Returns a connected socket that the caller must close. On a failed connect the socket is closed
// here before the throw.
int connect_to(unsigned short port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Set before connect because TCP settles its window scaling in the handshake, so a size given
    // later would not shape it fully.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const timeval tv{10, 0};  // no step waits longer
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect to the relay");
    }
    return fd;
}

// send may take only part of the bytes, so the loop resumes at the offset reached. A send that
// runs into the 10 s timeout throws just like a broken connection.
void send_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        at += static_cast<std::size_t>(n);
    }
}

// Sends the upgrade and reads the answer's head a byte at a time, so nothing after it is read.
void upgrade(int fd, const std::string& target) {
    send_all(fd, "GET " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    // Stops at the blank line that ends the head, or at 4096 bytes. The size test comes first
    // because size() - 4 would wrap around on a shorter head.
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (recv(fd, &c, 1, 0) != 1) throw std::runtime_error("no answer to the upgrade of " + target);
        head += c;
    }
    // Only status 101 means the connection now speaks WebSocket. For anything else the error
    // carries just the status line.
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("refused: " + head.substr(0, head.find('\r')));
}

// A client's frame (text 1, pong 10): masked, as the protocol asks.
std::string client_frame(const std::string& payload, int opcode = 1) {
    std::string f;
    // 0x80 marks the frame as final, so each message is a single frame.
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes are written as 0x01 0x2C. This
        // form holds at most 65535 bytes.
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    // XOR with the repeating four-byte mask; the receiver applies the same mask again to get the
    // payload back.
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Returns the whole answer, status line and headers included. If sending or receiving fails, the
// caller gets whatever had arrived, possibly an empty string, which metric then reports as -1.
std::string http_get(unsigned short port, const std::string& target) {
    const int fd = connect_to(port);
    std::string body;
    try {
        // Connection: close asks the relay to end the stream after its answer, and that end is
        // what finishes the receive loop without parsing a length.
        send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) body.append(buf, static_cast<std::size_t>(n));
    } catch (...) {}
    close(fd);
    return body;
}

long long metric(const std::string& text, const std::string& name) {
    // The newline before and the space after make the match exact: a longer name, or the same name
    // with labels, is not taken for it. Labels must be part of the name passed in.
    const std::string line = "\n" + name + " ";  // metrics never begin the answer: the status line does
    const auto at = text.find(line);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + line.size());
}

// Resident memory as the kernel reports it in /proc, or -1 if the process or the line is not
// there.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The reading viewer: counts text frames carrying a sequence number and the gaps between them, and answers the
// relay's pings as every WebSocket client does.
struct Reader {
    // Written by the reading thread and read by run, hence atomic.
    std::atomic<long> packets{0}, missed{0}, out_of_order{0};
    std::atomic<bool> stop{false};

    // Runs on its own thread until stop is set, the connection ends or a pong cannot be sent. It
    // does not close fd, which stays with the caller.
    void run(int fd) {
        // Holds bytes across receives, since one receive may bring half a frame or several.
        std::string buf;
        char chunk[65536];
        // -1 means nothing seen yet: the first number only sets the starting point, so packets
        // sent before it are not counted as missed.
        long last = -1;
        while (!stop) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // A receive timeout is only a quiet spell, so the loop goes round and looks at
                // stop again.
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            for (;;) {  // the relay's frames: unmasked, 7-, 16- or 64-bit lengths
                if (buf.size() < 2) break;
                // The low seven bits are the length itself up to 125; 126 and 127 mean that 2 or 8
                // length bytes follow. head is where the payload starts.
                std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, head = 2;
                if (len == 126) {
                    if (buf.size() < 4) break;
                    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
                    head = 4;
                } else if (len == 127) {
                    if (buf.size() < 10) break;
                    len = 0;
                    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
                    head = 10;
                }
                // The frame is incomplete, so its bytes stay in buf until the next receive.
                if (buf.size() < head + len) break;
                const int opcode = buf[0] & 0x0f;
                const std::string payload = buf.substr(head, len);
                buf.erase(0, head + len);
                // A ping is answered with a pong carrying the same payload.
                if (opcode == 9) {
                    try {
                        send_all(fd, client_frame(payload, 10));
                    } catch (const std::exception&) {
                        return;
                    }
                    continue;
                }
                // Searched from the end because the sender puts its number last in the packet, so
                // an earlier key of the same name does not win.
                const auto at = payload.rfind("\"n\":");
                if (at == std::string::npos) continue;  // the relay's own messages
                const long seq = std::atol(payload.c_str() + at + 4);
                ++packets;
                // After 5, receiving 8 adds 8 - 5 - 1 = 2 missed packets. A repeated or lower
                // number counts as out of order instead.
                if (last >= 0 && seq > last + 1) missed += seq - last - 1;
                if (seq <= last) ++out_of_order;
                last = seq;
            }
        }
    }
};

class Child {
public:
    // Starts the relay on port 0, so the kernel picks a free port, and returns once the relay's
    // first output line has told which one.
    explicit Child(const Options& o) {
        std::vector<std::string> args = {o.relay,  "--listen",          "127.0.0.1:0", "--client-connections",
                                         "100000", "--client-rate",     "1000000",     "--client-half-open",
                                         "100000", "--client-failures", "1000000",     "--stats-interval",
                                         "3600"};
        args.insert(args.end(), o.relay_args.begin(), o.relay_args.end());
        // These pointers refer into the strings of args, so args must not change from here to
        // execv, which also needs the closing null.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Both ends close on exec; the copy that dup2 makes on standard output does not inherit
        // the flag and is the one the relay keeps.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The relay gets SIGTERM if this program dies without reaching stop().
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent; the parent then reads an empty line and throws.
            _exit(127);
        }
        // While the parent held this end open, its reads would never see the end of the pipe after
        // the relay exits.
        close(out[1]);
        fd_ = out[0];
        std::string line;
        char c;
        while (read(fd_, &c, 1) == 1 && c != '\n' && line.size() < 512) line += c;
        const auto colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            // A constructor that throws gets no destructor call, so the child is ended and reaped
            // here.
            stop();
            throw std::runtime_error("the relay did not say where it listens: " + line);
        }
        port_ = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
        // Keeps emptying the pipe, because a full one would block the relay on its next write and
        // distort the measurement.
        drain_ = std::thread([this] {
            char buf[4096];
            while (read(fd_, buf, sizeof buf) > 0) {}
        });
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    unsigned short port() const { return port_; }
    // Safe to call twice, as pid_ becomes -1 after the first. The order matters: the relay's exit
    // ends the pipe, which ends the drain thread, and only then is the descriptor it reads closed.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (drain_.joinable()) drain_.join();
        close(fd_);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::thread drain_;
};

// Runs the whole measurement: reader and sender first, then the stalled viewers, then polling of
// the relay, and the report last. relay is declared first so that it is destroyed last.
int run(const Options& o) {
    Child relay(o);
    const unsigned short port = relay.port();
    const SimulatedSource source;
    const auto t_open = Clock::now();

    const int reader_fd = connect_to(port);
    upgrade(reader_fd, "/watch?room=stall");
    Reader reader;
    std::thread reading([&] { reader.run(reader_fd); });
    const int sender_fd = connect_to(port);
    upgrade(sender_fd, "/ws?room=stall");

    std::atomic<bool> streaming{true};
    std::atomic<long> sent{0};
    std::thread sending([&] {
        // At 60 a second the period is about 16.7 ms.
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / o.rate));
        auto next = Clock::now();
        std::size_t bytes = 0;
        while (streaming) {
            std::string p = build_packet(source, t_open);
            // Inserted before the packet's last byte, so the number becomes its final member.
            // Numbering starts at 0, since sent grows only after a successful send.
            p.insert(p.size() - 1, ",\"n\":" + std::to_string(sent.load()));
            bytes += p.size();
            try {
                send_all(sender_fd, client_frame(p));
            } catch (const std::exception&) {
                std::fprintf(stderr, "the sender's connection ended\n");
                return;
            }
            ++sent;
            // Deadlines advance from the previous deadline, not from now, so a slow send does not
            // lower the average rate; late packets go out back to back until the schedule is met.
            next += period;
            std::this_thread::sleep_until(next);
        }
        std::printf("packets: %ld of %.0f bytes on average\n", sent.load(), static_cast<double>(bytes) / sent);
    });

    std::this_thread::sleep_for(2s);  // the stream settles before the stalled viewers come
    const long rss_before = rss_kib(relay.pid());
    std::vector<int> stalled;
    // Zero point of the reported times, taken before the first stalled viewer connects.
    const auto t0 = Clock::now();
    for (int i = 0; i < o.viewers; ++i) {
        stalled.push_back(connect_to(port, o.rcvbuf));
        upgrade(stalled.back(), "/watch?room=stall");  // and never read again
    }
    const double opened = since(t0);

    // Watch the relay's counters until the window ends and every stalled viewer is gone, or 60 s more.
    std::vector<double> closed_at;  // when the k-th close for being behind was counted
    double gone_at = -1;
    long rss_peak = rss_before;
    const auto window_end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    // With the default 20 s this polls for at least 20 s, and up to about 80 s while stalled
    // viewers remain.
    while (Clock::now() < window_end || (gone_at < 0 && Clock::now() < window_end + 60s)) {
        const std::string m = http_get(port, "/metrics");
        // -1 while the counter is absent. The comparison below is signed for that reason: as an
        // unsigned value, -1 would keep the loop adding entries endlessly.
        const long long behind = metric(m, "corvane_relay_closes_total{reason=\"behind\"}");
        while (static_cast<long long>(closed_at.size()) < behind) closed_at.push_back(since(t0));
        // One viewer left means just the reading one. The time is as coarse as the polling, 100 ms
        // plus the request.
        if (gone_at < 0 && metric(m, "corvane_relay_viewers") == 1) gone_at = since(t0);
        rss_peak = std::max(rss_peak, rss_kib(relay.pid()));
        std::this_thread::sleep_for(100ms);
    }
    // The sender stops first and the reader last, so packets still on their way are not reported
    // as lost.
    streaming = false;
    sending.join();
    std::this_thread::sleep_for(1s);  // the last packets reach the reader
    const long rss_after = rss_kib(relay.pid());
    const std::string m = http_get(port, "/metrics");
    reader.stop = true;
    // Wakes the reading thread from a blocking receive, which could otherwise last until its 10 s
    // timeout; stop is already set by then.
    shutdown(reader_fd, SHUT_RDWR);
    reading.join();

    std::printf("stalled viewers: %d, opened in %.2f s, receive buffer %s\n", o.viewers, opened,
                o.rcvbuf ? std::to_string(o.rcvbuf).c_str() : "the kernel's default");
    if (closed_at.empty()) {
        std::printf("closed for being behind (1008): none within %.0f s\n", since(t0));
    } else {
        // Entries were added in time order, so no sort is needed. With an even count the median is
        // the upper middle one: index 2 of 4.
        std::printf("closed for being behind (1008): %zu; first %.1f s, median %.1f s, last %.1f s after opening\n",
                    closed_at.size(), closed_at.front(), closed_at[closed_at.size() / 2], closed_at.back());
    }
    if (gone_at >= 0) std::printf("all stalled connections gone %.1f s after opening\n", gone_at);
    std::printf("reading viewer: %ld of %ld packets, %ld missed, %ld out of order\n", reader.packets.load(),
                sent.load(), reader.missed.load(), reader.out_of_order.load());
    std::printf("dropped for the stalled viewers: %lld messages\n", metric(m, "corvane_relay_dropped_messages_total"));
    std::printf("relay RSS: before %ld KiB, peak %ld KiB, after %ld KiB\n", rss_before, rss_peak, rss_after);
    // Held open until the report is printed, so no stalled viewer left because this program closed
    // its socket.
    for (int fd : stalled) close(fd);
    close(sender_fd);
    close(reader_fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Takes the next argument and moves i past it, so the loop does not read the value as
            // an option.
            auto value = [&] {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return std::string(argv[++i]);
            };
            if (a == "--relay")
                o.relay = value();
            else if (a == "--relay-arg")
                o.relay_args.push_back(value());
            else if (a == "--viewers")
                o.viewers = std::stoi(value());
            else if (a == "--seconds")
                o.seconds = std::stod(value());
            else if (a == "--rate")
                o.rate = std::stod(value());
            else if (a == "--rcvbuf")
                o.rcvbuf = std::stoi(value());
            else
                throw std::invalid_argument("unknown option " + a);
        }
        if (o.relay.empty()) throw std::invalid_argument("--relay is needed");
        // The rate and seconds tests are written as negated conditions so that "nan", which stod
        // accepts, is refused too.
        if (o.viewers < 1 || o.viewers > 10'000 || !(o.rate > 0 && o.rate <= 1000) || !(o.seconds > 0))
            throw std::invalid_argument("out of range");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stalled_viewers: %s\n%s", e.what(), kUsage);
        // 2 means bad arguments, 1 a measurement that failed.
        return 2;
    }
    // An ignored signal stays ignored across execv, so the relay also starts with SIGPIPE ignored.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stalled_viewers: %s\n", e.what());
        return 1;
    }
}
