#pragma once

#include "relay/rooms.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::relay {

struct BusOptions {
    std::vector<std::string> urls;  // the NATS servers
    std::string node_name;          // in logs, metrics and the server's connection list
    std::string ca_file;            // TLS to the NATS servers, trusting these CA certificates
    std::chrono::milliseconds request_timeout{500};
    std::chrono::milliseconds reconnect_wait{250};
    std::chrono::milliseconds refresh{5000};  // a node repeats its senders' claims this often
    std::chrono::milliseconds expiry{15000};  // a remote sender not heard of for this long is asked after
};

// Rooms carried between relay nodes over NATS, around this node's own rooms. A local sender's packets reach
// local viewers directly and are published for other nodes; a node listens to a room's packets only while it
// has viewers of it, and hands them to its own rooms through a stand-in claim for the remote sender; the
// relay's own messages about a room (laps) travel the same way, on a subject of their own. One sender
// per room across the cluster: the greatest claim (ClaimKey) wins and the nodes of the others close them.
// All bus traffic is handled on a thread of this object; the connections' threads only publish.
class BusRooms final : public Rooms {
public:
    using LogSink = std::function<void(const std::string& line)>;

    BusRooms(std::unique_ptr<Rooms> local, BusOptions options, LogSink log);
    ~BusRooms() override;

    std::unique_ptr<Claim> claim(const std::string& room, std::function<void()> on_replaced) override;
    std::unique_ptr<Subscription> subscribe(const std::string& room, Viewer& viewer, unsigned worker) override;
    void announce(const std::string& room, SenderState state) override;
    // The room's viewers on every node. Laps are found where the sender streams and its packets are recorded:
    // this node's viewers hear at once, and while this node holds the room the message goes over the bus to the
    // others, which take it only from the node of the room's current sender and hand it on after the packet it
    // followed here. Unlike a packet it is not kept as the room's last one.
    void tell(const std::string& room, MessagePtr message) override;
    std::vector<RoomInfo> list() const override;

    bool bus_up() const;
    // The bus figures in the Prometheus text format.
    std::string metrics() const override;
    // Empty while the bus is up; otherwise a line saying that only local rooms are served.
    std::string health() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A NATS URL without what it carries between "//" and "@" (user and password), fit for a log line.
std::string redact_url(const std::string& url);

}  // namespace corvane::relay
