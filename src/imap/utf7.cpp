/*
 * Converts mailbox names between UTF-8 and modified UTF-7. Encoding collects each run of
 * characters that are not printable ASCII as UTF-16 units in pending. flush_shift writes that run
 * as one "&…-" sequence when a printable character or the end of the text arrives. Decoding finds
 * each "&…-" sequence and decode_shift turns it back into UTF-8; invalid sequences are left as
 * text.
 */
#include "imap/utf7.hpp"

#include <optional>

#include "util/unicode.hpp"

namespace vantrel::imap_utf7 {

namespace {

// A character's position in this string is its 6-bit value, so 'A' is 0 and ',' is 63.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int value_of(char c) {
    const size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Encodes by range into 1 to 4 bytes. Callers pass only values built from UTF-16 units, so nothing
// above 0x10FFFF arrives.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The characters of one shift sequence's inside, or nothing when it is not valid.
std::optional<std::string> decode_shift(std::string_view inside) {
    // Packs six bits per character and emits a byte each time eight are available. Example: "AOk"
    // gives bytes 00 E9 with two zero bits left over, which is U+00E9, written as C3 A9.
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : inside) {
        const int v = value_of(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Leftover bits must be zero padding; any other value rejects the sequence.
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    // The bytes must form whole UTF-16 units, and an empty sequence is rejected.
    if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        // A high surrogate must be followed by a low one; a lone or reversed surrogate rejects the
        // whole sequence.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

// Writes each unit's high byte, then its low byte, six bits at a time, and pads the last partial
// group with zero bits. Example: pending {0x00E9} writes "&AOk-".
void flush_shift(std::string& out, std::vector<uint16_t>& pending) {
    if (pending.empty()) return;
    out.push_back('&');
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t unit : pending) {
        for (int shift : {8, 0}) {
            bits = (bits << 8) | ((unit >> shift) & 0xFF);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out.push_back(kAlphabet[(bits >> count) & 0x3F]);
            }
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    out.push_back('-');
    pending.clear();
}

std::string encode_imap_utf7(std::string_view text) {
    std::string out;
    std::vector<uint16_t> pending;
    unicode::for_each_char(text, [&](char32_t c, std::string_view) {
        // '&' is written as "&-" so the decoder never takes it for the start of a shift.
        if (c == '&') {
            flush_shift(out, pending);
            out += "&-";
        } else if (c >= 0x20 && c <= 0x7E) {
            flush_shift(out, pending);
            out.push_back(static_cast<char>(c));
        } else if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            pending.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
            pending.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            pending.push_back(static_cast<uint16_t>(c));
        }
    });
    flush_shift(out, pending);
    return out;
}

std::string decode_imap_utf7(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        // A trailing '&' with nothing after it is kept as a literal.
        if (amp + 1 == s.size()) {
            out.push_back('&');
            break;
        }
        if (s[amp + 1] == '-') {
            out.push_back('&');
            i = amp + 2;
            continue;
        }
        // The shift ends at the first '-' after it. On failure only the '&' is copied, and
        // scanning resumes right after it, so the inner text is then copied as plain characters.
        const size_t dash = s.find('-', amp + 1);
        if (dash != std::string_view::npos) {
            if (auto decoded = decode_shift(s.substr(amp + 1, dash - amp - 1))) {
                out += *decoded;
                i = dash + 1;
                continue;
            }
        }
        out.push_back('&');
        i = amp + 1;
    }
    return out;
}

}  // namespace vantrel::imap_utf7
