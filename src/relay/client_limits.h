#pragma once

// Limits per client address, so that one address (a scanner, a flood) cannot use up what every other client
// shares: open connections, new connections a second, handshakes not yet done, and failures (wrong keys or
// tokens, probes of rooms without a sender) a minute. Thread-safe; a connection's share is held by a Slot.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::relay {

struct ClientLimitSettings {
    std::size_t max_connections = 200;    // open at once from one address
    double connect_rate = 20;             // new connections a second, on average
    double connect_burst = 100;           // and at once
    std::size_t max_half_open = 32;       // connections still in TLS or before their first request is read
    double failures_per_minute = 30;      // refused keys and tokens, watches of rooms without a sender
    std::size_t max_addresses = 100'000;  // addresses tracked at once; past it, new addresses are refused
};

// One client as the limits count it: an IPv4 address, or the /64 network of an IPv6 address (one host
// commonly holds a whole /64, so counting single IPv6 addresses would count nothing).
std::string client_key(const boost::asio::ip::address& address);

// The client behind trusted proxies: X-Forwarded-For read from the right, skipping the proxies' own
// addresses. Null when the header names no valid address beyond them.
std::optional<boost::asio::ip::address> forwarded_client(std::string_view x_forwarded_for,
                                                         const std::vector<boost::asio::ip::address>& trusted);

class ClientLimits {
public:
    using Clock = std::chrono::steady_clock;
    enum class Limit { connections, rate, half_open, failures, addresses, count_ };
    static const char* name(Limit limit);  // for /metrics: connections, rate, half_open, failures, addresses

    explicit ClientLimits(ClientLimitSettings settings);
    ~ClientLimits();
    ClientLimits(const ClientLimits&) = delete;
    ClientLimits& operator=(const ClientLimits&) = delete;

    // A connection's share of its address: open, and half-open until handshake_done(). Released when it goes.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        void handshake_done();
        const std::string& key() const { return key_; }

    private:
        friend class ClientLimits;
        Slot(ClientLimits* limits, std::string key) : limits_(limits), key_(std::move(key)) {}
        ClientLimits* limits_;
        std::string key_;
        bool half_open_ = true;
    };

    struct Verdict {
        std::optional<Slot> slot;     // set when admitted
        Limit limit = Limit::count_;  // which limit refused it
        bool log = false;             // the first refusal of this address this minute: worth one log line
    };

    // A new connection from `key`: counts it against the connection limits.
    Verdict connect(const std::string& key, Clock::time_point now);
    // A failure of `key` (a refused key or token, a probe); true when the address is now past its limit.
    // `log` as in Verdict.
    bool failure(const std::string& key, Clock::time_point now, bool& log);
    // Whether `key` is past its failure limit, without counting anything: such a client is refused at once.
    bool failing(const std::string& key, Clock::time_point now, bool& log);

    // Forgets addresses with nothing open and nothing left to count against them. Call now and then.
    void sweep(Clock::time_point now);

    std::size_t addresses() const;
    std::uint64_t refusals(Limit limit) const;

private:
    struct Entry;
    Entry* find_or_add(const std::string& key, Clock::time_point now);  // mutex_ held; null when full
    bool refuse(Entry& e, Limit limit, Clock::time_point now);          // mutex_ held; counts, says if to log
    void release(const std::string& key, bool half_open);
    void finish_handshake(const std::string& key);

    const ClientLimitSettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
    std::uint64_t refusals_[static_cast<int>(Limit::count_)] = {};
    Clock::time_point full_logged_{};
};

}  // namespace corvane::relay
