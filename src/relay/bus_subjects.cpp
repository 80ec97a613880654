#include "relay/bus_subjects.h"

namespace corvane::relay {

std::string room_token(std::string_view room) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(room.size() * 2);
    for (unsigned char ch : room) {
        out.push_back(digits[ch >> 4]);
        out.push_back(digits[ch & 0x0f]);
    }
    return out;
}

}  // namespace corvane::relay
