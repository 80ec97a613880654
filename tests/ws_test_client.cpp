#include "ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace corvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsTestClient::Impl {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> got;
    bool ended = false;
    // Stays -1 unless the reader sees a closing handshake.
    int code = -1;
    std::thread reader;
};

WsTestClient::WsTestClient(unsigned short port, const std::string& target, Role role) : impl_(new Impl) {
    auto& m = *impl_;
    // This call and the handshake throw on failure, so the reader thread is only started on an
    // open connection.
    beast::get_lowest_layer(m.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    m.ws.text(true);
    m.ws.handshake("127.0.0.1:" + std::to_string(port), target);
    if (role == Role::viewer)
        m.reader = std::thread([&m] {
            beast::flat_buffer buffer;
            for (;;) {
                beast::error_code ec;
                m.ws.read(buffer, ec);
                // Taken after the read returns, so nobody waits for the lock while the reader is
                // blocked on the network.
                std::lock_guard lk(m.mu);
                if (ec) {
                    m.ended = true;
                    // A connection that merely drops sets `ended` but leaves the code at -1.
                    if (ec == websocket::error::closed) m.code = m.ws.reason().code;
                    m.cv.notify_all();
                    return;
                }
                m.got.push_back(beast::buffers_to_string(buffer.data()));
                // Each read appends to the buffer; without this, "a" followed by "b" would be
                // stored as "a" and "ab".
                buffer.consume(buffer.size());
                m.cv.notify_all();
            }
        });
}

WsTestClient::~WsTestClient() {
    // Unblocks a reader without racing it on the stream.
    ::shutdown(beast::get_lowest_layer(impl_->ws).native_handle(), SHUT_RDWR);
    if (impl_->reader.joinable()) impl_->reader.join();
}

bool WsTestClient::send(const std::string& text) {
    beast::error_code ec;
    impl_->ws.write(net::buffer(text), ec);
    return !ec;
}

std::vector<std::string> WsTestClient::messages() const {
    std::lock_guard lk(impl_->mu);
    return impl_->got;
}

bool WsTestClient::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    // The condition runs with the mutex held, so it must not call messages() or closed(), which
    // would deadlock. The end of the stream wakes the wait but does not finish it: an unmet
    // condition runs to the time-out and gives false.
    return impl_->cv.wait_for(lk, timeout, [&] { return done(impl_->got); });
}

bool WsTestClient::closed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ended;
}

int WsTestClient::close_code() const {
    std::lock_guard lk(impl_->mu);
    return impl_->code;
}

std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works on unsigned bytes, since a negative char would be invalid for isalnum and as an index
    // into `hex`. A space, 0x20, becomes %20.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace corvane::testing
