/*
 * Converts numbers to text and back, and quotes strings for debug output. Finite floats are split
 * into their shortest round-trip digits and a decimal exponent, from which the display form and
 * the debug form are laid out by hand; NaN and the infinities are written before that split, which
 * could not handle them. The append functions add to the caller's string, and the two that return
 * a string wrap them. The parsers reject bad text by returning nullopt.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace mirelo {
namespace {

// Returns true when it has written the whole text, so the caller must stop there. The sign of a
// NaN is not shown.
bool append_special(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Shortest round-trip digits d1 d2 ... dn and the exponent x of d1.d2...dn x 10^x.
struct Shortest {
    // A double needs at most 17 significant digits to round-trip, so 24 leaves room.
    char digits[24];
    size_t n = 0;
    int exp = 0;
    bool negative = false;
};

// Splits the scientific text of v: 1234.5 prints as "1.2345e+03" and gives digits 12345, n = 5 and
// exp = 3. Zero gives the single digit 0 with exp = 0. v must be finite, because "inf" and "nan"
// have no exponent to find.
Shortest shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    Shortest out;
    size_t e = s.find('e');
    for (char c : s.substr(0, e)) {
        if (c == '-') {
            out.negative = true;
        } else if (c != '.') {
            out.digits[out.n++] = c;
        }
    }
    // std::from_chars accepts a minus sign but not a plus sign, so a plus is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exp);
    return out;
}

// The shortest digits written out without an exponent, padded with zeros, always with a
// fractional part (".0" for integral values).
void append_fixed_with_point(std::string& out, double v) {
    Shortest d = shortest(v);
    std::string_view digits(d.digits, d.n);
    if (d.negative)
        out += '-';
    auto n = static_cast<int>(d.n);
    // All digits lie before the point. For 1500 the digits are 15 and exp is 3, so 3 - 1 = 2 zeros
    // follow, giving 1500.0.
    if (d.exp >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(d.exp - (n - 1)), '0');
        out += ".0";
    } else if (d.exp >= 0) {
        // The point falls inside the digits: 12.5 has digits 125 and exp 1, so two digits come
        // before it. Since exp < n - 1, at least one digit is left for the fraction.
        out += digits.substr(0, static_cast<size_t>(d.exp) + 1);
        out += '.';
        out += digits.substr(static_cast<size_t>(d.exp) + 1);
    } else {
        out += "0.";
        // For 0.00015 the digits are 15 and exp is -4, so three zeros stand between the point and
        // the digits.
        out.append(static_cast<size_t>(-d.exp - 1), '0');
        out += digits;
    }
}

}  // namespace

void append_float_display(std::string& out, double v) {
    if (append_special(out, v))
        return;
    append_fixed_with_point(out, v);
}

std::string float_display(double v) {
    std::string s;
    append_float_display(s, v);
    return s;
}

void append_float_debug(std::string& out, double v) {
    if (append_special(out, v))
        return;
    double a = std::fabs(v);
    // Zero is tested on its own because it lies below 1e-4; fabs also folds -0.0 in, and its sign
    // is still written from the digits.
    if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
        append_fixed_with_point(out, v);
        return;
    }
    Shortest d = shortest(v);
    if (d.negative)
        out += '-';
    out += d.digits[0];
    // A single digit gets no point, so 1e16 is written as 1e16 and not 1.e16.
    if (d.n > 1) {
        out += '.';
        out.append(d.digits + 1, d.n - 1);
    }
    out += 'e';
    append_int(out, d.exp);
}

std::string float_debug(double v) {
    std::string s;
    append_float_debug(s, v);
    return s;
}

void append_int(std::string& out, int64_t v) {
    // The longest int64_t text, that of the minimum, takes 20 characters, so to_chars cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int_padded(std::string& out, int64_t v, unsigned width) {
    char buf[24];
    // The negation is done in unsigned arithmetic, because -v would overflow for the smallest
    // int64_t; there it yields 2^63.
    uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    auto r = std::to_chars(buf, buf + sizeof buf, mag);
    size_t digits = static_cast<size_t>(r.ptr - buf);
    size_t used = digits + (v < 0 ? 1 : 0);
    if (v < 0)
        out += '-';
    // For v = -5 and width 3, used is 2, so one zero follows the sign and gives -05. A longer
    // number is never cut.
    if (used < width)
        out.append(width - used, '0');
    out.append(buf, digits);
}

void append_debug_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Collects hex digits from the lowest up and then writes them backwards. The prefix brings the
    // opening brace, and the do-while gives at least one digit even for 0.
    auto hex_escape = [&](const char* prefix, uint32_t cp) {
        out += prefix;
        char buf[8];
        int n = 0;
        do {
            buf[n++] = kHex[cp & 0xF];
            cp >>= 4;
        } while (cp != 0);
        while (n > 0)
            out += buf[--n];
        out += '}';
    };
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        uint32_t cp = b0;
        size_t len = 1;
        if (b0 >= 0x80) {
            // Decode one UTF-8 sequence; anything malformed is shown byte by byte.
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                len = 2;
                cp = b0 & 0x1F;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                len = 3;
                cp = b0 & 0x0F;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                len = 4;
                cp = b0 & 0x07;
            } else {
                len = 0;
            }
            if (len != 0 && i + len <= s.size()) {
                for (size_t k = 1; k < len; ++k) {
                    auto b = static_cast<unsigned char>(s[i + k]);
                    if ((b & 0xC0) != 0x80) {
                        len = 0;
                        break;
                    }
                    cp = (cp << 6) | (b & 0x3F);
                }
                // Two-byte overlong forms need no test here, since the lead bytes C0 and C1 were
                // already refused.
                bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
                if (len != 0 && (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                    len = 0;
            } else {
                len = 0;
            }
            if (len == 0) {
                // Only the lead byte is consumed, and the bytes after it are examined afresh. E2
                // 82 followed by "a" therefore becomes \x{e2}\x{82}a.
                hex_escape("\\x{", b0);
                ++i;
                continue;
            }
        }
        switch (cp) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default: {
                // Control characters and the invisible format characters that would hide in a
                // message (soft hyphen, zero-width and directional marks, separators, BOM).
                bool invisible = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
                                 (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                                 (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
                if (invisible) {
                    hex_escape("\\u{", cp);
                } else {
                    // Copies the source bytes of the sequence, so no encoding back from cp is
                    // needed.
                    out.append(s.substr(i, len));
                }
            }
        }
        i += len;
    }
    out += '"';
}

std::optional<uint64_t> parse_decimal(std::string_view digits, uint64_t max) {
    if (digits.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<double> parse_float_text(std::string_view text) {
    // std::from_chars would also take a leading minus sign, "inf" and "nan"; demanding a digit or
    // a point first keeps them out.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.'))
        return std::nullopt;
    for (char c : text) {
        bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!ok)
            return std::nullopt;
    }
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole text must be used up: "1e" stops before the e and "1.2.3" before the second point,
    // so both are refused.
    if (r.ptr != text.data() + text.size())
        return std::nullopt;
    if (r.ec == std::errc())
        return v;
    if (r.ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Out of range: overflow lies near 1e309 and underflow near 1e-324, so the sign of a rough
    // decimal exponent tells the two apart.
    size_t e = text.find_first_of("eE");
    std::string_view mant = text.substr(0, e);
    int64_t exp = 0;
    if (e != std::string_view::npos) {
        std::string_view es = text.substr(e + 1);
        bool neg = !es.empty() && es[0] == '-';
        if (!es.empty() && (es[0] == '-' || es[0] == '+'))
            es.remove_prefix(1);
        // The exponent stops growing once it reaches 1,000,000,000, so a very long run of digits
        // cannot overflow exp.
        for (char c : es)
            exp = exp < 1'000'000'000 ? exp * 10 + (c - '0') : exp;
        if (neg)
            exp = -exp;
    }
    size_t point = mant.find('.');
    std::string_view whole = mant.substr(0, point);
    // Leading zeros would inflate the digit count that mag is taken from.
    while (!whole.empty() && whole[0] == '0')
        whole.remove_prefix(1);
    int64_t mag = 0;
    if (!whole.empty()) {
        mag = static_cast<int64_t>(whole.size());
    } else if (point != std::string_view::npos) {
        std::string_view frac = mant.substr(point + 1);
        size_t nz = frac.find_first_not_of('0');
        // mag is the power of ten just above the mantissa: 123.4 gives 3, and 0.00012 gives -3 for
        // its three zeros after the point. An all-zero mantissa gets a hugely negative value.
        mag = nz == std::string_view::npos ? -1'000'000'000 : -static_cast<int64_t>(nz);
    }
    // 1e400 gives 1 + 400 > 0 and so infinity; 0.001e-400 gives -2 - 400 and so zero.
    return mag + exp > 0 ? HUGE_VAL : 0.0;
}

}  // namespace mirelo
