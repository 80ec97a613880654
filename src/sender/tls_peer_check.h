#pragma once

#include <string>

struct ssl_st;

namespace corvane {

// Makes the TLS connection check that the relay's certificate names `host` (a DNS name or an IP address),
// and sends a DNS name as SNI. Throws std::runtime_error with a sentence for the user if OpenSSL refuses any
// step, so that no connection goes ahead with its peer unchecked.
void require_peer_name(ssl_st* ssl, const std::string& host);

}  // namespace corvane
