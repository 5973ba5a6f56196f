/*
 * Byte-level text helpers with no shared mutable state: placeholder filling, UTF-8 checking and
 * repair, percent, base64 and hex codecs, JSON and literal quoting, bounded decimal parsing,
 * civil-date arithmetic and SHA-256 through OpenSSL, followed by white-space trimming and
 * lower-casing through GLib. utf8_sequence_length is the single UTF-8 rule behind sanitize_utf8,
 * valid_utf8 and trim, so a sequence one accepts the others accept too. hex_value serves both
 * percent_decode and hex_decode, and fill builds the French refusal texts of the base64 decoder.
 */
#include "util/text.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace vantrel::text {

// Placeholders are matched left to right; a "{}" left over once the arguments run out stays as
// written, and surplus arguments are dropped, so fill("a{}b{}", {"1"}) gives "a1b{}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto it = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
            out.append(*it++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because substr throws when its start lies past the end.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte fixes the length and gives its payload bits; a continuation byte (10xxxxxx) or
    // a byte from F8 up as lead is refused.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid rather than read past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // For example C0 80 decodes to 0 with two bytes, a value that fits in one, so it is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
    // F4 90 80 80 would give 0x110000 and ED A0 80 gives the surrogate 0xD800; both are refused.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8_sequence_length(s, i);
        // Only one byte is skipped per failure, so each byte of a broken sequence becomes its own
        // U+FFFD: a truncated E2 82 turns into two replacement characters.
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string percent_decode(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the "%"; a short tail such as "%4" or a non-hex
        // pair such as "%zz" is copied literally.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(s[i]);
    }
    // Decoded bytes may form invalid UTF-8, as "%FF" does, so the result is repaired only after
    // all escapes are resolved.
    return sanitize_utf8(raw);
}

std::string percent_encode_segment(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            // Reserved bytes become upper-case escapes: "/" gives "%2F" and a space "%20".
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

void append_json_string(std::string_view s, std::string& out) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    // plain marks the start of the current run of bytes needing no escape; a run is appended in
    // one piece when an escape or the end is reached, and bytes from 0x7F up pass through
    // untouched.
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
}

std::string quoted_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t largest) {
    // A single leading "+" is accepted, but "+" alone is then empty and refused.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Checks before multiplying that n*10+d cannot exceed largest: with largest 255, "255"
        // passes since 25 <= (255-5)/10, while "256" fails since 25 > (255-6)/10.
        if (n > (largest - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view s) {
    auto n = parse_decimal(s, UINT32_MAX);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string base64_encode(const unsigned char* data, size_t len) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three input bytes yields four characters, so 4 bytes reserve 8.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back(table[v & 63]);
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    if (i < len) {
        uint32_t v = data[i] << 16;
        if (i + 1 < len) v |= data[i + 1] << 8;
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(i + 1 < len ? table[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

namespace {

Result<std::string> decode_base64(std::string_view text, bool zero_trailing_bits) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Only padded input is accepted; an empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return err(fill("longueur invalide ({} caractères)", {std::to_string(text.size())}));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the last quartet: "xx==" gives 2 and "xxx=" gives 1, while "xx=x"
        // gives 0 and its "=" then fails as an invalid character, as does any "=" in an earlier
        // quartet.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions contribute zero bits so the three output bytes stay aligned at bits
            // 16, 8 and 0.
            if (k >= 4 - pad) {
                v <<= 6;
                continue;
            }
            const int d = value(text[i + k]);
            if (d < 0) return err(fill("caractère invalide à la position {}", {std::to_string(i + k)}));
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        // The bits after the last byte must be zero: one text per byte string.
        if (zero_trailing_bits && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)))
            return err(fill("bits de remplissage non nuls à la position {}", {std::to_string(i + 3 - pad)}));
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

}  // namespace

Result<std::string> base64_decode_checked(std::string_view text) { return decode_base64(text, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    // The lenient variant accepts non-zero trailing bits and drops the refusal reason.
    auto decoded = decode_base64(text, false);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
}

std::string hex_lower(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day ends the year; 1970-01-01 becomes year 1969,
    // day of year 306, era 4, day of era 135080, and 4*146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success; the digest length comes back in len, 32 for SHA-256.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 indisponible");
    return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace vantrel::text

#include <glib.h>

#include <cstring>

namespace vantrel::text {

namespace {
// Whether a code point has the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

uint32_t decode_at(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (n == 1) return b(i);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four; n must come from utf8_sequence_length.
    uint32_t cp = b(i) & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}
}  // namespace

std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = utf8_sequence_length(s, start);
        // An invalid sequence ends the scan like any non-white character, so broken bytes are
        // kept.
        if (n == 0 || !is_white_space(decode_at(s, start, n))) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t n = utf8_sequence_length(s, k);
        if (n != end - k || !is_white_space(decode_at(s, k, n))) break;
        end = k;
    }
    // The result is a view into s and is usable only while the storage of s lives.
    return s.substr(start, end - start);
}

std::string to_lower_unicode(std::string_view s) {
    std::string valid = sanitize_utf8(s);
    // GLib expects valid UTF-8 here, hence the repair first; a null result yields an empty string.
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out(lower ? lower : "");
    g_free(lower);
    return out;
}

std::string os_error(int code) {
    char buf[256];
    // This form of strerror_r returns a pointer, which may be buf or a static text, so msg is used
    // rather than buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace vantrel::text
