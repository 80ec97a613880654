#pragma once

// The insides of BusRooms, shared by its two halves: bus_rooms.cpp, what the connections' threads call (claims,
// subscriptions, the figures), and bus_rooms_sync.cpp, what the bus thread does to keep this node's rooms in
// step with the other nodes' (their claims and packets, questions for the last packet, the link going down and
// coming back, the tick).

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "relay/bus_rooms.h"
#include "relay/bus_subjects.h"
#include "relay/nats_link.h"

namespace corvane::relay {

using Clock = std::chrono::steady_clock;

// A sender of this node, shared by its claim and the room's record.
struct LocalSender {
    std::string room;
    ClaimKey key;
    std::string packets_subject;
    std::string messages_subject;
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

// A relay message from the node of a room's sender that came before the packet it follows.
struct HeldMessage {
    std::uint64_t after = 0;  // that packet's sequence number
    MessagePtr message;
    Clock::time_point since;
};

struct RoomState {
    std::shared_ptr<LocalSender> local;  // this node's sender, if it has one
    std::size_t viewers = 0;             // this node's viewers
    std::optional<ClaimKey> remote;      // the sender on another node, as far as known
    Clock::time_point heard{};           // when that sender was last heard of
    std::uint64_t max_seen = 0;          // the latest claim time seen for the room

    // Touched on the bus thread only (under the lock all the same).
    NatsLink::SubscriptionId packets_sub = 0;
    NatsLink::SubscriptionId messages_sub = 0;
    NatsLink::SubscriptionId last_sub = 0;
    std::unique_ptr<Claim> stand_in;  // this node's claim on behalf of the remote sender, for its viewers
    ClaimKey stand_in_for{};
    std::uint64_t stand_in_seq = 0;
    std::deque<HeldMessage> held;  // for the stand-in's viewers, in the order they came; a few at most
    bool told_link_down = false;
    bool asking = false;

    bool has_local() const { return local && !local->replaced.load(); }
    bool unused() const {
        return !local && viewers == 0 && !stand_in && packets_sub == 0 && messages_sub == 0 && last_sub == 0 && !asking;
    }
};

struct BusRooms::Impl {
    Impl();

    std::unique_ptr<Rooms> local;
    BusOptions opt;
    LogSink log;
    const std::uint64_t node;  // this node, in every claim it makes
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
    std::atomic<std::uint64_t> remote_messages{0};
    std::atomic<std::uint64_t> replaced_by_remote{0};
    std::atomic<std::uint64_t> malformed{0};

    void post(std::function<void()> f) { boost::asio::post(io, std::move(f)); }

    void publish_control(const std::string& room, bool gone, const ClaimKey& key) {
        link->publish(control_subject(room), encode_control({gone, key}));
    }

    // Brings a room's subscriptions and stand-in in line with what the node has. Bus thread.
    void reconcile(const std::string& room);

    // After the link came back: the viewers who were told it was down hear how the room stands now.
    void recover(const std::string& room);

    // What another node says about a room's sender: a claim or a departure. Bus thread.
    void on_claim(const std::string& room, const Control& c);

    // A claim or a departure as it came over the bus; what cannot be read is counted. Bus thread.
    void on_control(const BusMessage& m);

    // A packet of a sender on another node, for this node's viewers of the room. Bus thread.
    void on_packet(const std::string& room, const BusMessage& m);

    // Hands a remote packet to this node's viewers, once and in order.
    void deliver(const std::string& room, const PacketHeader& h, std::string_view payload);

    // One of the relay's own messages about a room, from the node of its sender. Bus thread.
    void on_message(const std::string& room, const BusMessage& m);

    // Tells this node's viewers the held messages of a room whose packet has come; all of them when `all` (the
    // packet is not coming: it was lost, or the stand-in goes). Bus thread.
    void release_held(const std::string& room, bool all);

    // Another node asks for the last packet of this node's sender.
    void on_question(const std::string& room, const BusMessage& m);

    // Asks the node of the room's sender for its last packet (and so learns who holds the room).
    void ask(const std::string& room);

    // The answer to ask(); none when nobody answered in time. Bus thread.
    void on_answer(const std::string& room, std::optional<std::string> answer);

    // The link went down, came up or came back. Bus thread.
    void on_link(LinkEvent e);

    // Once a second: repeats this node's claims every `refresh` and asks after remote senders not heard of for
    // `expiry`. Bus thread.
    void on_tick();
};

}  // namespace corvane::relay
