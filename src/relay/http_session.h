#pragma once

// A connection from its first byte: TLS or plain by what it sends first, then HTTP requests answered by the route
// table, until one becomes a sender or a viewer or the connection ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/aliases.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::relay {

struct Connection;

// `tls` null: no certificate, so a TLS hello goes unanswered.
net::awaitable<void> serve_connection(Connection& c, tcp::socket socket, ssl::context* tls);

}  // namespace corvane::relay
