#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sessions/lap_finder.h"
#include "sessions/store.h"

namespace corvane::sessions {

// The texts the relay serves about sessions: the HTTP API's JSON and CSV and the lap message for viewers, in the
// shapes the HTTP API documents. Pure functions of what the store returned. Numbers are written in their
// shortest exact form; a value that is missing or not a finite number is null in JSON and an empty field in CSV.

std::string sessions_json(std::string_view room, const std::vector<SessionInfo>& sessions);
std::string laps_json(std::string_view room, std::string_view session, const std::vector<Lap>& laps);
std::string lap_samples_json(std::string_view room, std::string_view session, int lap, const SampleColumns& samples);
std::string error_json(std::string_view sentence);

// {"relay":"lap",...}: sent to the room's viewers as a lap completes.
std::string lap_message_json(std::string_view session, const Lap& lap);

// The fastest valid lap's number (the earlier on a tie); 0 when no lap is valid.
int best_lap(const std::vector<Lap>& laps);

// A lap's samples, header row first. Lines end in CRLF, as RFC 4180 has them.
std::string lap_samples_csv(const SampleColumns& samples);

// A whole session's samples with their lap: the header row, then rows appended part by part as the store hands
// them over, so a long session can go out while it is read.
std::string session_samples_csv_header();
void append_session_samples_csv(std::string& out, const SampleColumns& part);

}  // namespace corvane::sessions
