#pragma once

#include <string>
#include <string_view>

namespace corvane {

struct RelayUrl {
    std::string full;   // what is connected to, token included
    std::string shown;  // what the user may see: the same without the token parameter
};

RelayUrl build_relay_url(std::string_view endpoint, std::string_view room, std::string_view token);

// A ws:// or wss:// URL taken apart for connecting.
struct Endpoint {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::string port;         // explicit, or 80 / 443
    std::string host_header;  // the authority as written, for the Host header
    std::string target;       // path and query, starting with '/'
};

// Throws std::invalid_argument with a sentence fit to show the user.
Endpoint parse_endpoint(std::string_view url);

}  // namespace corvane
