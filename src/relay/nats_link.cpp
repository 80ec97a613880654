/*
 * Carries messages between the relay's executors and a NATS connection whose callbacks run on the
 * client library's threads. Outgoing messages pass through a bounded queue to one publisher
 * thread; incoming ones are copied, posted to the subscriber's executor and counted there against
 * a limit. Requests share one wildcard subscription and are matched to their callers by a number
 * at the end of the reply subject. The library holds raw pointers to the Core and to each Sub, so
 * teardown stops the publisher, closes the connection and waits for the library's last callbacks
 * before it lets go of them.
 */
#include "relay/nats_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace corvane::relay {

namespace {

void check(natsStatus s, const char* what) {
    if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

struct Counters {
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> disconnects{0};
};

// Owns copies of its strings, because the caller's views may be gone by the time the publisher
// thread sends it.
struct Outgoing {
    std::string subject;
    std::string reply;
    std::string data;
};

// What the client library calls back into for one subscription. The library holds `self` until it reports
// that it will not call again.
struct Sub {
    NatsLink::Executor ex;
    NatsLink::Handler handler;
    // Shared rather than reached through the Core, so a message still waiting on an executor can
    // be counted after the Core has gone.
    std::shared_ptr<Counters> counters;
    int max_posted = 0;
    natsSubscription* ns = nullptr;
    // Messages posted to `ex` whose turn has not come yet; on_msg drops new ones once this reaches
    // max_posted.
    std::atomic<int> posted{0};
    // Cleared on removal and on teardown. It is read both before posting and again on the
    // executor, so messages already posted are discarded too.
    std::atomic<bool> live{true};
    // A deliberate cycle that keeps the Sub alive while the library holds a raw pointer to it;
    // on_sub_complete breaks it, or add_sub when subscribing fails.
    std::shared_ptr<Sub> self;
    std::function<void()> on_complete;  // set before the library can call it
};

}  // namespace

struct NatsLink::Core : std::enable_shared_from_this<Core> {
    Executor ex;
    NatsLinkOptions opt;
    EventHandler on_event;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    natsConnection* nc = nullptr;
    std::atomic<bool> closing{false};
    std::atomic<bool> is_up{false};

    std::mutex subs_mu;
    std::unordered_map<SubscriptionId, std::shared_ptr<Sub>> subs;
    // Starts at 1 because add_sub returns 0 for failure.
    SubscriptionId next_sub = 1;
    // What the library had dropped for subscriptions since removed, kept so that the total in
    // stats() does not fall when one goes.
    std::int64_t dropped_by_removed = 0;

    // The library's callbacks still to come: one per subscription and the connection's closed callback.
    std::mutex done_mu;
    std::condition_variable done_cv;
    int subs_in_library = 0;
    bool conn_closed = false;

    std::mutex q_mu;
    std::condition_variable q_cv;
    std::deque<Outgoing> queue;
    // Subject and data bytes in `queue`; reply subjects are not counted, nor is the batch the
    // publisher has already taken.
    std::size_t queued_bytes = 0;
    bool q_stop = false;
    std::thread publisher;

    // Requests, touched on `ex` only.
    struct Pending {
        std::function<void(std::optional<std::string>)> done;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    // Prefix of the reply subjects. Empty when the reply subscription could not be made, and then
    // request() answers with nothing at once.
    std::string inbox;
    std::uint64_t next_request = 1;
    std::unordered_map<std::uint64_t, Pending> pending;

    // `closing` is checked again on the executor, since the link may be destroyed between the post
    // and its turn; the captured pointer keeps the Core alive until then.
    void post_event(LinkEvent e) {
        if (closing.load()) return;
        boost::asio::post(ex, [self = shared_from_this(), e] {
            if (!self->closing.load() && self->on_event) self->on_event(e);
        });
    }

    void sub_done() {
        // Notifying with the lock held matters: the destructor cannot leave its wait, and go on to
        // free the condition variable, until this call has let go of the mutex.
        std::lock_guard lk(done_mu);
        --subs_in_library;
        done_cv.notify_all();
    }

    bool enqueue(std::string_view subject, std::string_view data, std::string_view reply) {
        {
            std::lock_guard lk(q_mu);
            // Both limits apply, so many small messages or a few large ones can fill the queue.
            // With max_queued at 16,384, the message that finds 16,384 waiting is refused and
            // counted as dropped; the older ones keep their places.
            if (!q_stop && queue.size() < opt.max_queued &&
                queued_bytes + data.size() + subject.size() <= opt.max_queued_bytes) {
                queued_bytes += data.size() + subject.size();
                queue.push_back(Outgoing{std::string(subject), std::string(reply), std::string(data)});
                // Waking the publisher on the step from empty to one is enough, because it takes
                // the whole queue at a time and sleeps only when nothing is left.
                if (queue.size() == 1) q_cv.notify_one();
                return true;
            }
        }
        counters->dropped.fetch_add(1);
        return false;
    }

    void run_publisher() {
        std::deque<Outgoing> batch;
        std::unique_lock lk(q_mu);
        for (;;) {
            q_cv.wait(lk, [&] { return q_stop || !queue.empty(); });
            // A stop discards what is still queued, but a batch already taken is finished first.
            if (q_stop) break;
            // Takes everything in one swap and sends it unlocked, so callers of enqueue() never
            // wait for the library. The count of bytes restarts at zero, which lets a full new
            // queue build up behind a batch still being sent.
            batch.swap(queue);
            queued_bytes = 0;
            lk.unlock();
            for (const auto& o : batch) {
                natsStatus s =
                    o.reply.empty()
                        ? natsConnection_Publish(nc, o.subject.c_str(), o.data.data(), static_cast<int>(o.data.size()))
                        : natsConnection_PublishRequest(nc, o.subject.c_str(), o.reply.c_str(), o.data.data(),
                                                        static_cast<int>(o.data.size()));
                (s == NATS_OK ? counters->published : counters->dropped).fetch_add(1);
            }
            batch.clear();
            lk.lock();
        }
        lk.unlock();
        // The client library keeps memory for each thread that calls it; this thread gives its
        // share back before it ends.
        nats_ReleaseThreadMemory();
    }

    SubscriptionId add_sub(const std::string& subject, Executor sub_ex, Handler handler) {
        auto s = std::make_shared<Sub>();
        s->ex = std::move(sub_ex);
        s->handler = std::move(handler);
        s->counters = counters;
        s->max_posted = opt.max_posted;
        s->self = s;
        Core* core = this;
        s->on_complete = [core] { core->sub_done(); };
        std::lock_guard lk(subs_mu);
        // Checked under subs_mu: the destructor sets `closing` before it takes that lock, so a
        // subscription is either refused here or already in `subs` when the destructor goes
        // through them.
        if (closing.load()) return 0;
        {
            std::lock_guard dl(done_mu);
            // Counted before the library knows of the subscription, so the destructor waits for
            // it. Each path below gives the count back exactly once, either here or through
            // on_sub_complete.
            ++subs_in_library;
        }
        // The library may deliver before Subscribe returns; `self` and `on_complete` are ready by then.
        natsStatus st = natsConnection_Subscribe(&s->ns, nc, subject.c_str(), &on_msg, s.get());
        if (st != NATS_OK) {
            s->self.reset();
            sub_done();
            return 0;
        }
        if (natsSubscription_SetOnCompleteCB(s->ns, &on_sub_complete, s.get()) != NATS_OK) {
            // Only a closed subscription refuses this. The library may still hold the closure, so `self`
            // stays alive with it.
            s->live = false;
            natsSubscription_Destroy(s->ns);
            // The completion callback was not accepted, so nothing else would give this count
            // back.
            sub_done();
            return 0;
        }
        SubscriptionId id = next_sub++;
        subs.emplace(id, s);
        if (natsSubscription_SetPendingLimits(s->ns, opt.pending_msgs, opt.pending_bytes) != NATS_OK) {
            subs.erase(id);
            s->live = false;
            // Here the completion callback is in place: it gives the count back and releases
            // `self`, so calling sub_done() as well would count this subscription off twice.
            natsSubscription_Unsubscribe(s->ns);
            natsSubscription_Destroy(s->ns);
            return 0;
        }
        return id;
    }

    void remove_sub(SubscriptionId id) {
        std::shared_ptr<Sub> s;
        {
            std::lock_guard lk(subs_mu);
            auto it = subs.find(id);
            if (it == subs.end()) return;
            s = std::move(it->second);
            subs.erase(it);
            // Read before the subscription is destroyed, and under the same lock as the erase, so
            // stats() finds these drops either in the map or in the sum, not in both.
            std::int64_t d = 0;
            if (natsSubscription_GetDropped(s->ns, &d) == NATS_OK) dropped_by_removed += d;
        }
        s->live = false;
        natsSubscription_Unsubscribe(s->ns);
        natsSubscription_Destroy(s->ns);
    }

    static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
        auto* s = static_cast<Sub*>(closure);
        // Frees the message on every way out, which is why subject, reply and data are copied
        // below rather than pointed to.
        std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> guard(m, &natsMsg_Destroy);
        if (!s->live.load()) return;
        // Bounds what a slow executor can pile up: with max_posted at 4096, a message that arrives
        // while 4096 wait is dropped, and the next gets through once one of them has had its turn.
        if (s->posted.load() >= s->max_posted) {
            s->counters->dropped.fetch_add(1);
            return;
        }
        BusMessage bm;
        bm.subject = natsMsg_GetSubject(m);
        if (const char* r = natsMsg_GetReply(m)) bm.reply = r;
        bm.data.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
        bm.no_responders = natsMsg_IsNoResponders(m);
        s->posted.fetch_add(1);
        // Holding the Sub by shared pointer lets the posted work outlive the library's own
        // reference.
        boost::asio::post(s->ex, [sp = s->self, bm = std::move(bm)]() mutable {
            // The place is given back before the handler runs and even when the message is
            // discarded, so the limit covers waiting messages only.
            sp->posted.fetch_sub(1);
            if (!sp->live.load()) return;
            sp->counters->received.fetch_add(1);
            sp->handler(std::move(bm));
        });
    }

    static void on_sub_complete(void* closure) {
        auto* s = static_cast<Sub*>(closure);
        auto done = std::move(s->on_complete);
        // Dropping the library's reference may end the Sub; nothing of it is touched afterwards.
        s->self.reset();
        // Last, because it may let the destructor finish and the Core go away.
        if (done) done();
    }

    static void on_connected(natsConnection*, void* closure) {
        auto* c = static_cast<Core*>(closure);
        c->is_up = true;
        c->post_event(LinkEvent::connected);
    }
    static void on_disconnected(natsConnection*, void* closure) {
        auto* c = static_cast<Core*>(closure);
        c->is_up = false;
        c->counters->disconnects.fetch_add(1);
        c->post_event(LinkEvent::disconnected);
    }
    static void on_reconnected(natsConnection*, void* closure) {
        auto* c = static_cast<Core*>(closure);
        c->is_up = true;
        c->counters->reconnects.fetch_add(1);
        c->post_event(LinkEvent::reconnected);
    }
    static void on_closed(natsConnection*, void* closure) {
        auto* c = static_cast<Core*>(closure);
        c->is_up = false;
        // Must come before conn_closed is set: from then on the destructor may proceed, and the
        // Core may no longer be there to post from.
        c->post_event(LinkEvent::closed);
        std::lock_guard lk(c->done_mu);
        c->conn_closed = true;
        c->done_cv.notify_all();
    }

    // Runs on `ex`.
    void finish_request(std::uint64_t id, std::optional<std::string> answer) {
        // The first of answer, timeout and refused send takes the entry; whichever comes later
        // finds no id and does nothing. Erasing the entry also destroys its timer, which cancels
        // the wait.
        auto it = pending.find(id);
        if (it == pending.end()) return;
        auto done = std::move(it->second.done);
        pending.erase(it);
        done(std::move(answer));
    }

    void on_reply(BusMessage m) {
        // The request's number follows the last dot: a reply to the inbox subject ending in ".17"
        // answers request 17. Anything but digits there is ignored, and an empty ending gives 0,
        // which no request has, as they start at 1.
        auto dot = m.subject.rfind('.');
        if (dot == std::string::npos) return;
        std::uint64_t id = 0;
        for (char ch : m.subject.substr(dot + 1)) {
            if (ch < '0' || ch > '9') return;
            id = id * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        // Nobody listens on the subject, so the caller hears at once instead of waiting for its
        // timeout.
        if (m.no_responders)
            finish_request(id, std::nullopt);
        else
            finish_request(id, std::move(m.data));
    }
};

NatsLink::NatsLink(Executor ex, NatsLinkOptions options, EventHandler on_event) : core_(std::make_shared<Core>()) {
    auto& c = *core_;
    c.ex = std::move(ex);
    c.opt = std::move(options);
    c.on_event = std::move(on_event);
    if (c.opt.urls.empty()) throw std::invalid_argument("no NATS server given");

    natsOptions* raw = nullptr;
    check(natsOptions_Create(&raw), "NATS options");
    std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> o(raw, &natsOptions_Destroy);
    std::vector<const char*> urls;
    for (const auto& u : c.opt.urls) urls.push_back(u.c_str());
    Core* cp = core_.get();
    check(natsOptions_SetServers(o.get(), urls.data(), static_cast<int>(urls.size())), "NATS servers");
    if (!c.opt.name.empty()) check(natsOptions_SetName(o.get(), c.opt.name.c_str()), "NATS name");
    if (!c.opt.ca_file.empty()) {
        check(natsOptions_SetSecure(o.get(), true), "NATS TLS");
        check(natsOptions_LoadCATrustedCertificates(o.get(), c.opt.ca_file.c_str()), "NATS CA certificates");
    }
    // -1 sets no limit on the attempts, so a long outage does not close the connection for good.
    check(natsOptions_SetMaxReconnect(o.get(), -1), "NATS reconnect");
    check(natsOptions_SetReconnectWait(o.get(), c.opt.reconnect_wait.count()), "NATS reconnect wait");
    // Adds a random delay to each wait, up to 50 ms on plain connections and 200 ms on TLS, so
    // that nodes cut off together do not all return at the same instant.
    check(natsOptions_SetReconnectJitter(o.get(), 50, 200), "NATS reconnect jitter");
    check(natsOptions_SetTimeout(o.get(), c.opt.connect_timeout.count()), "NATS timeout");
    // A dead peer that sends no reset is noticed within about 15 s.
    check(natsOptions_SetPingInterval(o.get(), 5000), "NATS ping interval");
    // Pings go out at 5 s and 10 s; when the next falls due at 15 s with both unanswered, the
    // connection is given up.
    check(natsOptions_SetMaxPingsOut(o.get(), 2), "NATS pings out");
    // What is published while the link is down is stale telemetry; keep little of it.
    check(natsOptions_SetReconnectBufSize(o.get(), 1024 * 1024), "NATS reconnect buffer");
    check(natsOptions_SetMaxPendingMsgs(o.get(), c.opt.pending_msgs), "NATS pending");
    // Many rooms must not mean many threads.
    check(natsOptions_UseGlobalMessageDelivery(o.get(), true), "NATS delivery");
    check(natsOptions_SetNoEcho(o.get(), c.opt.no_echo), "NATS no echo");
    // The library gets a raw pointer to the Core here, so the Core must outlive the closed
    // callback, which the destructor waits for.
    check(natsOptions_SetDisconnectedCB(o.get(), &Core::on_disconnected, cp), "NATS callback");
    check(natsOptions_SetReconnectedCB(o.get(), &Core::on_reconnected, cp), "NATS callback");
    check(natsOptions_SetClosedCB(o.get(), &Core::on_closed, cp), "NATS callback");
    // With a callback given, a first attempt that finds no server makes Connect return
    // NATS_NOT_YET_CONNECTED and go on trying in the background, so the relay can start before its
    // bus.
    check(natsOptions_SetRetryOnFailedConnect(o.get(), true, &Core::on_connected, cp), "NATS retry");

    natsStatus st = natsConnection_Connect(&c.nc, o.get());
    // on_connected reports only a connection made later, in the background, so an immediate
    // success is recorded here.
    if (st == NATS_OK) {
        c.is_up = true;
        c.post_event(LinkEvent::connected);
    } else if (st != NATS_NOT_YET_CONNECTED) {
        check(st, "NATS connect");
    }

    // Started only after the checks that throw: destroying a std::thread that is still joinable
    // would end the process. The raw pointer is enough, as the destructor joins the thread.
    c.publisher = std::thread([cp] { cp->run_publisher(); });

    natsInbox* inbox = nullptr;
    st = natsInbox_Create(&inbox);
    if (st == NATS_OK) {
        c.inbox = inbox;
        natsInbox_Destroy(inbox);
        std::weak_ptr<Core> weak = core_;
        // One wildcard subscription serves all requests, so a request costs no subscription of its
        // own. The handler is stored inside the Core, so it holds it weakly; a shared pointer
        // would keep the Core alive through itself.
        if (c.add_sub(c.inbox + ".*", c.ex, [weak](BusMessage m) {
                if (auto self = weak.lock()) self->on_reply(std::move(m));
            }) == 0)
            c.inbox.clear();
    }
}

NatsLink::~NatsLink() {
    auto& c = *core_;
    c.closing = true;
    {
        std::lock_guard lk(c.q_mu);
        c.q_stop = true;
        c.q_cv.notify_all();
    }
    // Joined before the connection is closed, because the publisher uses `nc` without a lock.
    c.publisher.join();
    {
        std::lock_guard lk(c.subs_mu);
        for (auto& [id, s] : c.subs) s->live = false;
    }
    natsConnection_Close(c.nc);
    {
        // Every callback of the library that can reach our objects has run once these are in; the time limit
        // only guards against a library that never reports.
        std::unique_lock lk(c.done_mu);
        c.done_cv.wait_for(lk, std::chrono::seconds(5), [&] { return c.conn_closed && c.subs_in_library == 0; });
    }
    {
        std::lock_guard lk(c.subs_mu);
        for (auto& [id, s] : c.subs) natsSubscription_Destroy(s->ns);
        c.subs.clear();
    }
    natsConnection_Destroy(c.nc);
    // Posted work may keep the Core alive a while longer, so the waiting requests go now: their
    // timers are cancelled and their callbacks released without being called.
    c.pending.clear();
}

bool NatsLink::publish(std::string_view subject, std::string_view data, std::string_view reply) {
    // Refused here so that stale packets do not gather while the link is down. Messages queued
    // just before a loss can still reach the library's reconnect buffer.
    if (!core_->is_up.load()) {
        core_->counters->dropped.fetch_add(1);
        return false;
    }
    return core_->enqueue(subject, data, reply);
}

NatsLink::SubscriptionId NatsLink::subscribe(const std::string& subject, Executor ex, Handler handler) {
    return core_->add_sub(subject, std::move(ex), std::move(handler));
}

void NatsLink::unsubscribe(SubscriptionId id) { core_->remove_sub(id); }

void NatsLink::request(std::string_view subject, std::string_view data, std::chrono::milliseconds timeout,
                       std::function<void(std::optional<std::string>)> done) {
    // Posting keeps `pending` on one executor without a lock, and means `done` never runs inside
    // the caller's own call. The views are copied because the work runs later.
    boost::asio::post(core_->ex, [c = core_, subject = std::string(subject), data = std::string(data), timeout,
                                  done = std::move(done)]() mutable {
        if (c->closing.load()) return;
        if (c->inbox.empty() || !c->is_up.load() || c->pending.size() >= c->opt.max_requests) {
            done(std::nullopt);
            return;
        }
        std::uint64_t id = c->next_request++;
        auto timer = std::make_unique<boost::asio::steady_timer>(c->ex, timeout);
        // The timer belongs to an entry of the Core, so its handler holds the Core weakly to avoid
        // a cycle.
        timer->async_wait([weak = std::weak_ptr<Core>(c), id](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->closing.load()) return;
            self->finish_request(id, std::nullopt);
        });
        c->pending.emplace(id, Core::Pending{std::move(done), std::move(timer)});
        // The entry is in place before the message is queued, so a refused send ends like any
        // other request, through finish_request.
        if (!c->enqueue(subject, data, c->inbox + "." + std::to_string(id))) c->finish_request(id, std::nullopt);
    });
}

bool NatsLink::up() const { return core_->is_up.load(); }

LinkStats NatsLink::stats() const {
    auto& c = *core_;
    LinkStats s;
    s.published = c.counters->published.load();
    s.received = c.counters->received.load();
    s.reconnects = c.counters->reconnects.load();
    s.disconnects = c.counters->disconnects.load();
    s.up = c.is_up.load();
    std::int64_t in_library = 0;
    {
        std::lock_guard lk(c.subs_mu);
        in_library = c.dropped_by_removed;
        for (const auto& [id, sub] : c.subs) {
            std::int64_t d = 0;
            if (natsSubscription_GetDropped(sub->ns, &d) == NATS_OK) in_library += d;
        }
    }
    // Adds three sources: with 3 counted by the link, 5 from removed subscriptions and 2 from
    // current ones, the figure is 10.
    s.dropped = c.counters->dropped.load() + static_cast<std::uint64_t>(in_library);
    return s;
}

}  // namespace corvane::relay
