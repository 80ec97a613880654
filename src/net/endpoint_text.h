#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace corvane {

// HOST:PORT as a URL writes it: an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace corvane
