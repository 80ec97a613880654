#pragma once

// Where a request goes: the one table of every path the relay serves, as a function of the request alone.
//
//   GET /ws?room=R&token=T   WebSocket upgrade   a sender (sender_session)
//   GET /watch?room=R        WebSocket upgrade   a viewer (viewer_session)
//   GET /healthz                                 "ok", and what the rooms report amiss
//   GET /metrics                                 the Prometheus text
//   GET /, GET /room/R                           the viewer page (R percent-encoded, a valid room)
//   GET /static/FILE                             the page's files, built into the program
//
// HEAD is answered as GET without the body. Anything else is not found; another method is not allowed. An upgrade goes
// to /ws or /watch only.

#include <string_view>

#include "relay/assets.h"

namespace corvane::relay {

struct Route {
    enum class To { sender, viewer, health, metrics, asset, not_found, method_not_allowed };
    To to;
    const Asset* asset = nullptr;  // the file, for To::asset
};

// `method` and `target` as the request line has them (the query plays no part in the route); `upgrade` when
// the request asks for a WebSocket.
Route route(std::string_view method, std::string_view target, bool upgrade);

}  // namespace corvane::relay
