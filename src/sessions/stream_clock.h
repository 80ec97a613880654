#pragma once

namespace corvane::sessions {

// One continuous time line for a session's packets, in seconds from its first packet.
//
// Within a connection the packets' own `t` (the sender's steady clock) times them: it carries no network jitter,
// so lap and sector times can be read between two packets to a fraction of a tick. `t` restarts at every
// connection, so the relay's receive clock bridges from the last packet of one connection to the first of the
// next; a reconnect inside a lap then shows as the time it really took, a gap only when that exceeds the limit.
// A `t` that runs backwards, is not a number or leaps ahead of the receive clock by more than `kMaxLead` is
// bridged the same way, so a sender's bad clock cannot stretch or fold the time line.
class StreamClock {
public:
    static constexpr double kMaxLead = 1.0;  // seconds `t` may run ahead of the receive clock between two packets

    // The time of a packet received at `wall` (seconds, relay clock) carrying `t`; `new_connection` marks the
    // first packet of a connection.
    double advance(double wall, double t, bool new_connection);

private:
    bool started_ = false;
    double time_ = 0.0;
    double offset_ = 0.0;  // time = t + offset within a connection, so times do not drift by summing steps
    double last_wall_ = 0.0;
    double last_t_ = 0.0;  // NaN when the last packet had no usable t
};

}  // namespace corvane::sessions
