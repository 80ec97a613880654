#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/lap_finder.h"
#include "sessions/session_tracker.h"
#include "sessions/store.h"

namespace corvane::sessions {

struct RecorderOptions {
    double idle_seconds = 300.0;  // a room silent this long ends its session
    LapOptions laps;
};

// A lap as it is closed, for the room's viewers (lap_message_json) and the logs.
struct LapEvent {
    std::string room;
    std::string session;
    Lap lap;
};

// What the relay calls to keep its rooms' streams: it says when a sender connects and hands over every packet
// as received, with the relay's wall clock; the recorder tracks each room's session, numbers and times the
// packets, finds the laps and gives all of it to the store. The calls do no I/O and are safe from any thread;
// those that can close a lap return it so the relay can tell the room's viewers at once.
//
// A session's id is its start on the relay's clock in whole milliseconds, unique within the room. A relay that
// restarts begins new sessions: the store closes those a previous process left open.
class Recorder {
public:
    explicit Recorder(SessionStore& store, RecorderOptions options = {});

    // A sender was accepted into `room`. Its first packet starts a new connection on the session's time line.
    std::vector<LapEvent> connected(const std::string& room, double wall);
    // A packet as a sender sent it, received at `wall`. Usually returns nothing; a lap when this packet ended
    // one, and the last lap of the room's previous session when this packet starts a new one.
    std::vector<LapEvent> packet(const std::string& room, double wall, std::string_view text);
    // Ends the sessions of rooms silent for longer than the setting, closing their laps in progress as
    // unfinished. Call it every few seconds.
    std::vector<LapEvent> expire(double wall);
    // Ends every session now, at its last packet: for a relay that is shutting down.
    std::vector<LapEvent> close_all();

    // The room's live session, if it has one.
    std::optional<std::string> live_session(const std::string& room) const;

    std::uint64_t laps_found() const { return laps_found_; }
    std::uint64_t malformed_packets() const { return malformed_; }

    // Recording's lines for /metrics (Prometheus text format), the store's figures included.
    std::string metrics() const;

    // The relay's wall clock, in the seconds the calls above take.
    static double wall_now();

private:
    struct Room {
        explicit Room(double idle_seconds) : tracker(idle_seconds) {}
        SessionTracker tracker;
        std::optional<LapFinder> finder;
        SessionStore::SessionKey key = 0;
        std::string name;
        bool new_connection = false;
    };
    Room& room_for(const std::string& room);
    void apply(const std::string& room, Room& r, const SessionTracker::Change& change, double wall,
               std::vector<LapEvent>& events);
    void close(const std::string& room, Room& r, double end, std::vector<LapEvent>& events);

    SessionStore& store_;
    RecorderOptions options_;
    mutable std::mutex mu_;
    std::map<std::string, Room> rooms_;  // rooms with a live session
    std::atomic<std::uint64_t> laps_found_{0};
    std::atomic<std::uint64_t> malformed_{0};
};

}  // namespace corvane::sessions
