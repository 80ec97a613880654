#pragma once

// A sender: its room and token checked before the upgrade, then a WebSocket whose text messages go into the room
// it claims, within its rate. Included by the Beast files only (see session_io.h).

#include "relay/session_io.h"

namespace corvane::relay {

struct Connection;

// Instantiated in sender_session.cpp for PlainStream and TlsStream.
template <class Stream>
net::awaitable<void> serve_sender(Connection& c, Stream stream, const Request& req);

}  // namespace corvane::relay
