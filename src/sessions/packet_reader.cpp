#include "sessions/packet_reader.h"

#include <charconv>
#include <cmath>
#include <string>

namespace corvane::sessions {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cursor over the text. Every step checks the end, so a cut-off packet simply stops the reading.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Packet read() {
        Packet p;
        space();
        if (!eat('{')) return p;
        space();
        if (eat('}')) {
            p.well_formed = at_end();
            return p;
        }
        for (;;) {
            std::string key;
            space();
            if (!string(&key)) return p;
            space();
            if (!eat(':')) return p;
            space();
            if (key == "vals") {
                p.vals.fill(kNaN);  // a second "vals" replaces the first as a whole
                if (peek() == '{') {
                    if (!vals(p)) return p;
                } else if (!skip_value(0)) {
                    return p;
                }
            } else if (key == "t" || key == "x_pct") {
                double v = kNaN;
                if (!scalar(v)) return p;
                space();
                if (peek() != ',' && peek() != '}') return p;  // not shown complete
                (key == "t" ? p.t : p.x_pct) = v;
            } else if (!skip_value(0)) {
                return p;
            }
            space();
            if (eat(',')) continue;
            if (!eat('}')) return p;
            space();
            p.well_formed = at_end();
            return p;
        }
    }

private:
    static constexpr int kMaxDepth = 64;  // deeper nesting is not a packet; it stops the reading, not the stack

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c || at_end()) return false;
        ++i_;
        return true;
    }
    void space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        const std::size_t after = i_ + w.size();
        // "NaNx" or "trueish" is not the word.
        if (after < s_.size()) {
            const char c = s_[after];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return false;
        }
        i_ = after;
        return true;
    }

    // The members of "vals"; each value counts once the text after it shows it complete.
    bool vals(Packet& p) {
        eat('{');
        space();
        if (eat('}')) return true;
        for (;;) {
            std::string key;
            space();
            if (!string(&key)) return false;
            space();
            if (!eat(':')) return false;
            space();
            double v = kNaN;
            std::size_t slot = kValueCount;
            for (std::size_t k = 0; k < kValueCount; ++k)
                if (key == kValueNames[k]) slot = k;
            if (slot < kValueCount) {
                if (!scalar(v)) return false;
            } else if (!skip_value(1)) {
                return false;
            }
            space();
            if (peek() != ',' && peek() != '}') return false;
            if (slot < kValueCount) p.vals[slot] = v;
            if (eat(',')) continue;
            eat('}');
            return true;
        }
    }

    // A value where a number is wanted: a number gives itself, anything else well formed gives NaN.
    bool scalar(double& v) {
        v = kNaN;
        const char c = peek();
        if (c == '-' || (c >= '0' && c <= '9') || c == 'N' || c == 'I') return number(v);
        return skip_value(1);
    }

    bool number(double& v) {
        if (word("NaN")) {
            v = kNaN;
            return true;
        }
        if (word("Infinity")) {
            v = std::numeric_limits<double>::infinity();
            return true;
        }
        if (word("-Infinity")) {
            v = -std::numeric_limits<double>::infinity();
            return true;
        }
        const std::size_t start = i_;
        while (!at_end()) {
            const char c = s_[i_];
            if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
                ++i_;
            } else {
                break;
            }
        }
        if (i_ == start) return false;
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: its sign and size still say what it was.
            const bool negative = *first == '-';
            std::string_view text(first, static_cast<std::size_t>(last - first));
            const auto e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
            v = tiny ? (negative ? -0.0 : 0.0)
                     : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
            return true;
        }
        // from_chars also reads "inf" and "nan", which are not in the packet's grammar; the scan above never
        // hands them over, and a token it does not consume whole is not a number.
        return ec == std::errc{} && ptr == last;
    }

    // A JSON string; its text goes to `out` when given (keys only, so short ones are enough).
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (!at_end()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out && out->size() < 64) out->push_back(c);
                continue;
            }
            if (at_end()) return false;
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    if (s_.size() - i_ < 4) return false;
                    unsigned code = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = s_[i_++];
                        code <<= 4;
                        if (h >= '0' && h <= '9')
                            code |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f')
                            code |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F')
                            code |= static_cast<unsigned>(h - 'A' + 10);
                        else
                            return false;
                    }
                    // Only ASCII can spell a key of interest; anything else just has to differ from them.
                    plain = code < 0x80 ? static_cast<char>(code) : '\x7f';
                    break;
                }
                default:
                    return false;
            }
            if (out && out->size() < 64) out->push_back(plain);
        }
        return false;
    }

    bool skip_value(int depth) {
        if (depth > kMaxDepth) return false;
        const char c = peek();
        if (c == '"') return string(nullptr);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            space();
            if (eat(close)) return true;
            for (;;) {
                space();
                if (c == '{') {
                    if (!string(nullptr)) return false;
                    space();
                    if (!eat(':')) return false;
                    space();
                }
                if (!skip_value(depth + 1)) return false;
                space();
                if (eat(',')) continue;
                return eat(close);
            }
        }
        if (word("true") || word("false") || word("null")) return true;
        double ignored;
        return number(ignored);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

Packet read_packet(std::string_view text) noexcept {
    try {
        return Reader(text).read();
    } catch (...) {
        // Only allocation can throw in there (a key's few bytes); a packet that cannot be read is empty.
        return Packet{};
    }
}

}  // namespace corvane::sessions
