/*
 * Binds the relay's address and spreads accepted connections over a set of workers, each with its
 * own I/O context and thread. The constructor does what can fail on a bad configuration and
 * throws, `start` queues the coroutines and launches the threads, `shutdown` asks for the end, and
 * `wait` joins the threads. Worker 0 also runs the accept loop, the signal wait, the shared
 * housekeeping and the shutdown, so the state those share, such as the connection peak, needs no
 * lock. Each connection then lives on the worker its socket was made for, until it ends or is
 * moved.
 */
#include "relay/listener.h"

#include <openssl/ssl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "net/endpoint_text.h"
#include "relay/http_session.h"
#include "relay/io.h"
#include "relay/local_rooms.h"

namespace corvane::relay {

namespace {

// The longest `shut_down` waits for open connections to end before it stops the contexts under
// them.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::size_t kTrimAfter = 100;  // connections gone since the peak

std::unique_ptr<ssl::context> make_tls_context(const std::string& cert_file, const std::string& key_file) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = tls->native_handle();
    // The key check compares the two loaded files, so it comes last: a key that does not belong to
    // the certificate stops the start rather than every handshake.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        throw std::runtime_error("Cannot use the certificate " + cert_file + " with the key " + key_file + ".");
    // A connection keeps no read and write buffers while it waits (a half-open handshake mostly waits).
    if ((SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS) & SSL_MODE_RELEASE_BUFFERS) == 0)
        throw std::runtime_error("Cannot set up TLS for " + cert_file + ".");
    return tls;
}

// After a burst of connections has gone (a flood of half-open handshakes, say), the allocator keeps their
// memory unless asked: hand it back to the system once connections fell well below their peak.
void give_back_memory(std::size_t& peak, std::size_t now_open) {
    peak = std::max(peak, now_open);
    // With a peak of 250, 151 open connections change nothing and 150 trigger the trim. The peak
    // then restarts at 150, so the next trim needs a fall of another 100.
    if (peak < now_open + kTrimAfter) return;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    peak = now_open;
}

}  // namespace

Listener::Listener(RelayContext& relay, const RelayServer::RoomsWrapper& wrap) : relay_(relay) {
    const RelayConfig& c = relay.config;
    // Without a certificate `tls_` stays null, and `serve_connection` drops a client that opens
    // with TLS.
    if (!c.cert_file.empty()) tls_ = make_tls_context(c.cert_file, c.key_file);
    std::vector<LocalRooms::Executor> executors;
    for (unsigned i = 0; i < relay.threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(i, relay));
        executors.push_back(workers_.back()->ctx.get_executor());
        // Plain pointers to workers that `workers_` owns. The position must equal the worker's
        // index, because a connection is moved by looking up `relay.workers[at]`.
        relay.workers.push_back(workers_.back().get());
    }
    static_assert(kMaxThreads <= LocalRooms::kMaxWorkers);
    std::unique_ptr<Rooms> local = std::make_unique<LocalRooms>(std::move(executors), c.rooms);
    // A wrapper takes ownership of the local rooms and what it returns is used in their place.
    relay.rooms = wrap ? wrap(std::move(local)) : std::move(local);

    auto& ctx = workers_[0]->ctx;
    error_code ec;
    // Mapped by hand, so that the name means the IPv4 loopback and does not depend on what the
    // resolver lists first.
    const std::string host = c.host == "localhost" ? "127.0.0.1" : c.host;
    tcp::endpoint ep;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) {
        ep = tcp::endpoint(address, c.port);
    } else {
        tcp::resolver resolver(ctx);
        // Blocking is fine here, as no worker runs yet. Only the first address found is bound.
        auto results = resolver.resolve(host, std::to_string(c.port), ec);
        if (ec || results.empty()) throw std::runtime_error("Cannot find the address " + c.host + ".");
        ep = *results.begin();
    }
    acceptor_.emplace(ctx);
    // The chain stops at the first step that fails, and `ec` keeps its reason for the message.
    // Address reuse must be set before the bind to let a restarted relay take a port whose old
    // connections still linger. Clients that connect before `start` wait in the system's backlog.
    if (acceptor_->open(ep.protocol(), ec) || acceptor_->set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor_->bind(ep, ec) || acceptor_->listen(net::socket_base::max_listen_connections, ec))
        throw std::runtime_error("Cannot listen on " + c.host + ":" + std::to_string(c.port) + ": " + ec.message() +
                                 ".");
    // Read back from the socket, since with port 0 the system picks the number.
    bound_ = acceptor_->local_endpoint();
}

Listener::~Listener() = default;

void Listener::start(bool handle_signals) {
    // A second call does nothing.
    if (started_.exchange(true)) return;
    auto& ctx0 = workers_[0]->ctx;
    if (handle_signals) {
        signals_.emplace(ctx0, SIGINT, SIGTERM);
        signals_->async_wait([this](const error_code& ec, int) {
            if (!ec) shutdown();
        });
    }
    // Spawned before the threads exist, these wait in the contexts' queues until the workers run.
    net::co_spawn(ctx0, accept_loop(), net::detached);
    net::co_spawn(ctx0, room_lines(), net::detached);
    for (auto& w : workers_) {
        net::co_spawn(w->ctx, sweep(*w), net::detached);
        w->thread = std::thread([&w = *w] { w.run(); });
    }
}

// May be called from any thread: the work is posted to worker 0, where `stopping` is tested so
// that a later request starts no second shutdown. Before `start` it does nothing.
void Listener::shutdown() {
    if (!started_) return;
    net::post(workers_[0]->ctx, [this] {
        if (!relay_.stopping) net::co_spawn(workers_[0]->ctx, shut_down(), net::detached);
    });
}

// Not for a worker's own thread, which would be joining itself. Returns at once when nothing was
// started or all is joined already.
void Listener::wait() {
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
}

// Worker 0's thread, like the other housekeeping below.
net::awaitable<void> Listener::accept_loop() {
    std::size_t next = 0;
    for (;;) {
        // The socket is made on the next worker's context before the accept, so the connection's
        // I/O runs there. A failed or refused accept uses up its turn too.
        Worker& w = *workers_[next++ % workers_.size()];
        tcp::socket socket(w.ctx);
        auto [ec] = co_await acceptor_->async_accept(socket, use_tuple);
        // Tested before the error: closing the acceptor at shutdown also ends the wait with one,
        // which would otherwise lead to a pause and a retry.
        if (relay_.stopping) co_return;
        if (ec) {
            // Out of descriptors or similar: wait a moment rather than spin.
            net::steady_timer pause(acceptor_->get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // The peer may be gone already. It is then called "unknown" and counted under the default
        // address.
        error_code pec;
        const auto remote = socket.remote_endpoint(pec);
        const std::string peer = pec ? "unknown" : endpoint_text(remote);
        if (relay_.connections.load() >= relay_.config.max_connections) {
            ++relay_.refusals[RelayContext::r_connections];
            relay_.log("refuse connection peer=" + peer + " reason=too many connections");
            close_socket(socket);
            continue;
        }
        const auto address = pec ? net::ip::address() : remote.address();
        // A trusted proxy carries many clients: they are told apart by their requests, not counted as one here.
        const auto& proxies = relay_.config.trusted_proxies;
        const bool proxy = std::find(proxies.begin(), proxies.end(), address) != proxies.end();
        auto verdict = proxy ? ClientLimits::Verdict{} : relay_.limits.connect(client_key(address), Clock::now());
        if (!proxy && !verdict.slot) {
            if (verdict.log)
                relay_.log("refuse connection peer=" + peer + " reason=too many connections from this address (" +
                           ClientLimits::name(verdict.limit) + "); more are refused for a minute without a line");
            close_socket(socket);
            continue;
        }
        // Raised here and not in the coroutine, which starts later on another thread: the next
        // accept must already see it against the limit.
        peak_ = std::max(peak_, ++relay_.connections);
        net::co_spawn(w.ctx, connection(w, std::move(socket), peer, address, std::move(verdict.slot)), net::detached);
    }
}

// The life of one connection, on its worker: counted and listed from here to its end.
net::awaitable<void> Listener::connection(Worker& w, tcp::socket socket, std::string peer, net::ip::address address,
                                          std::optional<ClientLimits::Slot> slot) {
    // Takes over the count raised by `accept_loop`. Locals go in reverse order, so the connection
    // is unlisted before it is destroyed and the count falls after both.
    OpenCount count(relay_.connections);
    Connection c(relay_, w, std::move(peer));
    c.address = address;
    // A trusted proxy has no slot, so its own address stands in until a request names the client.
    c.client = slot ? slot->key() : client_key(address);
    c.slot = std::move(slot);
    Registered reg(c);
    co_await serve_connection(c, std::move(socket), tls_.get());
}

// Each worker looks at its own connections, on its own thread: each once a period, a slice at a time.
net::awaitable<void> Listener::sweep(Worker& w) {
    net::steady_timer timer(w.ctx);
    // The default limit of 10 s gives a quarter of 2.5 s, capped to 1 s; a limit of 2 s gives 500
    // ms.
    const auto period = std::min<Clock::duration>(std::chrono::seconds(1), relay_.config.behind_limit / 4);
    constexpr std::size_t slices = decltype(w.conns)::kSlices;
    const auto step = std::max<Clock::duration>(period / slices, std::chrono::milliseconds(1));
    auto next = Clock::now();
    for (std::size_t slice = 0;; slice = (slice + 1) % slices) {
        // Counted from the last deadline, not from the end of the work, so time spent on a slice
        // does not stretch the round.
        next += step;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        const auto now = Clock::now();
        if (next < now) next = now;  // the worker was held up: the next slice waits its step, no catching up
        if (w.index == 0 && slice == 0) {
            relay_.limits.sweep(now);
            give_back_memory(peak_, relay_.connections.load());
        }
        for (Connection* c : w.conns.slice(slice))
            if (c->tick) c->tick(now);
        // Sessions of rooms gone silent end here, once a period, on the first worker.
        if (w.index == 0 && slice == 0 && relay_.recorder)
            relay_.tell_laps(relay_.recorder->expire(sessions::Recorder::wall_now()));
    }
}

net::awaitable<void> Listener::room_lines() {
    net::steady_timer timer(workers_[0]->ctx);
    std::map<std::string, std::uint64_t> before;
    for (;;) {
        timer.expires_after(relay_.config.stats_interval);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        std::map<std::string, std::uint64_t> now;
        const double seconds = std::chrono::duration<double>(relay_.config.stats_interval).count();
        for (const RoomInfo& r : relay_.rooms->list()) {
            const auto it = before.find(r.name);
            // A room not seen before, or whose total went down, counts from zero. Over 60 s, 600
            // then 1200 packets give 10.0 a second; 600 then 300 give 5.0.
            const std::uint64_t then = it == before.end() || it->second > r.packets ? 0 : it->second;
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(r.packets - then) / seconds);
            relay_.log("room \"" + printable(r.name) + "\": sender " + (r.sender ? "connected" : "none") + ", " +
                       std::to_string(r.viewers) + " viewers, " + rate + " packets/s");
            now[r.name] = r.packets;
        }
        // Keeps only the rooms just listed, so the map does not grow with rooms that are gone.
        before.swap(now);
    }
}

net::awaitable<void> Listener::shut_down() {
    // Set before anything is closed, because the accept loop and the HTTP code read it to tell a
    // shutdown from an ordinary error or a new request.
    relay_.stopping = true;
    error_code ignored;
    acceptor_->close(ignored);
    if (signals_) signals_->cancel(ignored);
    // Each list is walked on its own worker's thread. A connection that starts after this pass
    // finds `stopping` set and ends by itself.
    for (auto& w : workers_)
        net::post(w->ctx, [&w = *w] {
            w.conns.for_each([](Connection* c) {
                if (c->close) c->close(1001);
            });
        });
    net::steady_timer timer(workers_[0]->ctx);
    const auto deadline = Clock::now() + kShutdownGrace;
    // The wait yields to worker 0's context, which has connections of its own to finish.
    while (relay_.connections.load() > 0 && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(use_tuple);
    }
    // Last, since worker 0's context, on which this coroutine runs, is stopped too. Connections
    // still open after the grace period get no further turn.
    for (auto& w : workers_) w->ctx.stop();
}

}  // namespace corvane::relay
