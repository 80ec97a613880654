/*
 * Decides whether a presented key opens a room, and extracts that key from the two headers that
 * can carry it. Both extractors return nothing when no key is found, which callers can tell apart
 * from a wrong key. Watch keys are recomputed from the secret and the room at each check, so
 * changing the secret ends every link made with it.
 */
#include "relay/viewer_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "text/text.h"

namespace corvane::relay {

ViewerAccess::ViewerAccess(const std::vector<std::string>& viewer_tokens, std::string watch_secret)
    : tokens_(viewer_tokens), secret_(std::move(watch_secret)) {}

// Tokens are tried first because they fit any room; the HMAC is computed only when they fail and a
// secret is set.
bool ViewerAccess::allows(std::string_view room, std::string_view key) const {
    if (open()) return true;
    if (key.empty()) return false;
    if (!tokens_.empty() && tokens_.accepts(key)) return true;
    if (secret_.empty()) return false;
    const std::string expected = watch_key(secret_, room);
    // The length of a watch key is public; only its digits must not leak through timing.
    return !expected.empty() && key.size() == expected.size() &&
           CRYPTO_memcmp(expected.data(), key.data(), expected.size()) == 0;
}

// The fixed first line is part of every key: changing it invalidates all existing links. 32 digest
// bytes give 64 hex digits.
std::string ViewerAccess::watch_key(std::string_view secret, std::string_view room) {
    const std::string message = "corvane watch link v1\n" + std::string(room);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size) == nullptr ||
        size != 32)
        return {};
    return hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

// The first entry with the prefix decides, even if its hex does not decode; later ones are not
// tried.
std::optional<std::string> key_from_protocols(std::string_view header) {
    constexpr std::string_view prefix = "corvane-key.";
    for (const std::string& p : split_list(header))
        if (p.starts_with(prefix)) return hex_decode(std::string_view(p).substr(prefix.size()));
    return std::nullopt;
}

// The size check keeps the loop within the header. Setting bit 0x20 folds ASCII case, so "bearer
// abc" also yields "abc".
std::optional<std::string> key_from_authorization(std::string_view header) {
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((header[i] | 0x20) != (scheme[i] | 0x20)) return std::nullopt;
    std::string key = trim(header.substr(scheme.size()));
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace corvane::relay
