#pragma once

#include <string>

namespace corvane::testing {

// A throwaway key and certificate, both PEM.
struct Pem {
    std::string key;
    std::string cert;
};

Pem make_ca(const std::string& common_name);
// `alt_names` in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1".
Pem make_server_cert(const Pem& ca, const std::string& common_name, const std::string& alt_names);

}  // namespace corvane::testing
