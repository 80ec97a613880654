// The relay as its users see it: the shared context and the listener, made and run together. The path of a
// request from here: listener (accept) -> http_session (TLS or not, the route table in routes) ->
// sender_session or viewer_session (with its viewer_queue).
#include "relay/server.h"

#include "net/endpoint_text.h"
#include "relay/listener.h"
#include "relay/relay_context.h"

namespace corvane::relay {

struct RelayServer::Impl {
    Impl(RelayConfig config, LogSink log, const RoomsWrapper& wrap)
        : relay(std::move(config), std::move(log)), listener(relay, wrap) {}
    RelayContext relay;
    Listener listener;  // after the context, so that it goes first
};

RelayServer::RelayServer(RelayConfig config, LogSink log, RoomsWrapper wrap)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(log), wrap)) {}

RelayServer::~RelayServer() {
    if (impl_->listener.started()) {
        shutdown();
        wait();
    }
}

std::string RelayServer::local_address() const { return endpoint_text(impl_->listener.bound()); }
unsigned short RelayServer::port() const { return impl_->listener.bound().port(); }
Rooms& RelayServer::rooms() { return *impl_->relay.rooms; }
std::string RelayServer::metrics() const { return impl_->relay.metrics(); }

void RelayServer::start(bool handle_signals) { impl_->listener.start(handle_signals); }
void RelayServer::shutdown() { impl_->listener.shutdown(); }
void RelayServer::wait() { impl_->listener.wait(); }

}  // namespace corvane::relay
