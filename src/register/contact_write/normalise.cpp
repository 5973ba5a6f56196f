/*
 * Helpers that let two guardian images be compared. field_text reads a string member;
 * normalized_text and fold_name canonicalise names; normalized_phone canonicalises numbers in a
 * loose or a digits-only mode. same_phone and compatible_civilities apply these to whole images.
 * Every function is pure, and the private helpers feed only the public ones.
 */
#include "register/contact_write/normalise.hpp"

#include <array>

#include "util/unicode.hpp"

namespace vantrel::contact_write {

namespace {

constexpr std::array<std::string_view, 4> kPhoneFields = {"phone", "phone_home", "phone_work", "phone_mobile"};

// Applied to code points after lower-casing, so in fold_name any non-ASCII character left after
// mark removal becomes a word break.
bool ascii_alphanumeric(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// True only when exactly `digits` bytes follow the prefix. The caller has already kept only
// digits, so "33612345678" (2 + 9) matches and "336123456789" does not.
bool has_prefix_then_digits(std::string_view s, std::string_view prefix, size_t digits) {
    return s.starts_with(prefix) && s.size() == prefix.size() + digits;
}

std::string canonical_civility(const nlohmann::json& image, bool fold) {
    const std::string raw = field_text(image, "civilite");
    const std::string value = fold ? fold_name(raw) : normalized_text(raw);
    if (value == "m." || value == "monsieur") return "m";
    if (value == "madame") return "mme";
    return value;
}

}  // namespace

std::string field_text(const nlohmann::json& image, std::string_view column) {
    auto it = image.find(column);
    return it != image.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string normalized_text(std::string_view text) { return unicode::to_lower(joined(unicode::split_white_space(text))); }

std::string fold_name(std::string_view text) {
    std::string lowered;
    // Decomposing first lets the mark range strip accents while keeping the base letter: "É"
    // becomes "E" plus U+0301, and only "e" survives.
    unicode::for_each_char(unicode::nfd(text), [&](char32_t c, std::string_view bytes) {
        if (c >= 0x300 && c <= 0x36F) return;
        lowered += unicode::to_lower(c == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : bytes);
    });
    std::string spaced;
    unicode::for_each_char(lowered, [&](char32_t c, std::string_view bytes) {
        if (ascii_alphanumeric(c)) spaced.append(bytes);
        else spaced += ' ';
    });
    return joined(unicode::split_white_space(spaced));
}

std::string normalized_phone(std::string_view text, bool digits_only) {
    std::string kept;
    for (char c : text)
        if ((c >= '0' && c <= '9') || (!digits_only && c == '+')) kept += c;
    if (!digits_only) {
        if (kept.starts_with("+33")) return "0" + kept.substr(3);
        if (kept.starts_with("0033")) return "0" + kept.substr(4);
        return kept;
    }
    // Digits-only mode strips a country prefix only before exactly nine digits. "+33 6 12 34 56
    // 78" keeps "33612345678", fails the "0033" test, matches "33" plus nine and gives
    // "0612345678".
    if (has_prefix_then_digits(kept, "0033", 9)) return "0" + kept.substr(4);
    if (has_prefix_then_digits(kept, "33", 9)) return "0" + kept.substr(2);
    return kept;
}

bool same_phone(const nlohmann::json& a, const nlohmann::json& b, bool digits_only) {
    for (auto fa : kPhoneFields) {
        const std::string pa = normalized_phone(field_text(a, fa), digits_only);
        // Numbers shorter than seven bytes never count, empty fields included, so two images with
        // blank phones are not judged the same.
        if (pa.size() < 7) continue;
        for (auto fb : kPhoneFields)
            if (pa == normalized_phone(field_text(b, fb), digits_only)) return true;
    }
    return false;
}

bool compatible_civilities(const nlohmann::json& a, const nlohmann::json& b, bool fold) {
    const std::string ca = canonical_civility(a, fold), cb = canonical_civility(b, fold);
    return ca.empty() || cb.empty() || ca == cb;
}

}  // namespace vantrel::contact_write
