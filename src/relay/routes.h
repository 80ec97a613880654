#pragma once

// Where a request goes: the one table of every path the relay serves, as a function of the request alone.
//
//   GET /ws?room=R&token=T   WebSocket upgrade   a sender (sender_session)
//   GET /watch?room=R        WebSocket upgrade   a viewer (viewer_session)
//   GET /healthz                                 "ok", and what the rooms report amiss
//   GET /metrics                                 the Prometheus text
//   GET /, GET /room/R                           the viewer page (R percent-encoded, a valid room)
//   GET /static/FILE                             the page's files, built into the program
//   GET|HEAD /api/rooms/R/sessions               the room's kept sessions (JSON; see docs/api.md)
//   GET|HEAD /api/rooms/R/sessions/S/laps        a session's laps
//   GET|HEAD /api/rooms/R/sessions/S/laps/N      a lap's samples; with .csv as CSV
//   GET|HEAD /api/rooms/R/sessions/S.csv         every sample of a session, as CSV
//
// HEAD is answered as GET without the body; a path under /api/ that does not fit is answered in the API's own
// JSON errors. Anything else is not found; another method is not allowed. An upgrade goes to /ws or /watch only.

#include <string>
#include <string_view>

#include "relay/assets.h"

namespace corvane::relay {

// A request of the sessions API, its parts checked.
struct ApiTarget {
    enum class What { sessions, laps, lap, lap_csv, session_csv };
    What what = What::sessions;
    std::string room;     // decoded, a valid room
    std::string session;  // the session's id: digits
    int lap = 0;          // from 1
};

struct Route {
    enum class To { sender, viewer, health, metrics, asset, api, api_error, not_found, method_not_allowed };
    To to;
    const Asset* asset = nullptr;  // the file, for To::asset
    ApiTarget api = {};            // for To::api
    int status = 0;                // for To::api_error: 400 or 404, with the sentence
    std::string error = {};
};

// `method` and `target` as the request line has them (the query plays no part in the route); `upgrade` when
// the request asks for a WebSocket.
Route route(std::string_view method, std::string_view target, bool upgrade);

}  // namespace corvane::relay
