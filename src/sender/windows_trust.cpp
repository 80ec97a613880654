// wincrypt.h first: OpenSSL's headers then take back the names the two share (X509_NAME, ...).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "sender/windows_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane {

namespace {

[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw std::runtime_error(what);
}

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A store that is absent or cannot be opened adds nothing: the result is trusting less, never more.
Store open_system_store(const wchar_t* name, DWORD location) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
    return Store(store);
}

std::size_t add_store(X509_STORE* trust, const wchar_t* name, DWORD location, bool anchors) {
    Store store = open_system_store(name, location);
    if (!store) return 0;
    std::size_t added = 0;
    // Enumeration frees the previous context on each call, and the last one when it returns null.
    for (PCCERT_CONTEXT ctx = CertEnumCertificatesInStore(store.get(), nullptr); ctx;
         ctx = CertEnumCertificatesInStore(store.get(), ctx)) {
        if ((ctx->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
        const unsigned char* der = ctx->pbCertEncoded;
        Cert cert(d2i_X509(nullptr, &der, static_cast<long>(ctx->cbCertEncoded)), X509_free);
        if (!cert) {
            ERR_clear_error();  // one certificate OpenSSL cannot read is left out, as Windows would not use it either
            continue;
        }
        // OpenSSL treats every self-signed certificate in its store as an anchor. Windows does not for the
        // intermediate store, which any program of the user may write without a prompt, so neither do we.
        if (!anchors && (X509_get_extension_flags(cert.get()) & EXFLAG_SS) != 0) continue;
        if (X509_STORE_add_cert(trust, cert.get()) != 1) {
            CertFreeCertificateContext(ctx);
            fail("could not load the system's certificates");
        }
        ++added;
    }
    return added;
}

}  // namespace

std::size_t load_windows_trust(SSL_CTX* ctx) {
    X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
    if (!trust) fail("could not load the system's certificates");
    std::size_t added = 0;
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        added += add_store(trust, L"ROOT", location, true);
        added += add_store(trust, L"CA", location, false);
    }
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        // As OpenSSL's default paths do on Linux, a file that cannot be read adds nothing.
        if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) ERR_clear_error();
    }
    return added;
}

}  // namespace corvane
