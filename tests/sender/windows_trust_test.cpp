// What the worker trusts on Windows. These tests write to the current user's certificate stores, so they run
// only when the test run says those stores are throwaway (a fresh Wine prefix).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "sender/windows_trust.h"
#include "test_certs.h"
#include "test_env.h"
#include "windows_cert_store.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Whether `leaf` verifies against the trust the worker loads.
bool verifies(const Pem& leaf) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    load_windows_trust(ctx.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(leaf.cert.data(), static_cast<int>(leaf.cert.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!cert || !check ||
        X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx.get()), cert.get(), nullptr) != 1)
        throw std::runtime_error("could not set up the verification");
    return X509_verify_cert(check.get()) == 1;
}

class WindowsTrust : public ::testing::Test {
protected:
    void SetUp() override {
        const char* throwaway = std::getenv("CORVANE_THROWAWAY_CERT_STORES");
        if (!throwaway || std::string(throwaway) != "1")
            GTEST_SKIP() << "writes to the user's certificate stores; set CORVANE_THROWAWAY_CERT_STORES=1 in a "
                            "throwaway Wine prefix";
        unset_env("SSL_CERT_FILE");
    }
};

}  // namespace

TEST_F(WindowsTrust, RootStoreAnchorsAndIntermediateStoreDoesNot) {
    struct Case {
        const char* name;
        const wchar_t* store;  // where the fresh CA goes; null: nowhere
        bool trusted;
    };
    const Case cases[] = {
        {"a CA the machine has never seen", nullptr, false},
        {"a CA in the user's ROOT store", L"ROOT", true},
        // Windows does not anchor trust in the intermediate store, and any program may write it unasked.
        {"a self-signed CA in the user's intermediate store", L"CA", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pem ca = make_ca("Corvane Windows Test CA");
        const Pem leaf = make_server_cert(ca, "relay", "DNS:localhost,IP:127.0.0.1");
        if (c.store) {
            ASSERT_TRUE(add_to_user_store(ca.cert, c.store));
        }
        EXPECT_EQ(verifies(leaf), c.trusted);
        if (c.store) remove_from_user_store(ca.cert, c.store);  // tidying only; each case has a CA of its own
    }
}

TEST_F(WindowsTrust, CertFileAddsToTheSystemStores) {
    const Pem ca = make_ca("Corvane Windows File CA");
    const Pem leaf = make_server_cert(ca, "relay", "IP:127.0.0.1");
    const auto file =
        std::filesystem::temp_directory_path() / ("corvane-windows-ca-" + std::to_string(process_id()) + ".pem");
    std::ofstream(file) << ca.cert;
    set_env("SSL_CERT_FILE", file.string());
    EXPECT_TRUE(verifies(leaf));
    set_env("SSL_CERT_FILE", (file.parent_path() / "missing.pem").string());
    EXPECT_FALSE(verifies(leaf)) << "a file named but unreadable adds nothing, as on Linux";
    unset_env("SSL_CERT_FILE");
    std::filesystem::remove(file);
}
