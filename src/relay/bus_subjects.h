#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

// One subject token for a room: lower-case hex of its bytes. Any room text (spaces, dots, '*', '>', any
// UTF-8) gives a valid token, and two rooms never share one.
std::string room_token(std::string_view room);
// The room back from its token; nothing when the text is not one.
std::optional<std::string> room_from_token(std::string_view token);

// Subjects of a room on the bus: its packets, the relay's own messages about it (e.g. a lap, found on the node
// of its sender), its sender's claims and departures (every node listens to all rooms' control subjects), and
// the questions for its last packet (answered by the node of its sender).
std::string packets_subject(std::string_view room);
std::string messages_subject(std::string_view room);
std::string control_subject(std::string_view room);
std::string last_subject(std::string_view room);
inline constexpr std::string_view control_wildcard = "corvane.ctl.*";
// The room of a control subject, if it is one.
std::optional<std::string> room_of_control_subject(std::string_view subject);

// Which sender holds a room, cluster-wide. The greatest claim wins: a later claim, and on a tie the node with
// the greater id. A node makes its claim later than every claim it has seen for the room, so a sender that
// connects after another replaces it even when the nodes' clocks disagree.
struct ClaimKey {
    std::uint64_t time = 0;  // microseconds since the epoch
    std::uint64_t node = 0;  // random per relay process
    std::uint64_t n = 0;     // numbers the node's claims
    auto operator<=>(const ClaimKey&) const = default;
};

// Control messages: "claim TIME NODE N" and "gone TIME NODE N".
struct Control {
    bool gone = false;
    ClaimKey key;
};
std::string encode_control(const Control& c);
std::optional<Control> parse_control(std::string_view text);

// A packet on the bus, and the answer to a question for the last packet: "TIME NODE N SEQ\n" then the packet
// as the sender sent it. SEQ counts the claim's packets from 1; 0 in an answer means none yet. A relay message
// has the same form, its SEQ the claim's last packet before it (0: none), so that it can follow that packet.
struct PacketHeader {
    ClaimKey key;
    std::uint64_t seq = 0;
};
std::string encode_packet_header(const PacketHeader& h);
// The header and where the packet starts, if the text begins with a header.
std::optional<std::pair<PacketHeader, std::size_t>> parse_packet(std::string_view text);

}  // namespace corvane::relay
