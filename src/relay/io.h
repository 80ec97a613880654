#pragma once

// How the relay's coroutines do I/O: each wait gives its error back as a value (`use_tuple`), handled where it
// happens rather than thrown; and a socket is closed at once, whatever state it is in. Asio only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/aliases.h"

namespace corvane::relay {

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

inline void close_socket(tcp::socket& s) {
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

}  // namespace corvane::relay
