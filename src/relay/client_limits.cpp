/*
 * Counts what each client key has open and how fast it connects and fails, and refuses what passes
 * the settings. connect() hands an admitted connection a Slot, whose handshake_done() and
 * destructor give the counts back, so the ClientLimits object must outlive its slots. Failures are
 * a separate path: failure() spends a token, failing() only looks. sweep() drops idle keys and so
 * makes room under max_addresses.
 */
#include "relay/client_limits.h"

#include <algorithm>

namespace corvane::relay {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

// A token bucket: `tokens` refill at `rate` a second up to `cap`.
struct Bucket {
    double tokens;
    ClientLimits::Clock::time_point at;

    // Threads can take their time before they get the lock, so an older one may follow a newer
    // one; the stored time then stays, and no stretch is credited twice. At rate 20, 0.25 s adds 5
    // tokens.
    void refill(double rate, double cap, ClientLimits::Clock::time_point now) {
        if (now > at) tokens = std::min(cap, tokens + std::chrono::duration<double>(now - at).count() * rate);
        at = std::max(at, now);
    }
};

}  // namespace

struct ClientLimits::Entry {
    std::size_t open = 0;
    std::size_t half_open = 0;
    Bucket connects;
    Bucket failures;
    std::optional<Clock::time_point> logged;
};

std::string client_key(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // An IPv4 client on an IPv6 socket gets the key it has over plain IPv4.
        if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

std::optional<boost::asio::ip::address> forwarded_client(std::string_view header,
                                                         const std::vector<boost::asio::ip::address>& trusted) {
    // With "a, b, p" and only p trusted, p is skipped and b returned; a is not looked at. An empty
    // part, as after a closing comma, fails to parse and gives nothing.
    while (!header.empty()) {
        const auto comma = header.rfind(',');
        std::string_view part = comma == std::string_view::npos ? header : header.substr(comma + 1);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(std::string(part), ec);
        if (ec) return std::nullopt;  // a hop we cannot read: nothing left of it is to be believed
        if (std::find(trusted.begin(), trusted.end(), address) == trusted.end()) return address;
    }
    return std::nullopt;
}

const char* ClientLimits::name(Limit limit) {
    switch (limit) {
        case Limit::connections:
            return "connections";
        case Limit::rate:
            return "rate";
        case Limit::half_open:
            return "half_open";
        case Limit::failures:
            return "failures";
        case Limit::addresses:
            return "addresses";
        case Limit::count_:
            break;
    }
    return "unknown";
}

ClientLimits::ClientLimits(ClientLimitSettings settings) : settings_(settings) {}
ClientLimits::~ClientLimits() = default;

ClientLimits::Entry* ClientLimits::find_or_add(const std::string& key, Clock::time_point now) {
    if (auto it = entries_.find(key); it != entries_.end()) return it->second.get();
    if (entries_.size() >= settings_.max_addresses) return nullptr;
    auto e = std::make_unique<Entry>();
    // Both buckets start full, which is what lets sweep() forget an entry with full buckets
    // without changing a later answer.
    e->connects = {settings_.connect_burst, now};
    e->failures = {settings_.failures_per_minute, now};
    return entries_.emplace(key, std::move(e)).first->second.get();
}

// Counts each refusal but logs one a minute per client, whichever limit it was: of refusals at 0,
// 30 and 60 seconds, the first and third are logged.
bool ClientLimits::refuse(Entry& e, Limit limit, Clock::time_point now) {
    ++refusals_[static_cast<int>(limit)];
    if (e.logged && now - *e.logged < kLogEvery) return false;
    e.logged = now;
    return true;
}

ClientLimits::Verdict ClientLimits::connect(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Verdict v;
    Entry* e = find_or_add(key, now);
    if (!e) {
        ++refusals_[static_cast<int>(Limit::addresses)];
        v.limit = Limit::addresses;
        // There is no entry to keep the time in, so one timestamp serves all addresses turned away
        // by a full table.
        v.log = now - full_logged_ >= kLogEvery;
        if (v.log) full_logged_ = now;
        return v;
    }
    e->connects.refill(settings_.connect_rate, settings_.connect_burst, now);
    e->failures.refill(settings_.failures_per_minute / 60.0, settings_.failures_per_minute, now);
    // A refusal takes no token, so a client at its connection limit does not use up its rate as
    // well.
    if (e->open >= settings_.max_connections) {
        v.limit = Limit::connections;
    } else if (e->half_open >= settings_.max_half_open) {
        v.limit = Limit::half_open;
    } else if (e->connects.tokens < 1.0) {
        v.limit = Limit::rate;
    } else {
        e->connects.tokens -= 1.0;
        ++e->open;
        ++e->half_open;
        // The temporary is moved from, so its destructor finds a null limits_ and does nothing;
        // otherwise it would call release() and lock mutex_ again on this thread.
        v.slot.emplace(Slot(this, key));
        return v;
    }
    v.log = refuse(*e, v.limit, now);
    return v;
}

bool ClientLimits::failure(const std::string& key, Clock::time_point now, bool& log) {
    std::lock_guard lock(mutex_);
    log = false;
    Entry* e = find_or_add(key, now);
    if (!e) return true;
    e->failures.refill(settings_.failures_per_minute / 60.0, settings_.failures_per_minute, now);
    // At 30 a minute, 30 failures at once pass, the 31st is refused, and a token returns every 2
    // seconds.
    if (e->failures.tokens >= 1.0) {
        e->failures.tokens -= 1.0;
        return false;
    }
    log = refuse(*e, Limit::failures, now);
    return true;
}

bool ClientLimits::failing(const std::string& key, Clock::time_point now, bool& log) {
    std::lock_guard lock(mutex_);
    log = false;
    // Looked up without adding, so asking about an unknown client takes no place in the table. No
    // token is spent, but a refusal still counts in refusals().
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    Entry& e = *it->second;
    e.failures.refill(settings_.failures_per_minute / 60.0, settings_.failures_per_minute, now);
    if (e.failures.tokens >= 1.0) return false;
    log = refuse(e, Limit::failures, now);
    return true;
}

void ClientLimits::sweep(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = *it->second;
        e.connects.refill(settings_.connect_rate, settings_.connect_burst, now);
        e.failures.refill(settings_.failures_per_minute / 60.0, settings_.failures_per_minute, now);
        // Nothing open means no Slot still needs the entry, and half_open never exceeds open. The
        // log time must be old too, or a fresh entry could log again within the minute.
        const bool idle = e.open == 0 && e.connects.tokens >= settings_.connect_burst &&
                          e.failures.tokens >= settings_.failures_per_minute &&
                          (!e.logged || now - *e.logged >= kLogEvery);
        it = idle ? entries_.erase(it) : std::next(it);
    }
}

std::size_t ClientLimits::addresses() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t ClientLimits::refusals(Limit limit) const {
    std::lock_guard lock(mutex_);
    return refusals_[static_cast<int>(limit)];
}

void ClientLimits::release(const std::string& key, bool half_open) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    --it->second->open;
    if (half_open) --it->second->half_open;
}

void ClientLimits::finish_handshake(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) --it->second->half_open;
}

// The source is left with a null limits_, so a share is released once however often its Slot
// moves.
ClientLimits::Slot::Slot(Slot&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), key_(std::move(other.key_)), half_open_(other.half_open_) {}

ClientLimits::Slot& ClientLimits::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (limits_) limits_->release(key_, half_open_);
        limits_ = std::exchange(other.limits_, nullptr);
        key_ = std::move(other.key_);
        half_open_ = other.half_open_;
    }
    return *this;
}

ClientLimits::Slot::~Slot() {
    if (limits_) limits_->release(key_, half_open_);
}

void ClientLimits::Slot::handshake_done() {
    if (!half_open_ || !limits_) return;
    // Cleared so that a second call does nothing and the destructor does not take half_open down
    // again.
    half_open_ = false;
    limits_->finish_handshake(key_);
}

}  // namespace corvane::relay
