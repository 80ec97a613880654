#pragma once

// The sessions API's answers, from the route's checked target and the store; no sockets. The one place that
// decides who may read a room's kept data is here too.

#include <string>
#include <string_view>

#include "relay/routes.h"

namespace corvane::sessions {
class SessionStore;
}

namespace corvane::relay {

class RelayContext;

// Whether a request may read what is kept of `room`. `authorization` is the request's Authorization header
// (empty when absent), where a viewer key arrives as "Bearer KEY". Every API request passes through here and
// nowhere else. The same keys as watching: 200 when it may, 401 without a key, 403 with a wrong one.
int room_access(const RelayContext& relay, std::string_view authorization, std::string_view room);

struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string filename;         // for CSV: the name offered by Content-Disposition
    bool session_stream = false;  // a whole session's CSV: the body is the header row, the rows follow in parts
};

// The reply to `target`. `store` is null when the relay keeps no sessions. A store that cannot answer gives 503.
ApiReply answer_api(sessions::SessionStore* store, const ApiTarget& target);

// An API error in its JSON form.
ApiReply api_error_reply(int status, std::string_view sentence);

// `room` reduced to letters, digits, '-' and '_' for a file name (other characters become '_').
std::string file_name_part(std::string_view room);

}  // namespace corvane::relay
