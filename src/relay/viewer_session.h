#pragma once

// A viewer: the upgrade done by hand, then the room's frames written from its queue and the little it may send
// read back. Included by the Beast files only (see session_io.h).

#include "relay/session_io.h"

namespace corvane::relay {

struct Connection;

// Instantiated in viewer_session.cpp for PlainStream and TlsStream.
template <class Stream>
net::awaitable<void> serve_viewer(Connection& c, Stream stream, const Request& req);

}  // namespace corvane::relay
