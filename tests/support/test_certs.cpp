/*
 * Makes short-lived EC certificates in memory with OpenSSL: a self-signed CA, and server
 * certificates signed by it. Both makers fill in a bare certificate from new_cert, set the issuer,
 * add extensions, sign and return PEM text. The CA travels between them as that PEM text, so
 * make_server_cert parses it again before signing. Failures at the checked steps throw.
 */
#include "test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace corvane::testing {

namespace {

// The free function is part of the type, so each handle is released on every way out, including
// when check throws.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate failed at ") + what);
}

// The null cipher and password arguments leave the key unencrypted in the PEM.
std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the string has to be copied out before bio is
    // freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// The context tells OpenSSL which certificates to derive values from: "hash" uses the subject's
// public key and "keyid" the issuer's key identifier, so both must be in place before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, value);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn) {
    static long serial = 1;
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
    // and ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

}  // namespace

Pem make_ca(const std::string& common_name) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "CA key");
    Cert cert = new_cert(key.get(), common_name);
    // Issuer and subject are the same name, as a self-signed root needs.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, key and extensions set above.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
    return {to_pem(key.get()), to_pem(cert.get())};
}

Pem make_server_cert(const Pem& ca, const std::string& common_name, const std::string& alt_names) {
    Bio key_bio(BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size())));
    Key ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    Bio cert_bio(BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size())));
    Cert ca_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    check(ca_key && ca_cert, "reading the CA");

    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "server key");
    Cert cert = new_cert(key.get(), common_name);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, alt_names.c_str());
    // Copies the CA's subject key identifier, which is there to copy because make_ca adds one.
    add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");
    return {to_pem(key.get()), to_pem(cert.get())};
}

}  // namespace corvane::testing
