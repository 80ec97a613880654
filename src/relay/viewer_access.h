#pragma once

// Who may watch a room. Open (anyone) unless the operator sets viewer tokens, a watch-link secret, or both:
// then a viewer presents a key, which is either a viewer token (any room) or the watch key of that one room,
// an HMAC of the room under the secret, so a driver can hand a coach a link for one room and the relay stores
// nothing per room.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/request.h"

namespace corvane::relay {

class ViewerAccess {
public:
    // A secret shorter than this is refused at start-up: it could be guessed.
    static constexpr std::size_t kMinSecret = 16;

    ViewerAccess(const std::vector<std::string>& viewer_tokens, std::string watch_secret);

    bool open() const { return tokens_.empty() && secret_.empty(); }
    // Compared in constant time like the sender tokens; false on any digest failure.
    bool allows(std::string_view room, std::string_view key) const;

    // The key of one room's watch link: 64 lowercase hex digits; empty if the digest fails.
    static std::string watch_key(std::string_view secret, std::string_view room);

private:
    TokenSet tokens_;
    std::string secret_;
};

// The key a viewer's WebSocket offers among its subprotocols ("corvane-key." and the key in hex), so that it
// travels in a header, never in an address that proxies and browsers keep in their logs and history.
std::optional<std::string> key_from_protocols(std::string_view sec_websocket_protocol);
// The key of an HTTP request: "Authorization: Bearer KEY".
std::optional<std::string> key_from_authorization(std::string_view authorization);

}  // namespace corvane::relay
