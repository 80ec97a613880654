#include "net/endpoint_text.h"

namespace corvane {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    const auto a = ep.address();
    // Appended piece by piece: GCC 12's -Wrestrict misreads `"[" + std::string&&` in a Release build.
    std::string out;
    if (a.is_v6()) out += '[';
    out += a.to_string();
    if (a.is_v6()) out += ']';
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

}  // namespace corvane
