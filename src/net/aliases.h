#pragma once

// The short names every networking file here uses, declared once. Only the namespaces are declared, so this
// costs nothing to include: each file still includes the Asio and Beast headers it uses.

namespace boost::asio::ip {
class tcp;
}
namespace boost::asio::ssl {}
namespace boost::beast::http {}
namespace boost::beast::websocket {}
namespace boost::system {
class error_code;
}

namespace corvane {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace corvane
