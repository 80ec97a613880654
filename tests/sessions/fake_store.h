/*
 * Keeps sessions in a vector whose index doubles as the session key: begin_session appends an
 * entry and returns its position, and append, add_lap and end_session write to that entry under
 * one mutex. The reading side gives empty answers, so tests look into kept directly.
 */
#pragma once
// A store that keeps what it is given in memory, for the recorder's tests.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/store.h"

namespace corvane::sessions::testing {

class FakeStore final : public SessionStore {
public:
    struct Session {
        std::string room, name;
        double start = 0.0;
        std::optional<double> end;
        std::vector<Sample> samples;
        std::vector<Lap> laps;
    };

    SessionKey begin_session(const std::string& room, const std::string& name, double start_wall) override {
        std::lock_guard lk(mu);
        kept.push_back(Session{room, name, start_wall, std::nullopt, {}, {}});
        // Entries are not erased here, so a key stays good for the life of the store; an unknown
        // key makes at() throw std::out_of_range.
        return kept.size() - 1;
    }
    void append(SessionKey session, const Sample& sample) override {
        std::lock_guard lk(mu);
        kept.at(session).samples.push_back(sample);
    }
    void add_lap(SessionKey session, const Lap& lap) override {
        std::lock_guard lk(mu);
        kept.at(session).laps.push_back(lap);
    }
    void end_session(SessionKey session, double end_wall) override {
        std::lock_guard lk(mu);
        kept.at(session).end = end_wall;
    }
    void flush() override {}

    std::vector<SessionInfo> sessions(const std::string&) override { return {}; }
    std::optional<std::vector<Lap>> laps(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<SampleColumns> lap_samples(const std::string&, const std::string&, int) override {
        return std::nullopt;
    }
    bool session_samples(const std::string&, const std::string&,
                         const std::function<void(const SampleColumns&)>&) override {
        return false;
    }
    StoreStats stats() const override { return StoreStats{}; }

    std::mutex mu;
    // A new session may move the entries, so a reference into kept should not be held across the
    // next begin_session.
    std::vector<Session> kept;  // indexed by key
};

}  // namespace corvane::sessions::testing
