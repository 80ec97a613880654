#pragma once

// The relay's rooms, seen from the connections: a sender claims a room and publishes into it, a viewer
// subscribes to it. The in-process implementation is LocalRooms (local_rooms.h); a link between relay nodes
// can wrap it (a decorator that also carries claims, packets and states over a bus) without the connections
// noticing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

// One message on its way to viewers, built once where it enters this node and then shared read-only by every
// viewer: a complete server-to-client WebSocket text frame (unmasked, so its bytes are the same for all).
class Message {
public:
    static std::shared_ptr<const Message> text(std::string_view payload);

    std::string_view frame() const { return {bytes_, size_}; }            // header and payload
    std::string_view payload() const { return frame().substr(header_); }  // as the sender sent it

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

protected:
    // Only text() makes one: the bytes lie in the same allocation as the message and its count.
    Message(const char* bytes, std::size_t size, std::size_t header) : bytes_(bytes), size_(size), header_(header) {}
    ~Message() = default;

private:
    const char* bytes_;
    std::size_t size_;
    std::size_t header_;
};
using MessagePtr = std::shared_ptr<const Message>;

// What viewers are told about the room's sender.
enum class SenderState { none, connected, gone, link_down };
// The relay's own message for a state, e.g. {"relay":"state","sender":"connected"}; built once a process.
const MessagePtr& state_message(SenderState state);
// Whether a text starts like one of the relay's own messages, as the page tells them apart: `{`, white space,
// `"relay"`, white space, `:` (white space as JavaScript's \s has it). A sender may not send such a text.
bool looks_like_relay_message(std::string_view text);

// A viewer as the rooms see it. Each call comes on the thread of the worker the viewer subscribed on, one at a
// time and in the room's order; it must return quickly (queue the message, never block).
class Viewer {
public:
    virtual ~Viewer() = default;
    // The fan-out fetches a viewer's first three cache lines ahead of this call: what it reads belongs there.
    virtual void deliver(const MessagePtr& message) = 0;
    // `count` packets of the room were passed over for this viewer for newer ones (the relay could not give it
    // every packet in time); counted, never delivered.
    virtual void skipped(std::uint64_t count) { (void)count; }
};

// A sender's hold on a room. Destroying it releases the room (viewers hear "gone" unless it was replaced).
class Claim {
public:
    virtual ~Claim() = default;
    // A packet, forwarded to the room's viewers and kept as the room's last packet. Ignored once replaced.
    virtual void publish(MessagePtr packet) = 0;

    // The memory publish() on worker `worker` reaches first, for a caller that fetches it into the cache while it
    // waits on something else, its socket say; with thousands of rooms, each is out of the cache by its next
    // packet. Valid while the claim lives; nulls where there is nothing to tell.
    using Hot = std::array<const void*, 4>;
    virtual Hot hot(unsigned /*worker*/) const { return {}; }
};

// A viewer's place in a room. Destroy it on the viewer's worker thread, before the viewer itself; no call to
// the viewer starts after that.
class Subscription {
public:
    virtual ~Subscription() = default;
};

struct RoomInfo {
    std::string name;
    bool sender = false;
    std::size_t viewers = 0;
    std::uint64_t packets = 0;  // published since the room was made
};

class Rooms {
public:
    virtual ~Rooms() = default;

    // Takes `room` for a new sender. A previous holder is replaced: its `on_replaced` is called once, on any
    // thread and without locks held, and its claim publishes nothing more. Null when no room can be made (the
    // limit on rooms).
    virtual std::unique_ptr<Claim> claim(const std::string& room, std::function<void()> on_replaced) = 0;

    // Subscribes `viewer`, which lives on worker `worker` and calls this from that worker's thread. The viewer
    // gets the room's state message first, then the room's last packet if it has one, then live packets. Null
    // when a limit is reached (viewers in the room, viewers in all, or rooms).
    virtual std::unique_ptr<Subscription> subscribe(const std::string& room, Viewer& viewer, unsigned worker) = 0;

    // Tells a room's viewers a state only something outside these rooms knows of (e.g. a bus link down).
    virtual void announce(const std::string& room, SenderState state) = 0;

    // Sends one of the relay's own messages (e.g. a lap just completed) to the room's viewers, in the room's
    // order; unlike a packet it is not kept as the room's last one. Nothing when nobody watches. Rooms that span
    // several nodes carry it to the viewers on the others too (BusRooms).
    virtual void tell(const std::string& room, MessagePtr message) = 0;

    // The rooms that exist now, for the logs and the metrics.
    virtual std::vector<RoomInfo> list() const = 0;

    // What the rooms add to /metrics (Prometheus text) and to /healthz (a line about something amiss that
    // still lets the node serve); nothing for the rooms of one process.
    virtual std::string metrics() const { return {}; }
    virtual std::string health() const { return {}; }
};

}  // namespace corvane::relay
