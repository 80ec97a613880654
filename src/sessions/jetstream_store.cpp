// The JetStream store: one connection of its own, a writer thread that batches and sends without waiting, and
// readers that answer from the stream and the bucket over the same connection.
#include "sessions/jetstream_store.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "sessions/chunk_codec.h"
#include "sessions/jetstream_records.h"
#include "sessions/sample_columns.h"
#include "sessions/write_queue.h"

namespace corvane::sessions {

namespace {

// A chunk never holds more: at the most a sample packs into (about 190 bytes) that keeps a message under the 64 KiB
// payload limit the cluster's servers are set up with.
constexpr std::size_t kMaxChunkSamples = 256;
constexpr std::size_t kSamplesPerPart = 4096;  // a whole session is handed over in parts of this size
constexpr std::size_t kMaxAcksKept = 4096;     // per session, for finding where its laps start in the stream
constexpr std::string_view kChunkSubjects = "corvane.rec.";
constexpr auto kSizeInterval = std::chrono::seconds(5);

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The library's own words for the last failure on this thread, else the status's.
std::string failure_text(natsStatus s) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    return text && *text ? std::string(text) : std::string(natsStatus_GetText(s));
}

std::string joined(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& u : urls) out += (out.empty() ? "" : ",") + u;
    return out;
}

// Where in the stream a session's chunks were stored, as their acknowledgements came: (first packet, stream
// sequence) in order.
struct AckLog {
    std::uint64_t first = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> chunks;
};

}  // namespace

struct JetStreamStore::Impl {
    // A session this store writes, as the writer knows it.
    struct Open {
        std::string room, name, subject, key;
        SessionRecord record;
        bool ended = false;
        bool must_put = true;  // begun, a lap or ended since the last put
        bool dirty = false;    // packets since the last put
        std::int64_t last_put_ns = 0;
        std::shared_ptr<AckLog> acks;
    };

    explicit Impl(JetStreamStoreOptions options) : opt(std::move(options)), queue(opt.queue_limit, opt.event_limit) {}

    JetStreamStoreOptions opt;
    std::string where;  // the servers, for the log

    // Handed over by the callers, taken by the writer. The writer's hand-shake below is guarded by the queue's lock.
    WriteQueue queue;
    std::condition_variable wake, done;
    bool stop = false;
    std::uint64_t flush_asked = 0, flush_done = 0;

    std::atomic<SessionKey> next_key{1};
    std::atomic<std::uint64_t> recorded{0}, dropped{0}, write_errors{0}, size{0};

    // The connection and its state, as the library's callbacks report it.
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;  // set before `ready`, kept until the end
    std::atomic<bool> connected{false}, ready{false}, js_failing{false}, reclaim{false};
    std::atomic<bool> recording{true};  // false from the first failure until writing works again
    std::mutex setup_mu;
    std::string setup_error;  // guarded by setup_mu
    std::mutex closed_mu;
    std::condition_variable closed_cv;
    bool closed = false;

    // Messages sent and not yet acknowledged.
    std::mutex ack_mu;
    std::condition_variable acked;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::int64_t> progress_ns{0};  // the last acknowledgement, or the first send after none waited
    std::unordered_map<std::string, std::shared_ptr<AckLog>> ack_logs;  // by subject, guarded by ack_mu
    std::string ack_error;  // JetStream's word on the last message it refused, guarded by ack_mu

    // The writer's own.
    std::unordered_map<SessionKey, Open> open;
    std::thread writer;

    void log(const std::string& line) const {
        if (opt.log) opt.log(line);
    }

    // One line when writing stops working and one when it works again.
    void note_down(const std::string& why) {
        if (recording.exchange(false)) {
            ++write_errors;
            log("recording stopped: the session store on NATS JetStream at " + where + " " + why +
                "; packets are still relayed but not kept until it is back");
        }
    }
    void note_up() {
        if (!recording.exchange(true)) log("recording resumed: the session store on NATS JetStream is back");
    }

    // --- The connection.

    static void on_connected(natsConnection*, void* closure) {
        auto* m = static_cast<Impl*>(closure);
        m->connected = true;
        m->wake.notify_all();
    }
    static void on_disconnected(natsConnection*, void* closure) {
        auto* m = static_cast<Impl*>(closure);
        m->connected = false;
        {
            std::lock_guard lk(m->ack_mu);  // a flush waiting for acknowledgements stops waiting
        }
        m->acked.notify_all();
    }
    static void on_reconnected(natsConnection*, void* closure) {
        auto* m = static_cast<Impl*>(closure);
        m->reclaim = true;  // what was sent before the loss will not be acknowledged
        m->connected = true;
        m->wake.notify_all();
    }
    static void on_closed(natsConnection*, void* closure) {
        auto* m = static_cast<Impl*>(closure);
        m->connected = false;
        std::lock_guard lk(m->closed_mu);
        m->closed = true;
        m->closed_cv.notify_all();
    }

    // Called by the library for every message sent, on a thread of its own.
    static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* m = static_cast<Impl*>(closure);
        const char* subject = natsMsg_GetSubject(msg);
        std::optional<ChunkFrame> frame;
        if (subject && std::string_view(subject).starts_with(kChunkSubjects))
            frame = parse_chunk_frame(
                std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
        if (pa) {
            m->js_failing = false;
            if (frame) {
                m->recorded += frame->count;
                std::lock_guard lk(m->ack_mu);
                if (auto it = m->ack_logs.find(subject); it != m->ack_logs.end()) {
                    AckLog& a = *it->second;
                    if (a.first == 0) a.first = pa->Sequence;
                    if (a.chunks.size() >= kMaxAcksKept)
                        a.chunks.erase(a.chunks.begin(), a.chunks.begin() + kMaxAcksKept / 2);
                    a.chunks.emplace_back(frame->first_seq, pa->Sequence);
                }
            }
        } else {
            if (frame) m->dropped += frame->count;
            ++m->write_errors;
            {
                std::lock_guard lk(m->ack_mu);
                m->ack_error =
                    pae && pae->ErrText && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae ? pae->Err : NATS_ERR);
            }
            m->js_failing = true;
            // Nobody took it: the stream is gone (a server that lost its data) or JetStream is off.
            if (pae && pae->Err == NATS_NO_RESPONDERS) m->ready = false;
        }
        natsMsg_Destroy(msg);
        m->one_acknowledged();
    }

    void one_acknowledged(std::size_t n = 1) {
        {
            std::lock_guard lk(ack_mu);
            in_flight -= n;
            progress_ns = steady_ns();
        }
        acked.notify_all();
    }

    void connect() {
        natsOptions* raw = nullptr;
        auto ok = [](natsStatus s) { return s == NATS_OK; };
        if (!ok(natsOptions_Create(&raw))) throw std::runtime_error("NATS options");
        std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> o(raw, &natsOptions_Destroy);
        std::vector<const char*> urls;
        for (const auto& u : opt.urls) urls.push_back(u.c_str());
        const auto timeout = static_cast<std::int64_t>(opt.timeout.count());
        bool set = ok(natsOptions_SetServers(o.get(), urls.data(), static_cast<int>(urls.size()))) &&
                   (opt.name.empty() || ok(natsOptions_SetName(o.get(), opt.name.c_str()))) &&
                   ok(natsOptions_SetMaxReconnect(o.get(), -1)) && ok(natsOptions_SetReconnectWait(o.get(), 250)) &&
                   ok(natsOptions_SetReconnectJitter(o.get(), 50, 200)) &&
                   ok(natsOptions_SetTimeout(o.get(), std::min<std::int64_t>(timeout, 2000))) &&
                   ok(natsOptions_SetPingInterval(o.get(), 5000)) && ok(natsOptions_SetMaxPingsOut(o.get(), 2)) &&
                   // The writer sends nothing while the link is down; this holds only what races with a loss.
                   ok(natsOptions_SetReconnectBufSize(o.get(), 1024 * 1024)) &&
                   ok(natsOptions_SetDisconnectedCB(o.get(), &on_disconnected, this)) &&
                   ok(natsOptions_SetReconnectedCB(o.get(), &on_reconnected, this)) &&
                   ok(natsOptions_SetClosedCB(o.get(), &on_closed, this)) &&
                   ok(natsOptions_SetRetryOnFailedConnect(o.get(), true, &on_connected, this));
        if (set && !opt.ca_file.empty())
            set = ok(natsOptions_SetSecure(o.get(), true)) &&
                  ok(natsOptions_LoadCATrustedCertificates(o.get(), opt.ca_file.c_str()));
        if (!set) throw std::runtime_error("the NATS settings were refused: " + failure_text(NATS_ERR));
        const natsStatus s = natsConnection_Connect(&nc, o.get());
        if (s == NATS_OK)
            connected = true;
        else if (s != NATS_NOT_YET_CONNECTED)
            throw std::runtime_error("cannot connect: " + failure_text(s));

        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = timeout;
        // The writer keeps its own bound below this, so a send never stalls on the library's.
        jo.PublishAsync.MaxPending = static_cast<std::int64_t>(opt.max_in_flight) * 2 + 16;
        jo.PublishAsync.AckHandler = &on_ack;
        jo.PublishAsync.AckHandlerClosure = this;
        jo.PublishAsync.StallWait = 1;
        if (!ok(natsConnection_JetStream(&js, nc, &jo)))
            throw std::runtime_error("no JetStream context: " + failure_text(NATS_ERR));
    }

    // Makes the stream and the bucket (or takes them as they are, with this node's limits); false while the
    // servers cannot. Any thread.
    bool ensure_ready() {
        if (ready) return true;
        std::lock_guard lk(setup_mu);
        if (ready) return true;
        if (!js || !connected) {
            setup_error = "is not reachable";
            return false;
        }
        const char* subjects[] = {"corvane.rec.>"};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = JetStreamStoreOptions::kStream;
        sc.Description = "Corvane relay: recorded samples";
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Storage = js_FileStorage;
        sc.Retention = js_LimitsPolicy;
        sc.Discard = js_DiscardOld;  // oldest first
        sc.Replicas = opt.replicas;
        sc.MaxAge = opt.max_age_seconds > 0 ? static_cast<std::int64_t>(opt.max_age_seconds * 1e9) : 0;
        sc.MaxBytes = opt.max_bytes > 0 ? static_cast<std::int64_t>(opt.max_bytes) : -1;
        jsStreamInfo* si = nullptr;
        jsErrCode err = static_cast<jsErrCode>(0);
        natsStatus s = js_AddStream(&si, js, &sc, nullptr, &err);
        if (s != NATS_OK && err == JSStreamNameExistErr) {
            // Made before with other limits: the latest setting holds.
            err = static_cast<jsErrCode>(0);
            s = js_UpdateStream(&si, js, &sc, nullptr, &err);
        }
        if (si) jsStreamInfo_Destroy(si);
        si = nullptr;
        if (s != NATS_OK) {
            setup_error = "refused the stream (" + failure_text(s) + ")";
            return false;
        }
        kvConfig kc;
        kvConfig_Init(&kc);
        kc.Bucket = JetStreamStoreOptions::kBucket;
        kc.Description = "Corvane relay: sessions and laps";
        kc.History = 1;
        kc.TTL = sc.MaxAge;  // in nanoseconds, as the stream's
        kc.StorageType = js_FileStorage;
        kc.Replicas = opt.replicas;
        kvStore* made = nullptr;
        s = js_CreateKeyValue(&made, js, &kc);
        if (s != NATS_OK) {
            // Made before with other limits: the latest setting holds here too, on the bucket's own stream.
            s = js_GetStreamInfo(&si, js, (std::string("KV_") + JetStreamStoreOptions::kBucket).c_str(), nullptr,
                                 nullptr);
            if (s == NATS_OK) {
                si->Config->MaxAge = sc.MaxAge;
                if (sc.MaxAge > 0) si->Config->Duplicates = std::min(si->Config->Duplicates, sc.MaxAge);
                si->Config->Replicas = opt.replicas;
                jsStreamInfo* updated = nullptr;
                s = js_UpdateStream(&updated, js, si->Config, nullptr, nullptr);
                if (updated) jsStreamInfo_Destroy(updated);
            }
            if (si) jsStreamInfo_Destroy(si);
            si = nullptr;
            if (s == NATS_OK) s = js_KeyValue(&made, js, JetStreamStoreOptions::kBucket);
        }
        if (s != NATS_OK) {
            setup_error = "refused the index bucket (" + failure_text(s) + ")";
            return false;
        }
        if (kv)
            kvStore_Destroy(made);  // made again after the server lost it; readers may be using the first
        else
            kv = made;
        ready = true;
        return true;
    }

    // --- The writer thread.

    void run() {
        WriteQueue::Batch batch;
        std::int64_t last_size_ns = 0;
        auto lk = queue.lock();
        for (;;) {
            wake.wait_for(lk, opt.flush_interval, [&] { return stop || flush_asked > flush_done || reclaim; });
            const bool stopping = stop;
            const std::uint64_t flush_ticket = flush_asked;
            const bool flushing = stopping || flush_ticket > flush_done;
            queue.take(batch, lk);
            lk.unlock();

            write(batch.samples, batch.events, flushing, stopping);
            batch.clear();
            if (flushing) wait_acknowledged();
            queue.written();
            if (steady_ns() - last_size_ns > std::chrono::nanoseconds(kSizeInterval).count()) {
                refresh_size();
                last_size_ns = steady_ns();
            }

            lk.lock();
            if (flushing) flush_done = std::max(flush_done, flush_ticket);
            done.notify_all();
            if (stopping) break;
        }
        lk.unlock();
        nats_ReleaseThreadMemory();
    }

    bool send(const std::string& subject, const std::string& data) {
        if (in_flight >= opt.max_in_flight) return false;
        {
            std::lock_guard lk(ack_mu);
            if (in_flight++ == 0) progress_ns = steady_ns();
        }
        const natsStatus s = js_PublishAsync(js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr);
        if (s == NATS_OK) return true;
        one_acknowledged();
        ++write_errors;
        return false;
    }

    // Gives up on what was sent and will not be acknowledged: sent before a loss of the link, or long ago.
    void reclaim_pending() {
        natsMsgList list{};
        if (js_PublishAsyncGetPendingList(&list, js) != NATS_OK) return;
        for (int i = 0; i < list.Count; ++i) {
            natsMsg* msg = list.Msgs[i];
            const char* subject = natsMsg_GetSubject(msg);
            if (!subject || !std::string_view(subject).starts_with(kChunkSubjects)) continue;
            if (auto f = parse_chunk_frame(
                    std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)))))
                dropped += f->count;
        }
        const auto n = static_cast<std::size_t>(list.Count);
        natsMsgList_Destroy(&list);
        if (n > 0) one_acknowledged(n);
    }

    void wait_acknowledged() {
        std::unique_lock lk(ack_mu);
        acked.wait_for(lk, opt.timeout, [&] { return in_flight == 0 || !connected; });
    }

    void refresh_size() {
        if (!connected || !ready) return;
        jsStreamInfo* si = nullptr;
        if (js_GetStreamInfo(&si, js, JetStreamStoreOptions::kStream, nullptr, nullptr) == NATS_OK && si)
            size = si->State.Bytes;
        if (si) jsStreamInfo_Destroy(si);
    }

    std::uint64_t lap_start_hint(const Open& o, std::int64_t first_seq) {
        std::lock_guard lk(ack_mu);
        AckLog& a = *o.acks;
        // The last chunk that starts at or before the lap's first packet holds it, or one before it does.
        auto it = std::upper_bound(a.chunks.begin(), a.chunks.end(), first_seq,
                                   [](std::int64_t seq, const auto& c) { return seq < c.first; });
        if (it == a.chunks.begin()) return a.first;
        --it;
        const std::uint64_t hint = it->second;
        a.chunks.erase(a.chunks.begin(), it);  // later laps start later
        return hint;
    }

    void write(std::vector<WriteQueue::Keyed>& batch, const std::vector<WriteQueue::Event>& batch_events, bool flushing,
               bool stopping) {
        if (reclaim.exchange(false) && js) reclaim_pending();
        if (in_flight > 0 && steady_ns() - progress_ns > std::chrono::nanoseconds(opt.timeout).count() && js)
            reclaim_pending();
        const bool up = connected && ensure_ready();
        if (!up) {
            std::lock_guard lk(setup_mu);
            note_down(setup_error);
        } else if (js_failing) {
            std::lock_guard lk(ack_mu);
            note_down("refuses what is sent (" + ack_error + ")");
        } else {
            note_up();
        }

        for (const WriteQueue::Event& e : batch_events) {
            if (const auto* b = std::get_if<WriteQueue::Begin>(&e)) {
                Open o;
                o.room = b->room;
                o.name = b->name;
                o.subject = samples_subject(b->room, b->name);
                o.key = session_key(b->room, b->name);
                o.record.start = o.record.end = b->start;
                o.record.live = true;
                o.acks = std::make_shared<AckLog>();
                {
                    std::lock_guard lk(ack_mu);
                    ack_logs[o.subject] = o.acks;
                }
                open.insert_or_assign(b->key, std::move(o));
            }
        }

        std::vector<Sample> scratch;
        for_each_session(batch, [&](WriteQueue::Key key, std::span<const WriteQueue::Keyed> samples) {
            auto it = open.find(key);
            if (it == open.end() || !up) {
                dropped += samples.size();  // its session was never begun (its start was dropped), or nothing takes it
                return;
            }
            Open& o = it->second;
            for_each_chunk(samples, kMaxChunkSamples, scratch, [&](std::span<const Sample> run) {
                if (send(o.subject, frame_chunk(run.front().seq, run.size(), encode_chunk(run)))) {
                    o.record.packets += static_cast<std::int64_t>(run.size());
                    for (const Sample& s : run)
                        if (std::isfinite(s.wall)) o.record.end = std::max(o.record.end, s.wall);
                    o.dirty = true;
                } else {
                    dropped += run.size();
                }
            });
        });

        for (const WriteQueue::Event& e : batch_events) {
            if (const auto* l = std::get_if<WriteQueue::LapDone>(&e)) {
                auto it = open.find(l->key);
                if (it == open.end()) continue;
                Open& o = it->second;
                o.record.laps = std::max(o.record.laps, l->lap.number);
                o.must_put = true;
                if (up)
                    send("$KV." + std::string(JetStreamStoreOptions::kBucket) + "." +
                             lap_key(o.room, o.name, l->lap.number),
                         encode_lap_record({l->lap, lap_start_hint(o, l->lap.first_seq)}));
            } else if (const auto* end = std::get_if<WriteQueue::End>(&e)) {
                auto it = open.find(end->key);
                if (it == open.end()) continue;
                it->second.record.end = end->end;
                it->second.record.live = false;
                it->second.ended = true;
                it->second.must_put = true;
            }
        }

        if (stopping)  // the writer is going: its sessions are over at their last packet
            for (auto& [key, o] : open)
                if (o.record.live) {
                    o.record.live = false;
                    o.must_put = true;
                }
        if (!up) return;
        const std::int64_t now = steady_ns();
        const std::int64_t refresh = std::chrono::nanoseconds(opt.refresh_interval).count();
        for (auto it = open.begin(); it != open.end();) {
            Open& o = it->second;
            const bool due = now - o.last_put_ns >= refresh;
            if (o.must_put || (o.dirty && (flushing || due)) || (o.record.live && due)) {
                {
                    std::lock_guard lk(ack_mu);
                    o.record.from_seq = o.acks->first;
                }
                o.record.updated = wall_now();
                if (send("$KV." + std::string(JetStreamStoreOptions::kBucket) + "." + o.key,
                         encode_session_record(o.record))) {
                    o.must_put = o.dirty = false;
                    o.last_put_ns = now;
                    if (o.ended) {
                        std::lock_guard lk(ack_mu);
                        ack_logs.erase(o.subject);
                        it = open.erase(it);
                        continue;
                    }
                }
            }
            ++it;
        }
    }

    // --- Readers.

    void check_readable() {
        if (!js) throw StoreError("The session store on NATS JetStream is not available.");
        if (!connected) throw StoreError("The session store on NATS JetStream at " + where + " is not reachable.");
        if (!ensure_ready()) {
            std::lock_guard lk(setup_mu);
            throw StoreError("The session store on NATS JetStream " + setup_error + ".");
        }
    }

    [[noreturn]] static void read_failed(natsStatus s) {
        throw StoreError("The session store on NATS JetStream cannot be read: " + failure_text(s) + ".");
    }

    std::optional<std::string> get(const std::string& key) {
        kvEntry* e = nullptr;
        const natsStatus s = kvStore_Get(&e, kv, key.c_str());
        if (s == NATS_NOT_FOUND) return std::nullopt;
        if (s != NATS_OK) read_failed(s);
        std::string v(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e)));
        kvEntry_Destroy(e);
        return v;
    }

    // A read waits for as many messages as there were when it began; the age and size limits may remove some of
    // them meanwhile, and then the wait ends without them. When the server still answers at once, that is what
    // happened: the read has all there is. When it does not, the read failed.
    bool removed_meanwhile() {
        return nc && natsConnection_FlushTimeout(nc, std::min<std::int64_t>(opt.timeout.count(), 2000)) == NATS_OK;
    }

    // The keys and values the bucket holds now under `filter`.
    std::vector<std::pair<std::string, std::string>> watch(const std::string& filter) {
        kvWatchOptions o;
        kvWatchOptions_Init(&o);
        o.IgnoreDeletes = true;
        o.Timeout = opt.timeout.count();
        kvWatcher* w = nullptr;
        natsStatus s = kvStore_Watch(&w, kv, filter.c_str(), &o);
        if (s != NATS_OK) read_failed(s);
        std::unique_ptr<kvWatcher, decltype(&kvWatcher_Destroy)> guard(w, &kvWatcher_Destroy);
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
            kvEntry* e = nullptr;
            s = kvWatcher_Next(&e, w, opt.timeout.count());
            if (s == NATS_TIMEOUT && removed_meanwhile()) break;
            if (s != NATS_OK) read_failed(s);
            if (!e) break;  // the values there were when the watch began are all in
            out.emplace_back(kvEntry_Key(e), std::string(static_cast<const char*>(kvEntry_Value(e)),
                                                         static_cast<std::size_t>(kvEntry_ValueLen(e))));
            kvEntry_Destroy(e);
        }
        return out;
    }

    std::vector<Lap> read_laps(const std::string& room, const std::string& session) {
        std::vector<Lap> laps;
        for (const auto& [key, value] : watch(session_laps_filter(room, session)))
            if (auto r = parse_lap_record(value)) laps.push_back(std::move(r->lap));
        std::sort(laps.begin(), laps.end(), [](const Lap& a, const Lap& b) { return a.number < b.number; });
        return laps;
    }

    // Hands each chunk of the session's subject from stream sequence `from` (the first when 0) to `each`,
    // in order, until `each` returns false or the chunks there were when the call began are all read.
    void read_chunks(const std::string& subject, std::uint64_t from,
                     const std::function<bool(const ChunkFrame&, std::vector<Sample>&)>& each) {
        natsMsg* last = nullptr;
        jsErrCode err = static_cast<jsErrCode>(0);
        natsStatus s = js_GetLastMsg(&last, js, JetStreamStoreOptions::kStream, subject.c_str(), nullptr, &err);
        if (s == NATS_NOT_FOUND || err == JSNoMessageFoundErr) return;  // not one sample kept
        if (s != NATS_OK) read_failed(s);
        const std::uint64_t last_seq = natsMsg_GetSequence(last);
        natsMsg_Destroy(last);

        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = JetStreamStoreOptions::kStream;
        so.Ordered = true;
        so.Config.DeliverPolicy = from > 0 ? js_DeliverByStartSequence : js_DeliverAll;
        so.Config.OptStartSeq = from;
        natsSubscription* sub = nullptr;
        s = js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, &err);
        if (s != NATS_OK) read_failed(s);
        auto close = [](natsSubscription* p) {
            natsSubscription_Unsubscribe(p);
            natsSubscription_Destroy(p);
        };
        std::unique_ptr<natsSubscription, decltype(close)> guard(sub, close);
        std::vector<Sample> decoded;
        for (;;) {
            natsMsg* msg = nullptr;
            s = natsSubscription_NextMsg(&msg, sub, opt.timeout.count());
            if (s == NATS_TIMEOUT && removed_meanwhile()) return;
            if (s != NATS_OK) read_failed(s);
            std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> held(msg, &natsMsg_Destroy);
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) read_failed(NATS_PROTOCOL_ERROR);
            const std::uint64_t seq = meta->Sequence.Stream;
            const std::uint64_t pending = meta->NumPending;
            jsMsgMetaData_Destroy(meta);
            decoded.clear();
            const auto frame = parse_chunk_frame(
                std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
            // A chunk that does not decode costs its own packets, not the answer.
            if (frame && decode_chunk(frame->chunk, frame->first_seq, decoded) && !each(*frame, decoded)) return;
            if (seq >= last_seq || pending == 0) return;
        }
    }
};

JetStreamStore::JetStreamStore(JetStreamStoreOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& m = *impl_;
    m.where = joined(m.opt.urls);
    try {
        if (m.opt.urls.empty()) throw std::runtime_error("no NATS server given");
        m.connect();
        if (!m.ensure_ready()) {
            std::lock_guard lk(m.setup_mu);
            m.note_down(m.setup_error);
        }
    } catch (const std::exception& e) {
        m.note_down(e.what());
        if (m.js) jsCtx_Destroy(m.js);
        m.js = nullptr;
        if (m.nc) natsConnection_Destroy(m.nc);
        m.nc = nullptr;
    }
    m.writer = std::thread([&m] { m.run(); });
}

JetStreamStore::~JetStreamStore() {
    Impl& m = *impl_;
    {
        auto lk = m.queue.lock();
        m.stop = true;
    }
    m.wake.notify_all();
    m.writer.join();
    if (m.nc) {
        // No callback of the library runs once it has said the connection is closed.
        natsConnection_Close(m.nc);
        std::unique_lock lk(m.closed_mu);
        m.closed_cv.wait_for(lk, std::chrono::seconds(10), [&] { return m.closed; });
    }
    if (m.kv) kvStore_Destroy(m.kv);
    if (m.js) jsCtx_Destroy(m.js);
    if (m.nc) natsConnection_Destroy(m.nc);
}

SessionStore::SessionKey JetStreamStore::begin_session(const std::string& room, const std::string& name,
                                                       double start_wall) {
    const SessionKey key = impl_->next_key++;
    impl_->queue.begin(key, room, name, start_wall);
    return key;
}

void JetStreamStore::append(SessionKey session, const Sample& sample) {
    Impl& m = *impl_;
    // Not queued while nothing would take it.
    if (!m.js || !m.connected || !m.queue.sample(session, sample)) ++m.dropped;
}

void JetStreamStore::add_lap(SessionKey session, const Lap& lap) { impl_->queue.lap(session, lap); }

void JetStreamStore::end_session(SessionKey session, double end_wall) {
    // The queue never refuses an end: a session left open would look live until its record goes stale.
    impl_->queue.end(session, end_wall);
}

void JetStreamStore::flush() {
    Impl& m = *impl_;
    auto lk = m.queue.lock();
    const std::uint64_t ticket = ++m.flush_asked;
    m.wake.notify_all();
    m.done.wait(lk, [&] { return m.flush_done >= ticket; });
}

std::vector<SessionInfo> JetStreamStore::sessions(const std::string& room) {
    Impl& m = *impl_;
    m.check_readable();
    const double now = wall_now();
    const double stale = std::chrono::duration<double>(m.opt.stale_after).count();
    std::vector<SessionInfo> out;
    for (const auto& [key, value] : m.watch(room_sessions_filter(room))) {
        const auto dot = key.find('.');
        auto name = dot == std::string::npos ? std::nullopt : name_from_token(std::string_view(key).substr(dot + 1));
        auto r = parse_session_record(value);
        if (!name || !r) continue;
        SessionInfo s;
        s.name = std::move(*name);
        s.start = r->start;
        s.end = r->end;
        s.live = r->live && now - r->updated < stale;  // else its writer is gone
        s.laps = r->laps;
        s.packets = r->packets;
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
        return a.start != b.start ? a.start > b.start : a.name > b.name;
    });
    if (out.size() > kMaxSessionsListed) out.resize(kMaxSessionsListed);
    return out;
}

std::optional<std::vector<Lap>> JetStreamStore::laps(const std::string& room, const std::string& session) {
    Impl& m = *impl_;
    m.check_readable();
    if (!m.get(session_key(room, session))) return std::nullopt;
    return m.read_laps(room, session);
}

std::optional<SampleColumns> JetStreamStore::lap_samples(const std::string& room, const std::string& session, int lap) {
    Impl& m = *impl_;
    m.check_readable();
    const auto value = m.get(lap_key(room, session, lap));
    if (!value) return std::nullopt;
    const auto record = parse_lap_record(*value);
    if (!record) return std::nullopt;
    const Lap& found = record->lap;
    SampleColumns out;
    const std::size_t expected =
        static_cast<std::size_t>(std::clamp<std::int64_t>(found.end_seq - found.first_seq, 0, 1 << 20));
    out.t.reserve(expected);
    out.x_pct.reserve(expected);
    for (auto& v : out.vals) v.reserve(expected);
    m.read_chunks(samples_subject(room, session), record->from_seq,
                  [&](const ChunkFrame& frame, std::vector<Sample>& part) {
                      if (frame.first_seq >= found.end_seq) return false;
                      append_lap_columns(out, found, part);
                      return true;
                  });
    return out;
}

bool JetStreamStore::session_samples(const std::string& room, const std::string& session,
                                     const std::function<void(const SampleColumns& part)>& part) {
    Impl& m = *impl_;
    m.check_readable();
    const auto value = m.get(session_key(room, session));
    if (!value) return false;
    const auto record = parse_session_record(*value);
    const std::vector<Lap> laps = m.read_laps(room, session);
    std::vector<Sample> held;
    auto hand_over = [&] {
        SampleColumns cols;
        append_session_columns(cols, laps, held);
        held.clear();
        part(cols);
    };
    m.read_chunks(samples_subject(room, session), record ? record->from_seq : 0,
                  [&](const ChunkFrame&, std::vector<Sample>& decoded) {
                      held.insert(held.end(), decoded.begin(), decoded.end());
                      if (held.size() >= kSamplesPerPart) hand_over();
                      return true;
                  });
    if (!held.empty()) hand_over();
    return true;
}

StoreStats JetStreamStore::stats() const {
    const Impl& m = *impl_;
    StoreStats s;
    s.packets_recorded = m.recorded;
    s.packets_dropped = m.dropped;
    s.write_errors = m.write_errors;
    s.size_bytes = m.size;
    s.recording = m.recording && m.connected && !m.js_failing;
    s.lag_seconds = m.queue.lag_seconds();
    return s;
}

}  // namespace corvane::sessions
