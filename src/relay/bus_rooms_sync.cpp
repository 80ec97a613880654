// What the bus thread does: keeps this node's rooms in step with the other nodes' (see bus_rooms_impl.h).
#include "relay/bus_rooms_impl.h"

namespace corvane::relay {

// Brings a room's subscriptions and stand-in in line with what the node has. Bus thread.
void BusRooms::Impl::reconcile(const std::string& room) {
    std::lock_guard cl(claim_mu);
    std::unique_ptr<Claim> dropped;
    std::deque<HeldMessage> held;  // the messages of a stand-in that goes or follows another sender now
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
        if (want_packets && st.messages_sub == 0)
            st.messages_sub = link->subscribe(messages_subject(room), io.get_executor(),
                                              [this, room](BusMessage m) { on_message(room, m); });
        if (!want_packets && st.messages_sub != 0) {
            link->unsubscribe(st.messages_sub);
            st.messages_sub = 0;
        }
        if (local_sender && st.last_sub == 0)
            st.last_sub = link->subscribe(last_subject(room), io.get_executor(),
                                          [this, room](BusMessage m) { on_question(room, m); });
        if (!local_sender && st.last_sub != 0) {
            link->unsubscribe(st.last_sub);
            st.last_sub = 0;
        }
        const bool want_stand_in = st.viewers > 0 && !local_sender && st.remote;
        if (!want_stand_in && st.stand_in) {
            dropped = std::move(st.stand_in);
            held.swap(st.held);
        }
        if (st.stand_in && st.stand_in_for != *st.remote) {
            st.stand_in_for = *st.remote;
            st.stand_in_seq = 0;
            held.swap(st.held);
        }
        make = want_stand_in && !st.stand_in;
    }
    // The packets these waited for are not coming now; they were the room's news all the same.
    for (auto& h : held) {
        remote_messages.fetch_add(1);
        local->tell(room, std::move(h.message));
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
void BusRooms::Impl::recover(const std::string& room) {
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
void BusRooms::Impl::on_claim(const std::string& room, const Control& c) {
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

// A claim or a departure as it came over the bus; what cannot be read is counted.
void BusRooms::Impl::on_control(const BusMessage& m) {
    auto room = room_of_control_subject(m.subject);
    auto c = parse_control(m.data);
    if (!room || !c) {
        malformed.fetch_add(1);
        return;
    }
    on_claim(*room, *c);
}

void BusRooms::Impl::on_packet(const std::string& room, const BusMessage& m) {
    auto parsed = parse_packet(m.data);
    if (!parsed) {
        malformed.fetch_add(1);
        return;
    }
    const auto& [h, at] = *parsed;
    const std::string_view payload = std::string_view(m.data).substr(at);
    Claim* target = nullptr;
    bool learned = false, told_down = false, release = false;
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
            release = !st.held.empty() && st.held.front().after <= h.seq;
        }
    }
    if (target) {
        remote_packets.fetch_add(1);
        target->publish(Message::text(payload));
        if (release) release_held(room, false);
        return;
    }
    if (learned) reconcile(room);
    if (told_down) recover(room);
    deliver(room, h, payload);
}

// Hands a remote packet to this node's viewers, once and in order.
void BusRooms::Impl::deliver(const std::string& room, const PacketHeader& h, std::string_view payload) {
    Claim* target = nullptr;
    bool release = false;
    {
        std::lock_guard lk(mu);
        auto it = rooms.find(room);
        if (it == rooms.end()) return;
        RoomState& st = it->second;
        if (!st.stand_in || st.stand_in_for != h.key || h.seq <= st.stand_in_seq) return;
        st.stand_in_seq = h.seq;
        target = st.stand_in.get();  // only this thread ends stand-ins
        release = !st.held.empty() && st.held.front().after <= h.seq;
    }
    remote_packets.fetch_add(1);
    target->publish(Message::text(payload));
    if (release) release_held(room, false);
}

// One of the relay's own messages about a room, from the node of its sender. Bus thread.
void BusRooms::Impl::on_message(const std::string& room, const BusMessage& m) {
    constexpr std::size_t max_held = 8;  // laps come a minute apart: a lost packet, not a queue, holds them
    auto parsed = parse_packet(m.data);
    const std::string_view text = parsed ? std::string_view(m.data).substr(parsed->second) : std::string_view();
    // Only the relay's messages travel here; anything else would reach the viewers as if it were a packet.
    if (!parsed || !looks_like_relay_message(text)) {
        malformed.fetch_add(1);
        return;
    }
    const PacketHeader& h = parsed->first;
    MessagePtr message = Message::text(text);
    bool overflow = false;
    {
        std::lock_guard lk(mu);
        auto it = rooms.find(room);
        if (it == rooms.end()) return;
        RoomState& st = it->second;
        // Only the node of the room's current sender speaks for the room, as with its packets.
        if (!st.stand_in || st.stand_in_for != h.key) return;
        // Its own subject may outrun the packets: it waits for the packet it followed on the sender's node.
        if (!st.held.empty() || h.seq > st.stand_in_seq) {
            st.held.push_back({h.seq, std::move(message), Clock::now()});
            overflow = st.held.size() > max_held;
            if (!overflow) return;
        }
    }
    if (overflow) return release_held(room, true);
    remote_messages.fetch_add(1);
    local->tell(room, std::move(message));
}

void BusRooms::Impl::release_held(const std::string& room, bool all) {
    std::vector<MessagePtr> out;
    {
        std::lock_guard lk(mu);
        auto it = rooms.find(room);
        if (it == rooms.end()) return;
        RoomState& st = it->second;
        while (!st.held.empty() && (all || st.held.front().after <= st.stand_in_seq)) {
            out.push_back(std::move(st.held.front().message));
            st.held.pop_front();
        }
    }
    for (auto& m : out) {
        remote_messages.fetch_add(1);
        local->tell(room, std::move(m));
    }
}

// Another node asks for the last packet of this node's sender.
void BusRooms::Impl::on_question(const std::string& room, const BusMessage& m) {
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
void BusRooms::Impl::ask(const std::string& room) {
    {
        std::lock_guard lk(mu);
        auto it = rooms.find(room);
        if (it == rooms.end() || it->second.asking || it->second.has_local() || it->second.viewers == 0) return;
        it->second.asking = true;
    }
    link->request(last_subject(room), "", opt.request_timeout,
                  [this, room](std::optional<std::string> answer) { on_answer(room, std::move(answer)); });
}

void BusRooms::Impl::on_answer(const std::string& room, std::optional<std::string> answer) {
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

void BusRooms::Impl::on_link(LinkEvent e) {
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

void BusRooms::Impl::on_tick() {
    const auto now = Clock::now();
    const bool refresh = now - last_refresh >= opt.refresh;
    if (refresh) last_refresh = now;
    std::vector<std::pair<std::string, ClaimKey>> claims;
    std::vector<std::string> stale, overdue;
    {
        std::lock_guard lk(mu);
        for (const auto& [name, st] : rooms) {
            if (refresh && st.has_local()) claims.emplace_back(name, st.local->key);
            // A message waits a second at most for its packet: the packet was lost, or the sender went quiet.
            if (!st.held.empty() && now - st.held.front().since >= std::chrono::seconds(1)) overdue.push_back(name);
            const bool unsure = st.told_link_down && now - link_back >= claim_period();
            if (!st.has_local() && st.remote && st.viewers > 0 && (now - st.heard >= opt.expiry || unsure))
                stale.push_back(name);
        }
    }
    for (const auto& name : overdue) release_held(name, true);
    if (link->up()) {
        for (const auto& [name, key] : claims) publish_control(name, false, key);
        for (const auto& name : stale) ask(name);
    }
    tick.expires_after(std::chrono::seconds(1));
    tick.async_wait([this](boost::system::error_code ec) {
        if (!ec) on_tick();
    });
}

}  // namespace corvane::relay
