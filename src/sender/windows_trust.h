#pragma once
// Windows only: OpenSSL finds no trust store of its own there.

#include <openssl/ssl.h>

#include <cstddef>

namespace corvane {

// Makes `ctx` trust what Windows trusts: the certificates of the "ROOT" stores (current user and local machine)
// as anchors, and those of the intermediate "CA" stores to complete chains; plus the PEM file named by
// SSL_CERT_FILE when it is set and readable. Throws std::runtime_error when OpenSSL refuses a certificate.
// Returns how many certificates the system stores gave.
std::size_t load_windows_trust(SSL_CTX* ctx);

}  // namespace corvane
