/*
 * Puts a room and an optional token into a relay address as query parameters, and splits such an
 * address into the parts needed to connect. The builder checks nothing: an empty or malformed
 * endpoint is found only when the result is parsed, where each rejection throws
 * std::invalid_argument. The two functions share no state.
 */
#include "sender/relay_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "text/text.h"

namespace corvane {

RelayUrl build_relay_url(std::string_view endpoint, std::string_view room, std::string_view token) {
    RelayUrl url;
    url.shown = std::string(endpoint) + "?room=" + percent_encode(room);
    url.full = url.shown;
    // The token is added to `full` alone, so `shown` does not carry it; with an empty token the
    // two are equal.
    if (!token.empty()) url.full += "&token=" + percent_encode(token);
    return url;
}

Endpoint parse_endpoint(std::string_view url) {
    // An empty endpoint leaves only the query that was added to it.
    if (url.empty() || url.front() == '?') throw std::invalid_argument("no relay address is set");
    const auto scheme_end = url.find("://");
    // Without "://" the scheme becomes empty and is refused below, so `scheme_end + 3` is computed
    // only from a real position.
    std::string scheme(url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "ws" && scheme != "wss")
        throw std::invalid_argument("the relay address must start with ws:// or wss://");

    Endpoint ep;
    ep.tls = scheme == "wss";
    std::string_view rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    target = target.substr(0, target.find('#'));  // a fragment never goes to the server

    const bool bracketed = authority.starts_with('[');
    std::string_view host = authority, port;
    if (bracketed) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("the relay address has an invalid host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw std::invalid_argument("the relay address has an invalid host");
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The split above is at the last colon, so an unbracketed "::1" leaves a colon in the host and
    // is refused here.
    const bool bad_char = std::any_of(host.begin(), host.end(), [bracketed](unsigned char c) {
        return std::isspace(c) || std::iscntrl(c) || c == '@' || c == '[' || c == ']' || (c == ':' && !bracketed);
    });
    if (host.empty() || bad_char) throw std::invalid_argument("the relay address has no valid host");

    // An empty `port` also means that none was given; only the trailing colon tells "host:" from
    // "host".
    if (port.empty() && authority.ends_with(':')) throw std::invalid_argument("the relay address has an invalid port");
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses "80x", whose leading digits alone would parse.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            throw std::invalid_argument("the relay address has an invalid port");
        ep.port = std::string(port);
    } else {
        ep.port = ep.tls ? "443" : "80";
    }
    ep.host = std::string(host);
    ep.host_header = std::string(authority);
    if (target.empty() || target.front() != '/') ep.target = '/';
    ep.target += target;
    return ep;
}

}  // namespace corvane
