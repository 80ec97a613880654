#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/lap_finder.h"

namespace corvane::sessions {

// What the JetStream store writes: the names it writes under and the values, each readable by any node.
//
// Samples go to the stream on one subject per session, corvane.rec.<room>.<session>; the index bucket holds a
// record per session under <room>.<session> and one per lap under <room>.<session>.<lap>. Rooms and sessions
// appear as lower-case hex of their bytes, so that no name a client sends can be a wildcard or add a token.

// One subject token or key part for any text; "_" for the empty text (not hex, so it meets no other name).
std::string name_token(std::string_view text);
// The text back from its token; nothing when it is not one.
std::optional<std::string> name_from_token(std::string_view token);
std::string samples_subject(std::string_view room, std::string_view session);
std::string session_key(std::string_view room, std::string_view session);
std::string lap_key(std::string_view room, std::string_view session, int lap);
// The keys of a room's sessions, and of a session's laps, for a watch of the bucket.
std::string room_sessions_filter(std::string_view room);
std::string session_laps_filter(std::string_view room, std::string_view session);

struct SessionRecord {
    double start = 0.0, end = 0.0;
    bool live = false;
    int laps = 0;
    std::int64_t packets = 0;
    std::uint64_t from_seq = 0;  // a stream sequence at or before the session's first chunk; 0 when not known
    double updated = 0.0;        // the writer's wall clock at the last put, for telling a writer that is gone
};
std::string encode_session_record(const SessionRecord& r);
std::optional<SessionRecord> parse_session_record(std::string_view text);

struct LapRecord {
    Lap lap;
    std::uint64_t from_seq = 0;  // a stream sequence at or before the chunk holding the lap's first packet
};
std::string encode_lap_record(const LapRecord& r);
std::optional<LapRecord> parse_lap_record(std::string_view text);

// A chunk of samples as one stream message: its first packet's number and its count (each 8 bytes,
// little-endian) before the chunk's bytes.
struct ChunkFrame {
    std::int64_t first_seq = 0;
    std::uint64_t count = 0;
    std::string_view chunk;
};
std::string frame_chunk(std::int64_t first_seq, std::uint64_t count, std::string_view chunk);
std::optional<ChunkFrame> parse_chunk_frame(std::string_view bytes);

}  // namespace corvane::sessions
