// How two guardian records are compared before a merge: normalised texts, folded names, phone
// numbers in two modes, and civilities. Pure functions over texts and row images.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::contact_write {

// The member's string, or the empty text (null, absent, any other type).
std::string field_text(const nlohmann::json& image, std::string_view column);

// Words between runs of Unicode white space joined by one space, then lower-cased as a whole
// (full mapping, a final capital sigma becomes the final sigma).
std::string normalized_text(std::string_view text);

// NFD, combining marks U+0300–U+036F removed, lower-cased code point by code point, every
// character other than an ASCII letter or digit made a space, words joined by one space.
std::string fold_name(std::string_view text);

// Loose mode keeps "+" and digits ("+33" or "0033" in front becomes "0"); digits-only mode keeps
// the digits ("0033" or "33" in front of exactly nine digits becomes "0").
std::string normalized_phone(std::string_view text, bool digits_only);

// Whether some phone of A (`phone`, `phone_home`, `phone_work`, `phone_mobile`) of at least
// 7 bytes once normalised equals some phone of B.
bool same_phone(const nlohmann::json& a, const nlohmann::json& b, bool digits_only);

// Whether the two civilities can be the same person's: one is empty, or both are equal once
// normalised (folded with `fold`) and "m."/"monsieur" read "m", "madame" read "mme".
bool compatible_civilities(const nlohmann::json& a, const nlohmann::json& b, bool fold);

}  // namespace vantrel::contact_write
