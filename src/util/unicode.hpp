// Unicode-aware text helpers (character classes, white space, case mapping) over UTF-8.
// Invalid UTF-8 sequences in an input count as U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::unicode {

// Calls `fn(code_point, bytes)` for each character of `s`; an invalid sequence is passed as
// U+FFFD with its offending bytes.
template <class F>
void for_each_char(std::string_view s, F fn);

// Letters and digits of any script (the Alphabetic property or a numeric general category).
bool is_alphanumeric(char32_t c);
// The White_Space property.
bool is_white_space(char32_t c);

// `s` without the Unicode white space at both ends.
std::string trim(std::string_view s);
// The full Unicode lower-case mapping of `s` (locale independent).
std::string to_lower(std::string_view s);
// Canonical composition (NFC) and decomposition (NFD) of `s`; `s` unchanged if ICU fails.
std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

// How an e-mail address is compared: trimmed, lower-cased, in NFC.
std::string address_key(std::string_view address);

// The words of `s` between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view s);

// The offset of the first byte that does not start a valid UTF-8 sequence, or nothing.
std::optional<size_t> first_invalid_utf8(std::string_view s);

namespace detail {
// Decodes the character at s[i]; returns its length in bytes (1 for an invalid byte, whose
// code point is then U+FFFD).
size_t decode(std::string_view s, size_t i, char32_t& out);
}  // namespace detail

template <class F>
void for_each_char(std::string_view s, F fn) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        size_t n = detail::decode(s, i, c);
        fn(c, s.substr(i, n));
        i += n;
    }
}

}  // namespace vantrel::unicode
