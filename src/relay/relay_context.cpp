/*
 * Builds what the relay's threads share and takes it down in a fixed order. The constructor opens
 * the session store first, then the recorder that writes to it, then the pool for store reads;
 * without a store the other two stay null. tell_laps() and metrics() go through rooms, which the
 * constructor does not set, so it must be in place before either is called. begin_export() and
 * end_export() keep a count under exports_mutex_ that the destructor waits on.
 */
#include "relay/relay_context.h"

#include <algorithm>
#include <cstdio>

#include "relay/metrics.h"
#include "sessions/api_text.h"
#include "sessions/jetstream_store.h"
#include "sessions/sqlite_store.h"

namespace corvane::relay {

namespace {

// JetStream is chosen by the store setting alone, even when a data directory is set. A null result
// means sessions are not kept.
std::unique_ptr<sessions::SessionStore> open_store(const RelayConfig& c, const RelayContext::LogSink& log) {
    if (c.store == RelayConfig::Store::jetstream) {
        sessions::JetStreamStoreOptions o;
        o.urls = c.nats;
        o.ca_file = c.nats_ca;
        o.name = "corvane-relay store" + (c.node_name.empty() ? std::string() : " " + c.node_name);
        o.replicas = c.store_replicas;
        // Retention is configured in days and mebibytes, the store takes seconds and bytes: 7 days
        // become 604800 seconds, 512 become 536870912 bytes.
        o.max_age_seconds = c.retention_days * 86400.0;
        o.max_bytes = c.max_data_mb * 1024 * 1024;
        o.log = log;
        return std::make_unique<sessions::JetStreamStore>(std::move(o));  // never throws for the servers: it logs
    }
    if (c.data_dir.empty()) return nullptr;
    sessions::SqliteStoreOptions o;
    o.data_dir = c.data_dir;
    o.max_age_seconds = c.retention_days * 86400.0;
    o.max_bytes = c.max_data_mb * 1024 * 1024;
    o.log = log;
    return std::make_unique<sessions::SqliteStore>(std::move(o));  // never throws for the disk: it logs and stops
}

std::unique_ptr<sessions::Recorder> make_recorder(const RelayConfig& c, sessions::SessionStore* store) {
    // With recording off a store may still be open, and the constructor still makes its read pool.
    if (!store || !c.record) return nullptr;
    sessions::RecorderOptions o;
    o.idle_seconds = c.session_idle;
    o.laps.splits = c.sectors;
    return std::make_unique<sessions::Recorder>(*store, std::move(o));
}

}  // namespace

// A thread count of 0 means one per usable core, up to kMaxThreads; a configured count is taken as
// it is. The initializers read config, not c, which has been moved from.
RelayContext::RelayContext(RelayConfig c, LogSink sink)
    : config(std::move(c)),
      threads(config.threads ? config.threads : std::min(usable_cores(), kMaxThreads)),
      tokens(config.tokens),
      viewer_access(config.viewer_tokens, config.watch_secret),
      limits(config.clients),
      traffic(threads),
      placement(threads),
      sink_(std::move(sink)) {
    // The callback holds this, so the store must not outlive the context. sink_ is already set
    // here, so lines logged during opening reach it.
    store = open_store(config, [this](const std::string& line) { log(line); });
    recorder = make_recorder(config, store.get());
    if (store) store_readers = std::make_unique<boost::asio::thread_pool>(kStoreReaders);
}

RelayContext::~RelayContext() {
    // Every thread that records has ended: what is left in progress is closed as it stands, then written.
    if (recorder) recorder->close_all();
    {
        // An export that began must end, or this wait never returns.
        std::unique_lock lock(exports_mutex_);
        exports_done_.wait(lock, [this] { return exports_ == 0; });
    }
    // Reads still under way finish before the store goes.
    if (store_readers) store_readers->join();
    // Before the log they write to.
    recorder.reset();
    store.reset();
}

void RelayContext::tell_laps(const std::vector<sessions::LapEvent>& laps) {
    for (const auto& e : laps) rooms->tell(e.room, Message::text(sessions::lap_message_json(e.session, e.lap)));
}

// Only a call that returned true took a place and owes an end_export(); a refused one leaves the
// count alone.
bool RelayContext::begin_export() {
    std::lock_guard lock(exports_mutex_);
    if (exports_ >= kMaxExports) return false;
    ++exports_;
    return true;
}

void RelayContext::end_export() {
    std::lock_guard lock(exports_mutex_);
    --exports_;
    // Notified with the lock held: the destructor cannot see zero and destroy the condition
    // variable before this call is done.
    exports_done_.notify_all();
}

// A sink is called without log_mutex_, so it must do its own locking when several threads log.
void RelayContext::log(const std::string& line) {
    if (sink_) return sink_(line);
    std::lock_guard lock(log_mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string RelayContext::metrics() const {
    std::uint64_t in = 0, out = 0, drops = 0, passed_over = 0;
    // The counters are read one after another while workers may go on counting, so the sums are
    // not a snapshot of one moment.
    for (const Traffic& t : traffic) {
        in += t.messages_in.get();
        out += t.messages_out.get();
        drops += t.drops.get();
        passed_over += t.passed_over.get();
    }
    MetricsText m;
    m.gauge("corvane_relay_rooms", "Rooms with a sender or viewers.", rooms->list().size());
    m.gauge("corvane_relay_senders", "Connected senders.", senders.load());
    m.gauge("corvane_relay_viewers", "Connected viewers.", viewers.load());
    m.gauge("corvane_relay_connections", "Open connections of any kind.", connections.load());
    m.counter("corvane_relay_messages_in_total", "Messages received from senders.", in);
    m.counter("corvane_relay_messages_out_total", "Messages written to viewers.", out);
    m.counter("corvane_relay_dropped_messages_total",
              "Messages dropped for viewers: a full queue, or packets passed over for newer ones while the relay could "
              "not keep up.",
              drops);
    m.counter("corvane_relay_passed_over_packets_total",
              "Packets a sender's socket held behind newer ones when the relay read it late: given to no viewer "
              "(a recording keeps them).",
              passed_over);
    m.family("corvane_relay_refusals_total", MetricsText::Type::counter, "Connections refused, by reason.");
    // Indexed by the refusal's number, so names follow that order and a new reason needs one here:
    // refusals[2] is shown as "token". The closing names below work alike.
    const char* refusal_names[] = {"connections", "bad_request", "token", "rooms", "viewers"};
    for (int i = 0; i < r_count; ++i)
        m.sample("corvane_relay_refusals_total", refusals[i].load(), MetricsText::Label{"reason", refusal_names[i]});
    m.family("corvane_relay_closes_total", MetricsText::Type::counter, "Connections the relay closed, by reason.");
    const char* closing_names[] = {"binary", "too_big", "flood", "invalid_utf8", "behind", "replaced", "forged"};
    for (int i = 0; i < c_count; ++i)
        m.sample("corvane_relay_closes_total", closings[i].load(), MetricsText::Label{"reason", closing_names[i]});
    m.family("corvane_relay_client_refusals_total", MetricsText::Type::counter,
             "Connections and requests refused by a per-address limit, by limit.");
    for (int i = 0; i < static_cast<int>(ClientLimits::Limit::count_); ++i) {
        const auto limit = static_cast<ClientLimits::Limit>(i);
        m.sample("corvane_relay_client_refusals_total", limits.refusals(limit),
                 MetricsText::Label{"limit", ClientLimits::name(limit)});
    }
    m.gauge("corvane_relay_client_addresses", "Client addresses the limits keep track of.", limits.addresses());
    m.append(rooms->metrics());
    if (recorder) m.append(recorder->metrics());
    return m.text();
}

}  // namespace corvane::relay
