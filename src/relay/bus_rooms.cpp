#include "relay/bus_rooms.h"

#include <future>
#include <random>

#include "relay/bus_rooms_impl.h"
#include "relay/metrics.h"

namespace corvane::relay {

namespace {

// Wall-clock time, since claims of different nodes are compared and a steady clock's zero point
// differs between machines.
std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::uint64_t random_node_id() {
    std::random_device rd;
    // Zero is drawn again, so a node's id is never zero; two 32-bit draws fill the upper and lower
    // halves.
    std::uint64_t id = 0;
    while (id == 0) id = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return id;
}

class BusClaim final : public Claim {
public:
    BusClaim(BusRooms::Impl& impl, std::shared_ptr<LocalSender> s, std::unique_ptr<Claim> inner)
        : impl_(impl), s_(std::move(s)), inner_(std::move(inner)) {}

    ~BusClaim() override {
        // The local claim ends first, with `mu` not held; the room's record is cleared after it.
        inner_.reset();
        bool gone = false;
        {
            std::lock_guard lk(impl_.mu);
            auto it = impl_.rooms.find(s_->room);
            // A newer sender may already be in the record; comparing pointers keeps a claim that
            // ends late from clearing its successor.
            if (it != impl_.rooms.end() && it->second.local == s_) {
                it->second.local.reset();
                // A replaced sender leaves without a departure notice, because the room has passed
                // to another.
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
            // Number and packet change together under this lock, so the bus thread's answer to a
            // question pairs them correctly. The first packet gets 1, which leaves 0 to mean that
            // there has been none.
            std::lock_guard lk(s_->mu);
            seq = ++s_->seq;
            s_->last = packet;
        }
        // For the seventh packet this adds "7\n" and the payload to the stored prefix, so the key
        // is not encoded again for each packet.
        std::string bytes = s_->header_prefix;
        bytes += std::to_string(seq);
        bytes += '\n';
        bytes += packet->payload();
        impl_.link->publish(s_->packets_subject, bytes);
    }

    Hot hot(unsigned worker) const override { return inner_->hot(worker); }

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
        // The count falls only after the local subscription has ended, so the room stays wanted
        // while the viewer can still be served.
        inner_.reset();
        {
            std::lock_guard lk(impl_.mu);
            auto it = impl_.rooms.find(room_);
            if (it != impl_.rooms.end() && it->second.viewers > 0) --it->second.viewers;
        }
        // The room name is copied, as this object may be gone when the reconcile runs.
        impl_.post([&impl = impl_, room = room_] { impl.reconcile(room); });
    }

private:
    BusRooms::Impl& impl_;
    std::string room_;
    std::unique_ptr<Subscription> inner_;
};

}  // namespace

BusRooms::Impl::Impl() : node(random_node_id()) {}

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
    // Keeps run() from returning while nothing is queued.
    m.work.emplace(m.io.get_executor());
    m.link.emplace(m.io.get_executor(), lo, [&m](LinkEvent e) { m.on_link(e); });
    m.link->subscribe(std::string(control_wildcard), m.io.get_executor(), [&m](BusMessage msg) { m.on_control(msg); });
    boost::asio::post(m.io, [&m] { m.on_tick(); });
    // Started last: what is queued on `io` above cannot run before the members it uses are set up.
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
            // Moved out under the lock but destroyed after its release, once the link is gone.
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
    // The join also makes sure the handler has left set_value() before `done` is destroyed.
    m.thread.join();
}

std::unique_ptr<Claim> BusRooms::claim(const std::string& room, std::function<void()> on_replaced) {
    Impl& m = *impl_;
    auto s = std::make_shared<LocalSender>();
    s->room = room;
    s->packets_subject = packets_subject(room);
    s->messages_subject = messages_subject(room);
    s->on_replaced = std::move(on_replaced);

    std::lock_guard cl(m.claim_mu);
    {
        std::lock_guard lk(m.mu);
        RoomState& st = m.rooms[room];
        // The time must exceed any seen for the room, even if this node's clock is behind: with
        // the clock at 1000 and `max_seen` at 1200, the claim gets 1201.
        std::uint64_t t = std::max(now_us(), st.max_seen + 1);
        if (st.remote) t = std::max(t, st.remote->time + 1);
        // The counter keeps this node's keys distinct even when two rooms are claimed in the same
        // microsecond.
        s->key = ClaimKey{t, m.node, m.next_claim.fetch_add(1)};
        s->header_prefix = encode_packet_header({s->key, 0});
        s->header_prefix.resize(s->header_prefix.size() - 2);  // without "0\n"
        st.max_seen = t;
    }
    // `mu` is released during this call, since ending an older claim in response to its
    // replacement takes that lock.
    auto inner = m.local->claim(room, [s] { s->replace(); });
    {
        std::lock_guard lk(m.mu);
        // Looked up afresh: while `mu` was free, a failed subscribe may have erased the entry, and
        // the earlier reference with it.
        RoomState& st = m.rooms[room];
        if (inner) {
            st.local = s;
            st.remote.reset();  // ours is newer than any other seen
        } else if (st.unused()) {
            m.rooms.erase(room);
        }
    }
    if (!inner) return nullptr;
    // Sent once the record holds the new key, so a rival claim that comes back is compared with
    // this one.
    m.publish_control(room, false, s->key);
    m.post([&m, room] { m.reconcile(room); });
    return std::make_unique<BusClaim>(m, std::move(s), std::move(inner));
}

std::unique_ptr<Subscription> BusRooms::subscribe(const std::string& room, Viewer& viewer, unsigned worker) {
    Impl& m = *impl_;
    {
        std::lock_guard lk(m.mu);
        // Counted before the local subscribe, so that the entry is not erased as unused in the
        // meantime.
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
            // The last packet is asked for only if no remote one has been delivered yet. With
            // `stand_in_seq` at 42 the local rooms have already been given one.
            need = it != m.rooms.end() && !it->second.has_local() &&
                   (!it->second.stand_in || it->second.stand_in_seq == 0);
        }
        if (need) m.ask(room);
    });
    return std::make_unique<BusSubscription>(m, room, std::move(inner));
}

// Stays on this node; nothing goes over the bus.
void BusRooms::announce(const std::string& room, SenderState state) { impl_->local->announce(room, state); }

void BusRooms::tell(const std::string& room, MessagePtr message) {
    Impl& m = *impl_;
    m.local->tell(room, message);
    std::shared_ptr<LocalSender> s;
    {
        std::lock_guard lk(m.mu);
        auto it = m.rooms.find(room);
        if (it != m.rooms.end() && it->second.has_local()) s = it->second.local;
    }
    // Only the node that holds the room speaks for it: news of a sender that has gone or been replaced stays here.
    if (!s) return;
    std::uint64_t after;
    {
        std::lock_guard lk(s->mu);
        // The message carries the number of the packet it follows. If that is 41, a node that has
        // delivered only 40 holds the message until 41 comes.
        after = s->seq;
    }
    std::string bytes = encode_packet_header({s->key, after});
    bytes += message->payload();
    m.link->publish(s->messages_subject, bytes);
}

std::vector<RoomInfo> BusRooms::list() const {
    auto out = impl_->local->list();
    std::lock_guard lk(impl_->mu);
    for (auto& info : out) {
        // The local list was taken before the lock, so a room in it may have no entry here by now.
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
        // Held for the count alone, so building the text does not hold up the threads that need
        // the table.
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
    t.counter("corvane_relay_bus_remote_messages_total",
              "The relay's messages (laps) from the nodes of senders elsewhere given to viewers here.",
              m.remote_messages.load(), node);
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
