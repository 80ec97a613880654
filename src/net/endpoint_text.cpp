#include "net/endpoint_text.h"

namespace corvane {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace corvane
