#pragma once

// What the relay reads out of a request: rooms, tokens and the upgrade key. Outside input; nothing here trusts it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace corvane::relay {

// The decoded value of `name` in the target's query; empty when absent or malformed.
std::optional<std::string> query_param(std::string_view target, std::string_view name);
// 1 to 64 characters (UTF-8 code points) of valid UTF-8, not all white space, no control characters: the page's
// rule (validRoom in web/public/telemetry.js), with white space as JavaScript's trim() defines it.
bool valid_room(std::string_view room);
// For log lines: printable ASCII as is, anything else (and `"` and `\`) as \xNN.
std::string printable(std::string_view text);
// The Sec-WebSocket-Accept value for a client's key; empty if the digest fails.
std::string websocket_accept(std::string_view key);

// The accepted sender tokens. Checking takes the same time whatever the token and wherever it differs.
class TokenSet {
public:
    explicit TokenSet(const std::vector<std::string>& tokens);
    bool empty() const { return digests_.empty(); }
    bool accepts(std::string_view token) const;  // false on any digest failure

private:
    std::vector<std::string> digests_;  // SHA-256 of each token
};

}  // namespace corvane::relay
