// UID sets as text: written as comma-separated UIDs without ranges, read with ranges expanded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::imap_client::move_delete {

// A set expanding to more UIDs than this is refused.
inline constexpr uint64_t kMaxExpandedUids = 1'000'000;

// The UIDs the text denotes, in the order of its pieces (duplicates kept; "5:3" gives 3, 4, 5),
// or nothing when it is not a valid set or expands beyond kMaxExpandedUids.
std::optional<std::vector<uint32_t>> parse_uid_set(std::string_view text);

// How many UIDs a valid set denotes, counted without expanding it (no bound); nothing when the
// text is not a valid set.
std::optional<uint64_t> uid_set_size(std::string_view text);

// "3,1,2": each UID in the given order, no ranges; an empty list gives an empty text.
std::string uid_set(const std::vector<uint32_t>& uids);

}  // namespace vantrel::imap_client::move_delete
