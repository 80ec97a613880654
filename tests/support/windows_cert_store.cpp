/*
 * Puts a test certificate into a system store of the current Windows user and takes it out again.
 * Both operations turn the PEM into DER with OpenSSL first, since the Windows calls used here take
 * the encoded bytes, and then open the store, act and close it. Each failure is reported as false.
 */
#include "windows_cert_store.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace corvane::testing {

namespace {

// An empty result means failure. Only the first certificate in the text is read.
std::vector<unsigned char> pem_to_der(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return {};
    const int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    // The first i2d_X509 call only measures. The second writes and moves the pointer it is given
    // past the end, so it gets a copy and not the vector's own pointer.
    unsigned char* out = der.data();
    if (i2d_X509(cert.get(), &out) != len) return {};
    return der;
}

HCERTSTORE open_user_store(const wchar_t* name) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

}  // namespace

bool add_to_user_store(const std::string& pem, const wchar_t* store_name) {
    const auto der = pem_to_der(pem);
    if (der.empty()) return false;
    HCERTSTORE store = open_user_store(store_name);
    if (!store) return false;
    // With this disposition, adding a certificate that is already there replaces it and still
    // succeeds.
    const BOOL ok = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return ok != FALSE;
}

bool remove_from_user_store(const std::string& pem, const wchar_t* store_name) {
    const auto der = pem_to_der(pem);
    if (der.empty()) return false;
    // This context belongs to no store and serves only as the search key, so it is freed
    // separately at the end.
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!wanted) return false;
    HCERTSTORE store = open_user_store(store_name);
    // Stays false when the store cannot be opened or does not hold the certificate.
    bool removed = false;
    if (store) {
        // Deleting frees the context it is given.
        if (PCCERT_CONTEXT found =
                CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr))
            removed = CertDeleteCertificateFromStore(found) != FALSE;
        CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(wanted);
    return removed;
}

}  // namespace corvane::testing
