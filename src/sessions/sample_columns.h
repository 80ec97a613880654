#pragma once

#include <span>
#include <vector>

#include "sessions/lap_finder.h"
#include "sessions/sample.h"
#include "sessions/store.h"

namespace corvane::sessions {

// Appends the samples that belong to `lap` (those numbered within its packets), timed from its start.
void append_lap_columns(SampleColumns& out, const Lap& lap, std::span<const Sample> samples);

// Appends samples of a session, each with its lap and timed from that lap's start; `laps` are the session's laps
// in order. Samples after the last lap belong to the lap in progress, which starts at the last one's end.
void append_session_columns(SampleColumns& out, std::span<const Lap> laps, std::span<const Sample> samples);

}  // namespace corvane::sessions
