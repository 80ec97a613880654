#pragma once

// What the Beast files along a connection's path share: the two streams a connection can be, the request,
// closing a stream, error texts, and a short answer that ends the connection. Only http_session.cpp,
// sender_session.cpp and viewer_session.cpp include it (with the sessions' headers): it costs a Beast compile.
// What it declares is defined in http_session.cpp.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "net/aliases.h"
#include "relay/io.h"

namespace corvane::relay {

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;
using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

void close_socket(PlainStream& s);
void close_socket(TlsStream& s);

// A short text for the logs: why a connection ended.
std::string describe(const error_code& ec);

// An answer of the relay, with the headers every answer carries.
Response text_response(http::status status, std::string body, unsigned version,
                       std::string_view type = "text/plain; charset=utf-8");

// Sends `res` and closes the connection: for requests that go no further. Instantiated for PlainStream and
// TlsStream.
template <class Stream>
net::awaitable<void> respond(Stream& stream, Response res);

// Answers a WebSocket upgrade with 101 Switching Protocols, naming `protocol` when not empty. A request without
// version 13 and a key is answered with 400 and the connection ends. False when the upgrade did not happen.
template <class Stream>
net::awaitable<bool> accept_upgrade(Stream& stream, const Request& req, std::string_view protocol = {});

}  // namespace corvane::relay
