/*
 * Turns connects and packets, room by room, into stored samples, laps and sessions. A room's
 * tracker decides when a session ends or starts, apply() carries that out on the store and the lap
 * finder, and packet() then numbers, times and stores the packet. One mutex guards the rooms; the
 * two counters are atomic, so they are read and raised without needing it. A room whose tracker is
 * live has a finder, since both begin in apply() and the room is dropped once expire() or
 * close_all() ends its session.
 */
#include "sessions/recorder.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace corvane::sessions {

namespace {

std::string session_name(double wall) {
    char buf[32];
    // Floored first because "%.0f" alone would round: 1700000000.1239 gives 1700000000123, not
    // ...124.
    std::snprintf(buf, sizeof buf, "%.0f", std::floor(wall * 1000.0));
    return buf;
}

}  // namespace

Recorder::Recorder(SessionStore& store, RecorderOptions options) : store_(store), options_(std::move(options)) {}

double Recorder::wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs with mu_ held. A session without a lap in progress adds no lap but is still ended in the
// store. Dropping the finder is what makes live_session() report none.
void Recorder::close(const std::string& room, Room& r, double end, std::vector<LapEvent>& events) {
    if (auto lap = r.finder->finish()) {
        store_.add_lap(r.key, *lap);
        ++laps_found_;
        events.push_back(LapEvent{room, r.name, std::move(*lap)});
    }
    store_.end_session(r.key, end);
    r.finder.reset();
}

void Recorder::apply(const std::string& room, Room& r, const SessionTracker::Change& change, double wall,
                     std::vector<LapEvent>& events) {
    // The old session must be closed first, as close() uses the key and name replaced below. With
    // 300 idle seconds and last activity at 1000, a packet at 1301 ends the old session at 1000
    // and starts one at 1301.
    if (change.ended && r.finder) close(room, r, *change.ended, events);
    if (change.started) {
        r.name = session_name(wall);
        r.key = store_.begin_session(room, r.name, wall);
        r.finder.emplace(options_.laps);
    }
}

Recorder::Room& Recorder::room_for(const std::string& room) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) it = rooms_.emplace(room, Room(options_.idle_seconds)).first;
    return it->second;
}

std::vector<LapEvent> Recorder::connected(const std::string& room, double wall) {
    std::vector<LapEvent> events;
    std::lock_guard lk(mu_);
    Room& r = room_for(room);
    apply(room, r, r.tracker.connect(wall), wall, events);
    // Stays set until the room's next packet hands it to the lap finder, however long that takes.
    r.new_connection = true;
    return events;
}

std::vector<LapEvent> Recorder::packet(const std::string& room, double wall, std::string_view text) {
    // Parsed before the lock is taken, so reading a long text does not hold up other rooms. A
    // malformed packet is counted but still goes through everything below.
    const Packet p = read_packet(text);
    if (!p.well_formed) ++malformed_;
    std::vector<LapEvent> events;
    std::lock_guard lk(mu_);
    Room& r = room_for(room);
    apply(room, r, r.tracker.packet(wall), wall, events);

    const LapFinder::Step step = r.finder->add(wall, p, r.new_connection);
    r.new_connection = false;
    Sample s;
    s.seq = step.seq;
    s.wall = wall;
    s.time = step.time;
    s.t = p.t;
    s.x_pct = p.x_pct;
    s.vals = p.vals;
    store_.append(r.key, s);
    if (step.lap) {
        // Stored before the event is built, because the event moves the lap out of the step.
        store_.add_lap(r.key, *step.lap);
        ++laps_found_;
        events.push_back(LapEvent{room, r.name, std::move(*step.lap)});
    }
    return events;
}

std::vector<LapEvent> Recorder::expire(double wall) {
    std::vector<LapEvent> events;
    std::lock_guard lk(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        // close() needs the room's name and state, so the entry is erased only afterwards; erase
        // returns the next valid iterator.
        if (const auto ended = it->second.tracker.expire(wall)) {
            close(it->first, it->second, *ended, events);
            it = rooms_.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

std::vector<LapEvent> Recorder::close_all() {
    std::vector<LapEvent> events;
    std::lock_guard lk(mu_);
    for (auto& [room, r] : rooms_)
        if (r.finder) close(room, r, r.tracker.last(), events);
    rooms_.clear();
    return events;
}

std::optional<std::string> Recorder::live_session(const std::string& room) const {
    std::lock_guard lk(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end() || !it->second.finder) return std::nullopt;
    return it->second.name;
}

std::string Recorder::metrics() const {
    const StoreStats s = store_.stats();
    std::size_t live;
    {
        std::lock_guard lk(mu_);
        // Entries are created only by calls that start a session and removed when it ends, so the
        // map's size is the number of live sessions.
        live = rooms_.size();
    }
    std::string out;
    auto add = [&out](const char* name, const char* type, const char* help, const std::string& value) {
        out += std::string("# HELP corvane_relay_") + name + ' ' + help + "\n# TYPE corvane_relay_" + name + ' ' +
               type + "\ncorvane_relay_" + name + ' ' + value + '\n';
    };
    char lag[32];
    std::snprintf(lag, sizeof lag, "%.3f", s.lag_seconds);
    add("recording", "gauge", "1 while packets are being kept; 0 once the session store has failed.",
        s.recording ? "1" : "0");
    add("recorded_packets_total", "counter", "Packets committed to the session store.",
        std::to_string(s.packets_recorded));
    add("recording_dropped_total", "counter", "Packets not kept: the store's queue was full or the store had failed.",
        std::to_string(s.packets_dropped));
    add("recording_lag_seconds", "gauge", "How long the oldest packet not yet committed has waited.", lag);
    add("store_size_bytes", "gauge", "Bytes the session store takes on disk.", std::to_string(s.size_bytes));
    add("store_write_errors_total", "counter", "Writes the session store failed.", std::to_string(s.write_errors));
    // Includes laps closed as unfinished, since close() raises the same counter.
    add("laps_found_total", "counter", "Laps closed in the rooms' sessions.", std::to_string(laps_found_.load()));
    add("malformed_packets_total", "counter", "Packets kept as far as they could be read.",
        std::to_string(malformed_.load()));
    add("live_sessions", "gauge", "Rooms with a session running.", std::to_string(live));
    return out;
}

}  // namespace corvane::sessions
