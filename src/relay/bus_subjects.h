#pragma once

#include <string>
#include <string_view>

namespace corvane::relay {

// One subject token for a room: lower-case hex of its bytes. Any room text (spaces, dots, '*', '>', any
// UTF-8) gives a valid token, and two rooms never share one.
std::string room_token(std::string_view room);

}  // namespace corvane::relay
