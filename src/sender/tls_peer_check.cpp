/*
 * Fills in the per-connection verify parameters that OpenSSL consults during the handshake, so it
 * has to run before that, as WsConnection::open does. The verify_peer mode set on the context
 * makes a failed check fatal; this code adds which name or address the certificate must carry.
 */
#include "sender/tls_peer_check.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace corvane {

namespace {
[[noreturn]] void fail(const char* sentence) {
    ERR_clear_error();  // the reason is in the sentence; leave nothing behind for the next call to trip over
    throw std::runtime_error(sentence);
}
}  // namespace

void require_peer_name(ssl_st* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = ssl ? SSL_get0_param(ssl) : nullptr;
    if (!param) fail("could not set up the check of the relay's certificate");
    constexpr unsigned int kFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    X509_VERIFY_PARAM_set_hostflags(param, kFlags);  // returns nothing: read back instead
    if (X509_VERIFY_PARAM_get_hostflags(param) != kFlags) fail("could not set up the check of the relay's name");

    boost::system::error_code not_ip;
    boost::asio::ip::make_address(host, not_ip);
    if (not_ip) {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) fail("the relay's name cannot be sent in TLS");
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1)
            fail("could not set up the check of the relay's name");
    } else if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        fail("could not set up the check of the relay's address");
    }
}

}  // namespace corvane
