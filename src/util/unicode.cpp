/*
 * Unicode text helpers built on ICU. detail::decode, through U8_NEXT, yields one code point and
 * its byte length; for_each_char walks a text with it, and trim and split_white_space decide per
 * character with the White_Space property. Case mapping and normalization go from UTF-8 to UTF-16,
 * through ICU, and back, and an ICU failure returns the input unchanged. address_key chains trim,
 * to_lower and nfc.
 */
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace vantrel::unicode {

namespace detail {
size_t decode(std::string_view s, size_t i, char32_t& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(bytes, pos, static_cast<int32_t>(s.size()), c);
    // U8_NEXT sets c negative for an ill-formed sequence and may have moved pos past several
    // bytes; returning 1 instead makes each offending byte its own U+FFFD.
    if (c < 0) {
        out = 0xFFFD;
        return 1;
    }
    out = static_cast<char32_t>(c);
    return static_cast<size_t>(pos) - i;
}
}  // namespace detail

bool is_alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trim(std::string_view s) {
    size_t begin = s.size(), end = 0, i = 0;
    for_each_char(s, [&](char32_t c, std::string_view bytes) {
        if (!is_white_space(c)) {
            // begin keeps the sentinel s.size() until the first non-white character; invalid bytes
            // decode as U+FFFD, which is not white space, so they stay.
            if (begin == s.size()) begin = i;
            end = i + bytes.size();
        }
        i += bytes.size();
    });
    // An all-white or empty text leaves begin >= end and gives an empty string.
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

std::string to_lower(std::string_view s) {
    if (s.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // Each UTF-8 byte yields at most one UTF-16 unit, so s.size()+1 units hold the conversion and
    // a terminator.
    std::u16string wide(s.size() + 1, u'\0');
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(s);
    // Lower-casing may lengthen the text; three units per input unit is the room given, and an
    // overflow reports a failure, which returns s unchanged. The empty locale name picks the root
    // rules.
    std::u16string lower(static_cast<size_t>(wide_len) * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &status);
    if (U_FAILURE(status)) return std::string(s);
    // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair, two units, becomes
    // four.
    std::string out(static_cast<size_t>(lower_len) * 3 + 1, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &status);
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<size_t>(out_len));
    return out;
}

namespace {

std::u16string to_utf16(std::string_view s, bool& ok) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    // The preflight with no buffer reports the needed length with an overflow status, so status is
    // reset before the real conversion; ok then reflects only that second call.
    u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    std::u16string wide(static_cast<size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), len, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
    ok = U_SUCCESS(status);
    return wide;
}

std::string to_utf8(const std::u16string& wide, bool& ok) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(nullptr, 0, &len, wide.data(), static_cast<int32_t>(wide.size()), &status);
    std::string out(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len, &len, wide.data(), static_cast<int32_t>(wide.size()), &status);
    ok = U_SUCCESS(status);
    return out;
}

std::string normalized(std::string_view s, const UNormalizer2* form) {
    // A null form means the ICU instance could not be had; the text passes through.
    if (s.empty() || !form) return std::string(s);
    bool ok = false;
    const std::u16string wide = to_utf16(s, ok);
    if (!ok) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = unorm2_normalize(form, wide.data(), static_cast<int32_t>(wide.size()), nullptr, 0, &status);
    std::u16string out(static_cast<size_t>(needed), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(form, wide.data(), static_cast<int32_t>(wide.size()), out.data(), needed, &status);
    if (U_FAILURE(status)) return std::string(s);
    std::string back = to_utf8(out, ok);
    return ok ? back : std::string(s);
}

}  // namespace

std::string nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* form = unorm2_getNFCInstance(&status);
    return normalized(s, U_SUCCESS(status) ? form : nullptr);
}

std::string nfd(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* form = unorm2_getNFDInstance(&status);
    return normalized(s, U_SUCCESS(status) ? form : nullptr);
}

std::string address_key(std::string_view address) { return nfc(to_lower(trim(address))); }

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    for_each_char(s, [&](char32_t c, std::string_view bytes) {
        if (is_white_space(c)) {
            // Runs of white space collapse, and leading or trailing runs yield no empty word;
            // clear puts the moved-from string back into a known empty state.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(bytes);
        }
    });
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::optional<size_t> first_invalid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        size_t n = detail::decode(s, i, c);
        // A literal U+FFFD decodes with three bytes, so n == 1 singles out a replaced byte; for
        // "a\xFFb" the result is 1.
        if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return i;
        i += n;
    }
    return std::nullopt;
}

}  // namespace vantrel::unicode
