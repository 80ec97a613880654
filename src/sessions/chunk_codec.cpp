/*
 * Packs a run of samples into a short byte string and unpacks it again. A chunk is a format byte,
 * a flag byte and a varint count, then one unbroken bit stream: the receive times first, then t,
 * time, x_pct and the kValueCount values, column after column. Nothing in the stream marks where a
 * column ends, so encode_chunk and decode_chunk must walk the columns in the same order and make
 * the same choices bit for bit. A read error is remembered in the BitReader and only acted on
 * after the last column.
 */
#include "sessions/chunk_codec.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace corvane::sessions {

namespace {

// The first byte of a chunk; decode_chunk refuses any other value, so bytes in another layout are
// rejected rather than misread.
constexpr unsigned char kFormat = 1;
constexpr unsigned char kTimeAsOffset = 1;  // the time line is stored as its distance from t

// 64 is split off because shifting a 64-bit value by 64 is undefined.
std::uint64_t low_bits(std::uint64_t v, int bits) { return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1); }

// Bits most significant first, a byte at a time out of a word-sized accumulator.
class BitWriter {
public:
    void put(std::uint64_t value, int bits) {
        // Up to 7 bits may be left from the call before, and 7 + 56 still fits the 64-bit
        // accumulator; wider values go in two parts, the high one first.
        if (bits > 56) {
            put(value >> 32, bits - 32);
            put(value, 32);
            return;
        }
        acc_ = (acc_ << bits) | low_bits(value, bits);
        used_ += bits;
        // Bits already written stay in acc_ above used_; the cast to char cuts them off.
        while (used_ >= 8) {
            used_ -= 8;
            out_.push_back(static_cast<char>(acc_ >> used_));
        }
    }
    std::string finish() {
        // The last byte is filled with zeros on the right: a leftover 101 goes out as 10100000.
        if (used_ > 0) out_.push_back(static_cast<char>(acc_ << (8 - used_)));
        used_ = 0;
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint64_t acc_ = 0;
    int used_ = 0;  // bits in acc_ not yet written, fewer than 8 between calls
};

// Reading past the end gives zeros and marks the reader bad, which the caller checks once at the end.
class BitReader {
public:
    explicit BitReader(std::string_view in) : in_(in) {}
    std::uint64_t get(int bits) {
        if (bits <= 0) {
            if (bits < 0) bad_ = true;
            return 0;
        }
        if (bits > 56) {
            const std::uint64_t high = get(bits - 32);
            return (high << 32) | get(32);
        }
        // Fewer than 56 bits are held when a byte is added, so acc_ never needs more than 63.
        while (held_ < bits) {
            if (pos_ >= in_.size()) {
                bad_ = true;
                return 0;
            }
            acc_ = (acc_ << 8) | static_cast<unsigned char>(in_[pos_++]);
            held_ += 8;
        }
        held_ -= bits;
        return low_bits(acc_ >> held_, bits);
    }
    void fail() { bad_ = true; }
    bool bad() const { return bad_; }

private:
    std::string_view in_;
    std::size_t pos_ = 0;
    std::uint64_t acc_ = 0;
    int held_ = 0;
    bool bad_ = false;
};

// Doubles as the XOR with the previous value: "0" when equal, "10" and the changed bits when they fit in the
// previous window, "11", the window and the bits otherwise.
class XorEncoder {
public:
    void put(BitWriter& w, double value) {
        // Compares bit patterns, not numbers: a repeated NaN counts as equal, and 0.0 and -0.0
        // count as different.
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
        if (first_) {
            w.put(bits, 64);
            first_ = false;
            prev_ = bits;
            return;
        }
        const std::uint64_t x = bits ^ prev_;
        prev_ = bits;
        if (x == 0) {
            w.put(0, 1);
            return;
        }
        int lead = std::countl_zero(x);
        const int trail = std::countr_zero(x);
        // The leading zero count has five bits in the stream; zeros beyond 31 are stored as part
        // of the changed bits.
        if (lead > 31) lead = 31;
        // The old window is kept as long as the change fits, even if a narrower one would do.
        if (window_ && lead >= lead_ && trail >= trail_) {
            w.put(0b10, 2);
            w.put(x >> trail_, 64 - lead_ - trail_);
            return;
        }
        // From 1.0 to 2.0 the XOR is 0x7FF0000000000000: lead 1, trail 52, width 11, so 2 + 5 + 6
        // + 11 = 24 bits. Going back to 1.0 fits that window and takes 2 + 11 = 13. The width is 1
        // to 64, so width - 1 fits six bits.
        const int width = 64 - lead - trail;
        w.put(0b11, 2);
        w.put(static_cast<std::uint64_t>(lead), 5);
        w.put(static_cast<std::uint64_t>(width - 1), 6);
        w.put(x >> trail, width);
        window_ = true;
        lead_ = lead;
        trail_ = trail;
    }

private:
    bool first_ = true;
    std::uint64_t prev_ = 0;
    bool window_ = false;
    int lead_ = 0, trail_ = 0;
};

// The mirror of XorEncoder: prev_ and the window must change at exactly the same points, or every
// later value of the column comes out wrong.
class XorDecoder {
public:
    double get(BitReader& r) {
        if (first_) {
            first_ = false;
            prev_ = r.get(64);
        } else if (r.get(1) != 0) {
            if (r.get(1) == 0) {
                // The encoder writes "10" only after a "11" has set a window, so this can only be
                // damaged data.
                if (!window_) return bad(r);
                prev_ ^= r.get(64 - lead_ - trail_) << trail_;
            } else {
                const int lead = static_cast<int>(r.get(5));
                const int width = static_cast<int>(r.get(6)) + 1;
                // Damaged bits can give up to 31 + 64, which would make trail_ negative and the
                // shift undefined.
                if (lead + width > 64) return bad(r);  // the window stays as it was
                lead_ = lead;
                trail_ = 64 - lead - width;
                window_ = true;
                prev_ ^= r.get(width) << trail_;
            }
        }
        return std::bit_cast<double>(prev_);
    }

private:
    double bad(BitReader& r) {
        r.fail();
        return 0.0;
    }
    bool first_ = true;
    std::uint64_t prev_ = 0;
    bool window_ = false;
    int lead_ = 0, trail_ = 0;
};

// Puts the sign in the lowest bit so that small negative numbers stay small: 0, -1, 1, -2 become
// 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// Receive times in microseconds, as the change of the step between packets: at a steady rate mostly small.
struct WidthClass {
    std::uint64_t prefix;
    int prefix_bits;
    int bits;
};
// The first class that holds the zigzag value is used: 8 bits cover changes of -128 to 127
// microseconds, for 10 bits in all. decode_chunk finds the class by counting the ones of the
// prefix, so the order here is part of the format.
constexpr WidthClass kSteps[] = {{0b10, 2, 8}, {0b110, 3, 12}, {0b1110, 4, 16}, {0b11110, 5, 24}, {0b11111, 5, 64}};

std::int64_t micros(double wall) {
    const double us = std::round(wall * 1e6);
    // Beyond ±2^62 microseconds is not a time of this world; kept as the limit rather than undefined.
    if (!(us > -4.6e18)) return static_cast<std::int64_t>(-4.6e18);
    // NaN never gets here: it fails the comparison above and becomes the lower limit, as casting
    // it would be undefined.
    if (!(us < 4.6e18)) return static_cast<std::int64_t>(4.6e18);
    return static_cast<std::int64_t>(us);
}

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Reads at most ten bytes; false when no byte without the high bit ends the number. `pos` has
// moved even then.
bool get_varint(std::string_view in, std::size_t& pos, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
        const auto b = static_cast<unsigned char>(in[pos++]);
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace

std::string encode_chunk(std::span<const Sample> samples) {
    // One sample whose time does not come back from t plus the distance, or is NaN, makes the
    // whole chunk store time itself.
    bool offset = true;
    for (const Sample& s : samples)
        if (!std::isfinite(s.t) || s.t + (s.time - s.t) != s.time) offset = false;

    std::string head;
    head.push_back(static_cast<char>(kFormat));
    head.push_back(static_cast<char>(offset ? kTimeAsOffset : 0));
    put_varint(head, samples.size());

    BitWriter w;
    std::int64_t prev = 0, step = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int64_t us = micros(samples[i].wall);
        if (i == 0) {
            w.put(static_cast<std::uint64_t>(us), 64);
        } else {
            // Unsigned, so that extreme times wrap instead of overflowing; the decoder wraps back
            // the same way. Times 1000, 17000, 33100 have steps 16000 and 16100, so changes 16000
            // and 100: zigzag 32000 takes 4 + 16 bits, 200 takes 2 + 8.
            const std::int64_t next_step =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(us) - static_cast<std::uint64_t>(prev));
            const std::uint64_t z = zigzag(
                static_cast<std::int64_t>(static_cast<std::uint64_t>(next_step) - static_cast<std::uint64_t>(step)));
            step = next_step;
            if (z == 0) {
                w.put(0, 1);
            } else {
                for (const WidthClass& c : kSteps) {
                    // The widest class is tested by its size because a shift by 64 is undefined;
                    // it takes whatever is left, so a class is always found.
                    if (c.bits == 64 || z < (std::uint64_t{1} << c.bits)) {
                        w.put(c.prefix, c.prefix_bits);
                        w.put(z, c.bits);
                        break;
                    }
                }
            }
        }
        prev = us;
    }
    // Each column starts a new encoder, so its first value takes the full 64 bits; the bit writer
    // runs on without aligning to a byte.
    auto column = [&](auto value_of) {
        XorEncoder e;
        for (const Sample& s : samples) e.put(w, value_of(s));
    };
    column([](const Sample& s) { return s.t; });
    column([offset](const Sample& s) { return offset ? s.time - s.t : s.time; });
    column([](const Sample& s) { return s.x_pct; });
    for (std::size_t k = 0; k < kValueCount; ++k) column([k](const Sample& s) { return s.vals[k]; });
    return head + w.finish();
}

bool decode_chunk(std::string_view bytes, std::int64_t first_seq, std::vector<Sample>& out) {
    // The shortest header is three bytes: format, flags and a one-byte count.
    if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != kFormat) return false;
    const bool offset = (static_cast<unsigned char>(bytes[1]) & kTimeAsOffset) != 0;
    std::size_t pos = 2;
    std::uint64_t count = 0;
    // Each sample takes at least ten bits, which bounds what a damaged count can ask for.
    if (!get_varint(bytes, pos, count) || count > (bytes.size() - pos) * 8 / 10 + 1) return false;

    const std::size_t base = out.size();
    out.resize(base + count);
    // Taken after the resize, which may move the samples.
    Sample* s = out.data() + base;
    BitReader r(bytes.substr(pos));
    std::int64_t prev = 0, step = 0;
    for (std::size_t i = 0; i < count; ++i) {
        s[i].seq = first_seq + static_cast<std::int64_t>(i);
        std::int64_t us;
        if (i == 0) {
            us = static_cast<std::int64_t>(r.get(64));
        } else {
            std::uint64_t z = 0;
            if (r.get(1) != 0) {
                // The class: ones up to a zero, at most five in all (the widest class has no zero).
                int ones = 1;
                while (ones < 5 && r.get(1) != 0) ++ones;
                // The prefix 1110 gives three ones, so kSteps[2] and 16 bits.
                const int bits = kSteps[ones - 1].bits;
                z = r.get(bits);
            }
            step =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(step) + static_cast<std::uint64_t>(unzigzag(z)));
            us = static_cast<std::int64_t>(static_cast<std::uint64_t>(prev) + static_cast<std::uint64_t>(step));
        }
        prev = us;
        s[i].wall = static_cast<double>(us) / 1e6;
    }
    auto column = [&](auto assign) {
        XorDecoder d;
        for (std::size_t i = 0; i < count; ++i) assign(s[i], d.get(r));
    };
    column([](Sample& x, double v) { x.t = v; });
    // Adds to the t decoded just before, so the t column has to come first.
    column([offset](Sample& x, double v) { x.time = offset ? x.t + v : v; });
    column([](Sample& x, double v) { x.x_pct = v; });
    for (std::size_t k = 0; k < kValueCount; ++k) column([k](Sample& x, double v) { x.vals[k] = v; });
    if (r.bad()) {
        // Samples already in `out` before the call stay; only those added here go.
        out.resize(base);
        return false;
    }
    return true;
}

}  // namespace corvane::sessions
