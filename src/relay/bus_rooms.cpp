#include "relay/bus_rooms.h"

#include "relay/bus_subjects.h"
#include "relay/metrics.h"
#include "relay/nats_link.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

namespace corvane::relay {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::uint64_t random_node_id() {
    std::random_device rd;
    std::uint64_t id = 0;
    while (id == 0) id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return id;
}

// A sender of this node, shared by its claim and the room's record.
struct LocalSender {
    std::string room;
    ClaimKey key;
    std::string packets_subject;
    std::string header_prefix;  // the packet header up to the sequence number
    std::function<void()> on_replaced;
    std::atomic<bool> replaced{false};

    std::mutex mu;  // the claim publishes; the bus thread reads them to answer a question for the last packet
    std::uint64_t seq = 0;
    MessagePtr last;

    void replace() {
        if (!replaced.exchange(true) && on_replaced) on_replaced();
    }
};

struct RoomState {
    std::shared_ptr<LocalSender> local;  // this node's sender, if it has one
    std::size_t viewers = 0;             // this node's viewers
    std::optional<ClaimKey> remote;      // the sender on another node, as far as known
    Clock::time_point heard{};           // when that sender was last heard of
    std::uint64_t max_seen = 0;          // the latest claim time seen for the room

    // Touched on the bus thread only (under the lock all the same).
    NatsLink::SubscriptionId packets_sub = 0;
    NatsLink::SubscriptionId last_sub = 0;
    std::unique_ptr<Claim> stand_in;  // this node's claim on behalf of the remote sender, for its viewers
    ClaimKey stand_in_for{};
    std::uint64_t stand_in_seq = 0;
    bool told_link_down = false;
    bool asking = false;

    bool has_local() const { return local && !local->replaced.load(); }
    bool unused() const { return !local && viewers == 0 && !stand_in && packets_sub == 0 && last_sub == 0 && !asking; }
};

}  // namespace

struct BusRooms::Impl {
    std::unique_ptr<Rooms> local;
    BusOptions opt;
    LogSink log;
    const std::uint64_t node = random_node_id();
    std::atomic<std::uint64_t> next_claim{1};

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::optional<NatsLink> link;
    std::thread thread;
    boost::asio::steady_timer tick{io};
    Clock::time_point last_refresh = Clock::now();
    // When the link last came back (mu held). Until a claim period has passed since, silence proves nothing: the
    // sender's node may not be back on the bus yet.
    Clock::time_point link_back{};
    Clock::duration claim_period() const { return opt.refresh + opt.request_timeout; }

    // Held around every claim on `local`, so that a stand-in never replaces a sender that came meanwhile.
    std::mutex claim_mu;
    mutable std::mutex mu;  // after claim_mu
    std::unordered_map<std::string, RoomState> rooms;

    std::atomic<std::uint64_t> remote_packets{0};
    std::atomic<std::uint64_t> replaced_by_remote{0};
    std::atomic<std::uint64_t> malformed{0};

    void post(std::function<void()> f) { boost::asio::post(io, std::move(f)); }

    void publish_control(const std::string& room, bool gone, const ClaimKey& key) {
        link->publish(control_subject(room), encode_control({gone, key}));
    }

    // Brings a room's subscriptions and stand-in in line with what the node has. Bus thread.
    void reconcile(const std::string& room) {
        std::lock_guard cl(claim_mu);
        std::unique_ptr<Claim> dropped;
        bool make = false;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end()) return;
            RoomState& st = it->second;
            const bool local_sender = st.has_local();
            const bool want_packets = st.viewers > 0 && !local_sender;
            if (want_packets && st.packets_sub == 0)
                st.packets_sub = link->subscribe(packets_subject(room), io.get_executor(),
                                                 [this, room](BusMessage m) { on_packet(room, m); });
            if (!want_packets && st.packets_sub != 0) {
                link->unsubscribe(st.packets_sub);
                st.packets_sub = 0;
            }
            if (local_sender && st.last_sub == 0)
                st.last_sub = link->subscribe(last_subject(room), io.get_executor(),
                                              [this, room](BusMessage m) { on_question(room, m); });
            if (!local_sender && st.last_sub != 0) {
                link->unsubscribe(st.last_sub);
                st.last_sub = 0;
            }
            const bool want_stand_in = st.viewers > 0 && !local_sender && st.remote;
            if (!want_stand_in && st.stand_in) dropped = std::move(st.stand_in);
            if (st.stand_in && st.stand_in_for != *st.remote) {
                st.stand_in_for = *st.remote;
                st.stand_in_seq = 0;
            }
            make = want_stand_in && !st.stand_in;
        }
        dropped.reset();  // the viewers hear "gone" unless a sender of this node holds the room now
        if (make) {
            auto c = local->claim(room, [this, room] { post([this, room] { reconcile(room); }); });
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (c && it != rooms.end() && it->second.remote && !it->second.stand_in) {
                it->second.stand_in = std::move(c);
                it->second.stand_in_for = *it->second.remote;
                it->second.stand_in_seq = 0;
            } else {
                dropped = std::move(c);
            }
        }
        std::lock_guard lk(mu);
        auto it = rooms.find(room);
        if (it != rooms.end() && it->second.unused()) rooms.erase(it);
    }

    // After the link came back: the viewers who were told it was down hear how the room stands now.
    void recover(const std::string& room) {
        std::optional<SenderState> tell;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end() || !it->second.told_link_down || !link->up()) return;
            it->second.told_link_down = false;
            tell = it->second.stand_in ? SenderState::connected : SenderState::none;
        }
        local->announce(room, *tell);
    }

    // What another node says about a room's sender: a claim or a departure. Bus thread.
    void on_claim(const std::string& room, const Control& c) {
        std::shared_ptr<LocalSender> loser;
        std::optional<ClaimKey> reannounce;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end()) return;  // no sender and no viewers here: nothing to keep
            RoomState& st = it->second;
            st.max_seen = std::max(st.max_seen, c.key.time);
            if (c.gone) {
                if (st.remote == c.key) st.remote.reset();
            } else if (st.has_local()) {
                if (c.key > st.local->key) {
                    loser = std::move(st.local);
                    st.remote = c.key;
                    st.heard = Clock::now();
                } else if (c.key < st.local->key) {
                    reannounce = st.local->key;  // the other node may have missed ours
                }
            } else if (!st.remote || *st.remote <= c.key) {
                st.remote = c.key;
                st.heard = Clock::now();
            }
        }
        if (loser) {
            replaced_by_remote.fetch_add(1);
            log("room " + room + ": sender replaced by a newer one on another node");
            loser->replace();
        }
        if (reannounce) publish_control(room, false, *reannounce);
        reconcile(room);
        recover(room);
    }

    void on_control(const BusMessage& m) {
        auto room = room_of_control_subject(m.subject);
        auto c = parse_control(m.data);
        if (!room || !c) {
            malformed.fetch_add(1);
            return;
        }
        on_claim(*room, *c);
    }

    void on_packet(const std::string& room, const BusMessage& m) {
        auto parsed = parse_packet(m.data);
        if (!parsed) {
            malformed.fetch_add(1);
            return;
        }
        const auto& [h, at] = *parsed;
        const std::string_view payload = std::string_view(m.data).substr(at);
        Claim* target = nullptr;
        bool learned = false, told_down = false;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end() || it->second.has_local()) return;
            RoomState& st = it->second;
            if (st.remote && h.key < *st.remote) return;  // a sender that has been replaced
            learned = !st.remote || *st.remote != h.key;
            told_down = st.told_link_down;
            st.remote = h.key;
            st.max_seen = std::max(st.max_seen, h.key.time);
            st.heard = Clock::now();
            // The usual case, in one look: the stand-in is there and this is its next packet.
            if (!learned && !told_down && st.stand_in && st.stand_in_for == h.key) {
                if (h.seq <= st.stand_in_seq) return;
                st.stand_in_seq = h.seq;
                target = st.stand_in.get();  // only this thread ends stand-ins
            }
        }
        if (target) {
            remote_packets.fetch_add(1);
            target->publish(Message::text(payload));
            return;
        }
        if (learned) reconcile(room);
        if (told_down) recover(room);
        deliver(room, h, payload);
    }

    // Hands a remote packet to this node's viewers, once and in order.
    void deliver(const std::string& room, const PacketHeader& h, std::string_view payload) {
        Claim* target = nullptr;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end()) return;
            RoomState& st = it->second;
            if (!st.stand_in || st.stand_in_for != h.key || h.seq <= st.stand_in_seq) return;
            st.stand_in_seq = h.seq;
            target = st.stand_in.get();  // only this thread ends stand-ins
        }
        remote_packets.fetch_add(1);
        target->publish(Message::text(payload));
    }

    // Another node asks for the last packet of this node's sender.
    void on_question(const std::string& room, const BusMessage& m) {
        std::shared_ptr<LocalSender> s;
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it != rooms.end() && it->second.has_local()) s = it->second.local;
        }
        if (!s || m.reply.empty()) return;
        std::string answer;
        {
            std::lock_guard lk(s->mu);
            answer = encode_packet_header({s->key, s->last ? s->seq : 0});
            if (s->last) answer.append(s->last->payload());
        }
        link->publish(m.reply, answer);
    }

    // Asks the node of the room's sender for its last packet (and so learns who holds the room).
    void ask(const std::string& room) {
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end() || it->second.asking || it->second.has_local() || it->second.viewers == 0) return;
            it->second.asking = true;
        }
        link->request(last_subject(room), "", opt.request_timeout,
                      [this, room](std::optional<std::string> answer) { on_answer(room, std::move(answer)); });
    }

    void on_answer(const std::string& room, std::optional<std::string> answer) {
        std::optional<std::pair<PacketHeader, std::size_t>> parsed;
        if (answer) parsed = parse_packet(*answer);
        {
            std::lock_guard lk(mu);
            auto it = rooms.find(room);
            if (it == rooms.end()) return;
            RoomState& st = it->second;
            st.asking = false;
            const auto now = Clock::now();
            // Right after an outage no answer is no news, and the viewers keep hearing that the link is down until
            // a claim comes or the period has passed (then the tick asks again).
            if (!parsed && st.remote && st.told_link_down && now - link_back < claim_period()) return;
            if (!parsed && st.remote && (st.told_link_down || now - st.heard >= opt.expiry)) {
                // Nobody answers for a sender not heard of in a while: it left while we could not hear it. Its
                // stand-in goes, and with it the viewers hear "gone".
                st.remote.reset();
                st.told_link_down = false;
            }
        }
        if (parsed) {
            on_claim(room, Control{false, parsed->first.key});
            if (parsed->first.seq > 0) deliver(room, parsed->first, std::string_view(*answer).substr(parsed->second));
            return;
        }
        reconcile(room);
        recover(room);
    }

    void on_link(LinkEvent e) {
        if (e == LinkEvent::closed) return;
        std::vector<std::string> names;
        {
            std::lock_guard lk(mu);
            for (const auto& [name, st] : rooms) names.push_back(name);
        }
        if (e == LinkEvent::disconnected) {
            log("bus link down; local rooms carry on");
            std::vector<std::string> tell;
            {
                std::lock_guard lk(mu);
                for (auto& [name, st] : rooms)
                    if (st.viewers > 0 && !st.has_local()) {
                        st.told_link_down = true;
                        tell.push_back(name);
                    }
            }
            for (const auto& name : tell) local->announce(name, SenderState::link_down);
            return;
        }
        log(e == LinkEvent::connected ? "bus link up" : "bus link restored");
        {
            std::lock_guard lk(mu);
            link_back = Clock::now();
        }
        for (const auto& name : names) {
            std::optional<ClaimKey> mine;
            {
                std::lock_guard lk(mu);
                auto it = rooms.find(name);
                if (it == rooms.end()) continue;
                if (it->second.has_local()) mine = it->second.local->key;
                it->second.heard = Clock::now();
            }
            if (mine)
                publish_control(name, false, *mine);
            else
                ask(name);
        }
    }

    void on_tick() {
        const auto now = Clock::now();
        const bool refresh = now - last_refresh >= opt.refresh;
        if (refresh) last_refresh = now;
        std::vector<std::pair<std::string, ClaimKey>> claims;
        std::vector<std::string> stale;
        {
            std::lock_guard lk(mu);
            for (const auto& [name, st] : rooms) {
                if (refresh && st.has_local()) claims.emplace_back(name, st.local->key);
                const bool unsure = st.told_link_down && now - link_back >= claim_period();
                if (!st.has_local() && st.remote && st.viewers > 0 && (now - st.heard >= opt.expiry || unsure))
                    stale.push_back(name);
            }
        }
        if (link->up()) {
            for (const auto& [name, key] : claims) publish_control(name, false, key);
            for (const auto& name : stale) ask(name);
        }
        tick.expires_after(std::chrono::seconds(1));
        tick.async_wait([this](boost::system::error_code ec) {
            if (!ec) on_tick();
        });
    }
};

namespace {

class BusClaim final : public Claim {
public:
    BusClaim(BusRooms::Impl& impl, std::shared_ptr<LocalSender> s, std::unique_ptr<Claim> inner)
        : impl_(impl), s_(std::move(s)), inner_(std::move(inner)) {}

    ~BusClaim() override {
        inner_.reset();
        bool gone = false;
        {
            std::lock_guard lk(impl_.mu);
            auto it = impl_.rooms.find(s_->room);
            if (it != impl_.rooms.end() && it->second.local == s_) {
                it->second.local.reset();
                gone = !s_->replaced.load();
            }
        }
        if (gone) impl_.publish_control(s_->room, true, s_->key);
        impl_.post([&impl = impl_, room = s_->room] { impl.reconcile(room); });
    }

    void publish(MessagePtr packet) override {
        if (s_->replaced.load()) return;
        inner_->publish(packet);  // this node's viewers, directly
        std::uint64_t seq;
        {
            std::lock_guard lk(s_->mu);
            seq = ++s_->seq;
            s_->last = packet;
        }
        std::string bytes = s_->header_prefix;
        bytes += std::to_string(seq);
        bytes += '\n';
        bytes += packet->payload();
        impl_.link->publish(s_->packets_subject, bytes);
    }

private:
    BusRooms::Impl& impl_;
    std::shared_ptr<LocalSender> s_;
    std::unique_ptr<Claim> inner_;
};

class BusSubscription final : public Subscription {
public:
    BusSubscription(BusRooms::Impl& impl, std::string room, std::unique_ptr<Subscription> inner)
        : impl_(impl), room_(std::move(room)), inner_(std::move(inner)) {}
    ~BusSubscription() override {
        inner_.reset();
        {
            std::lock_guard lk(impl_.mu);
            auto it = impl_.rooms.find(room_);
            if (it != impl_.rooms.end() && it->second.viewers > 0) --it->second.viewers;
        }
        impl_.post([&impl = impl_, room = room_] { impl.reconcile(room); });
    }

private:
    BusRooms::Impl& impl_;
    std::string room_;
    std::unique_ptr<Subscription> inner_;
};

}  // namespace

BusRooms::BusRooms(std::unique_ptr<Rooms> local, BusOptions options, LogSink log) : impl_(std::make_shared<Impl>()) {
    Impl& m = *impl_;
    m.local = std::move(local);
    m.opt = std::move(options);
    m.log = log ? std::move(log) : [](const std::string&) {};
    NatsLinkOptions lo;
    lo.urls = m.opt.urls;
    lo.name = m.opt.node_name;
    lo.ca_file = m.opt.ca_file;
    lo.reconnect_wait = m.opt.reconnect_wait;
    m.work.emplace(m.io.get_executor());
    m.link.emplace(m.io.get_executor(), lo, [&m](LinkEvent e) { m.on_link(e); });
    m.link->subscribe(std::string(control_wildcard), m.io.get_executor(), [&m](BusMessage msg) { m.on_control(msg); });
    boost::asio::post(m.io, [&m] { m.on_tick(); });
    m.thread = std::thread([&m] { m.io.run(); });
}

BusRooms::~BusRooms() {
    Impl& m = *impl_;
    std::promise<void> done;
    boost::asio::post(m.io, [&] {
        m.tick.cancel();
        std::vector<std::unique_ptr<Claim>> stand_ins;
        {
            std::lock_guard lk(m.mu);
            for (auto& [name, st] : m.rooms)
                if (st.stand_in) stand_ins.push_back(std::move(st.stand_in));
        }
        m.link.reset();
        stand_ins.clear();
        // Whatever is still queued (a tick, a reconcile) would need the link: none of it runs.
        m.io.stop();
        done.set_value();
    });
    done.get_future().wait();
    m.thread.join();
}

std::unique_ptr<Claim> BusRooms::claim(const std::string& room, std::function<void()> on_replaced) {
    Impl& m = *impl_;
    auto s = std::make_shared<LocalSender>();
    s->room = room;
    s->packets_subject = packets_subject(room);
    s->on_replaced = std::move(on_replaced);

    std::lock_guard cl(m.claim_mu);
    {
        std::lock_guard lk(m.mu);
        RoomState& st = m.rooms[room];
        std::uint64_t t = std::max(now_us(), st.max_seen + 1);
        if (st.remote) t = std::max(t, st.remote->time + 1);
        s->key = ClaimKey{t, m.node, m.next_claim.fetch_add(1)};
        s->header_prefix = encode_packet_header({s->key, 0});
        s->header_prefix.resize(s->header_prefix.size() - 2);  // without "0\n"
        st.max_seen = t;
    }
    auto inner = m.local->claim(room, [s] { s->replace(); });
    {
        std::lock_guard lk(m.mu);
        RoomState& st = m.rooms[room];
        if (inner) {
            st.local = s;
            st.remote.reset();  // ours is newer than any other seen
        } else if (st.unused()) {
            m.rooms.erase(room);
        }
    }
    if (!inner) return nullptr;
    m.publish_control(room, false, s->key);
    m.post([&m, room] { m.reconcile(room); });
    return std::make_unique<BusClaim>(m, std::move(s), std::move(inner));
}

std::unique_ptr<Subscription> BusRooms::subscribe(const std::string& room, Viewer& viewer, unsigned worker) {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        ++m.rooms[room].viewers;
    }
    auto inner = m.local->subscribe(room, viewer, worker);
    if (!inner) {
        std::lock_guard lk(m.mu);
        auto it = m.rooms.find(room);
        if (it != m.rooms.end() && --it->second.viewers == 0 && it->second.unused()) m.rooms.erase(it);
        return nullptr;
    }
    m.post([&m, room] {
        m.reconcile(room);
        bool need = false;
        {
            std::lock_guard lk(m.mu);
            auto it = m.rooms.find(room);
            need = it != m.rooms.end() && !it->second.has_local() &&
                   (!it->second.stand_in || it->second.stand_in_seq == 0);
        }
        if (need) m.ask(room);
    });
    return std::make_unique<BusSubscription>(m, room, std::move(inner));
}

void BusRooms::announce(const std::string& room, SenderState state) { impl_->local->announce(room, state); }

std::vector<RoomInfo> BusRooms::list() const {
    auto out = impl_->local->list();
    std::lock_guard lk(impl_->mu);
    for (auto& info : out) {
        auto it = impl_->rooms.find(info.name);
        // A stand-in is not a sender connected here.
        if (it != impl_->rooms.end() && it->second.stand_in) info.sender = false;
    }
    return out;
}

bool BusRooms::bus_up() const { return impl_->link && impl_->link->up(); }

std::string BusRooms::metrics() const {
    const Impl& m = *impl_;
    const LinkStats s = m.link->stats();
    std::size_t remote_rooms = 0;
    {
        std::lock_guard lk(m.mu);
        for (const auto& [name, st] : m.rooms)
            if (st.stand_in) ++remote_rooms;
    }
    const MetricsText::Label node{"node", m.opt.node_name};
    MetricsText t;
    t.gauge("corvane_relay_bus_up", "1 while the link to the NATS bus is up.", s.up ? 1 : 0, node);
    t.counter("corvane_relay_bus_published_total", "Messages this node handed to the bus.", s.published, node);
    t.counter("corvane_relay_bus_received_total", "Messages this node took from the bus.", s.received, node);
    t.counter("corvane_relay_bus_dropped_total",
              "Messages not carried: refused while the link was down or its queue full, or dropped for a slow "
              "consumer.",
              s.dropped, node);
    t.counter("corvane_relay_bus_disconnects_total", "Times the link to the bus went down.", s.disconnects, node);
    t.counter("corvane_relay_bus_reconnects_total", "Times the link to the bus came back.", s.reconnects, node);
    t.counter("corvane_relay_bus_remote_packets_total", "Packets of senders on other nodes given to viewers here.",
              m.remote_packets.load(), node);
    t.gauge("corvane_relay_bus_remote_rooms", "Rooms whose sender is on another node and that have viewers here.",
            remote_rooms, node);
    t.counter("corvane_relay_bus_replaced_total", "Senders here replaced by a newer sender on another node.",
              m.replaced_by_remote.load(), node);
    t.counter("corvane_relay_bus_malformed_total", "Bus messages that could not be read.", m.malformed.load(), node);
    return t.text();
}

std::string BusRooms::health() const {
    return bus_up() ? std::string() : "the bus is down; this node serves its local rooms only\n";
}

std::string redact_url(const std::string& url) {
    auto scheme = url.find("://");
    auto start = scheme == std::string::npos ? 0 : scheme + 3;
    auto at = url.find('@', start);
    auto slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    return url.substr(0, start) + "***@" + url.substr(at + 1);
}

}  // namespace corvane::relay
