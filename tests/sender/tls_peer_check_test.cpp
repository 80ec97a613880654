/*
 * Checks how require_peer_name prepares an OpenSSL session for a host, by reading the settings
 * back from the session. No connection is made, and each case has its own context and session, so
 * nothing set for one host carries over to the next.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "sender/tls_peer_check.h"

using namespace corvane;

TEST(TlsPeerCheck, NamesGetSniAndAHostCheckAddressesAnIpCheckAndRefusalsFailClosed) {
    struct Case {
        std::string host;
        const char* sni;         // nullptr: none sent
        const char* name_check;  // nullptr: none
        const char* ip_check;
        const char* error;  // nullptr: accepted
    };
    const std::string too_long_for_sni(300, 'a');
    // OpenSSL accepts at most 255 bytes as a server name, which the 300-letter host exceeds. The
    // address read back is written without shortening, so ::1 appears as eight groups.
    for (const Case& c : {
             Case{"relay.example", "relay.example", "relay.example", nullptr, nullptr},
             Case{"127.0.0.1", nullptr, nullptr, "127.0.0.1", nullptr},
             Case{"::1", nullptr, nullptr, "0:0:0:0:0:0:0:1", nullptr},
             Case{too_long_for_sni, nullptr, nullptr, nullptr, "the relay's name cannot be sent in TLS"},
             Case{"fe80::1%1", nullptr, nullptr, nullptr, "could not set up the check of the relay's address"},
         }) {
        SCOPED_TRACE(c.host);
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        ASSERT_TRUE(ctx);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        ASSERT_TRUE(ssl);
        if (c.error) {
            try {
                require_peer_name(ssl.get(), c.host);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        require_peer_name(ssl.get(), c.host);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(param), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Turning null into a fixed text lets an absent setting be compared like any other, and
        // avoids building a string from a null pointer.
        auto text = [](const char* s) { return std::string(s ? s : "(none)"); };
        EXPECT_EQ(text(SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)), text(c.sni));
        EXPECT_EQ(text(X509_VERIFY_PARAM_get0_host(param, 0)), text(c.name_check));
        // A get1 function hands over a copy that the caller must free, unlike the get0 call above,
        // which lends its pointer.
        char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
        EXPECT_EQ(text(ip), text(c.ip_check));
        OPENSSL_free(ip);
    }
}
