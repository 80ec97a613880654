/*
 * Parses and checks text that comes in with a request, and keeps the accepted sender tokens as
 * digests. The free functions hold no state; a TokenSet is filled in its constructor and only read
 * afterwards. A failed digest gives an empty string or false, except in that constructor, which
 * throws.
 */
#include "relay/request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace corvane::relay {

namespace {

// Raw bytes, not hex: 20 for SHA-1, 32 for SHA-256.
std::optional<std::string> digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(out), size);
}

// White space as the page's String.prototype.trim sees it (ECMAScript's WhiteSpace and LineTerminator), so that
// the page and the relay refuse the same rooms.
bool is_white_space(char32_t cp) {
    // U+0085 is not here: trim() does not strip it, and valid_room() refuses it as a control
    // character.
    static constexpr char32_t kSingles[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0xa0,
                                            0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff};
    return (cp >= 0x2000 && cp <= 0x200a) ||
           std::find(std::begin(kSingles), std::end(kSingles), cp) != std::end(kSingles);
}

}  // namespace

// The first pair with the name decides: "/ws?x=1&room=a&room=b" gives "a" for room. Names are
// compared as sent, without decoding.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no further "&", amp + 1 would wrap to 0 and the same pair would come round for
        // ever, so the query is emptied instead.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

// The lead byte gives the length and the top bits, and each byte after it adds six more. C3 A9 has
// length 2: 0x03 shifted by six is 0xC0, and 0x29 makes it 0xE9.
bool valid_room(std::string_view room) {
    std::size_t points = 0;
    bool visible = false;
    for (std::size_t i = 0; i < room.size();) {
        const auto c = static_cast<unsigned char>(room[i]);
        std::size_t len;
        char32_t cp;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when a name stops inside a character.
        if (i + len > room.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(room[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 AF decodes to 0x2F, below the 0x80 where two-byte forms start, so it is refused.
        if (cp < min_for_len[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return false;
        if (!is_white_space(cp)) visible = true;
        ++points;
        i += len;
    }
    // Code points are counted, not bytes: 64 of them may take 256 bytes. An empty name has none
    // and fails here.
    return points >= 1 && points <= 64 && visible;
}

// Goes byte by byte: C3 A9 becomes \xc3\xa9, and a newline becomes \x0a, so it cannot split a log
// line.
std::string printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // Where char is signed, C3 would otherwise print as ffffffc3.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(ch);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string websocket_accept(std::string_view key) {
    const auto sha = digest(EVP_sha1(), std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    if (!sha) return {};
    unsigned char out[64];
    // The 20 digest bytes become 28 base64 characters and a terminating zero, which n leaves out.
    const int n =
        EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(sha->data()), static_cast<int>(sha->size()));
    if (n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// An empty list makes a set that accepts nothing; empty() tells that case apart.
TokenSet::TokenSet(const std::vector<std::string>& tokens) {
    for (const auto& t : tokens) {
        auto d = digest(EVP_sha256(), t);
        if (!d) throw std::runtime_error("Cannot digest the relay tokens.");
        digests_.push_back(std::move(*d));
    }
}

bool TokenSet::accepts(std::string_view token) const {
    // Comparing digests of equal size hides the length of the accepted tokens; every one is compared.
    const auto d = digest(EVP_sha256(), token);
    if (!d) return false;
    int match = 0;
    // CRYPTO_memcmp gives 0 for equal bytes. Gathering with |= means a match does not end the loop
    // early. Both sides are 32-byte digests, so one size fits both.
    for (const auto& accepted : digests_) match |= CRYPTO_memcmp(accepted.data(), d->data(), d->size()) == 0;
    return match != 0;
}

}  // namespace corvane::relay
