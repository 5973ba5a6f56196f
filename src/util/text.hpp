// Small text helpers shared by the native modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vantrel::text {

// Replaces each "{}" of `pattern`, in order, by the next argument.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Percent-decoding of a URI component; invalid UTF-8 in the result is replaced by U+FFFD.
std::string percent_decode(std::string_view s);
// Percent-encoding of a whole text as one path segment (everything but unreserved characters).
std::string percent_encode_segment(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// True when the whole text is valid UTF-8.
bool valid_utf8(std::string_view s);

// The text as a double-quoted literal with escapes (\", \\, \n, \r, \t, \0, \u{..} for controls).
std::string quoted_literal(std::string_view s);

// Appends `s` to `out` as a JSON string, escaped as nlohmann's dump escapes it; the bytes are
// copied as they are, so `s` should be valid UTF-8.
void append_json_string(std::string_view s, std::string& out);

std::string to_lower_ascii(std::string_view s);

// A decimal number of ASCII digits with an optional leading "+", at most `largest`; nothing
// for an empty text, any other character or a larger value.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t largest);
// parse_decimal up to the largest unsigned 32-bit value (UIDs, version numbers).
std::optional<uint32_t> parse_decimal_u32(std::string_view s);

std::string base64_encode(const unsigned char* data, size_t len);
std::string base64_encode(std::string_view bytes);
// Standard base64 with padding; nothing when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);
// Standard base64 with padding and zero trailing bits (one text per byte string), with the
// reason of a refusal (French: wrong length, invalid character, …).
Result<std::string> base64_decode_checked(std::string_view text);
// The lower-case hexadecimal form of a byte string.
std::string hex_lower(std::string_view bytes);
// The bytes of a hexadecimal text (either case), or nothing when it is not one.
std::optional<std::string> hex_decode(std::string_view hex);

// Days since 1970-01-01 of a civil date (proleptic Gregorian; month 1 to 12).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// SHA-256 digest of `bytes`, as raw 32 bytes.
std::string sha256(std::string_view bytes);

}  // namespace vantrel::text

namespace vantrel::text {

// `s` without the Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);

// Unicode lower-casing of a UTF-8 text (invalid sequences are replaced by U+FFFD first).
std::string to_lower_unicode(std::string_view s);

// A system error number as text: its description followed by "(os error N)".
std::string os_error(int code);

}  // namespace vantrel::text
