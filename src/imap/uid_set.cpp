/*
 * Turns IMAP UID set text into UID lists and counts, and writes UID lists back as text. Both
 * readers share read_pieces, which checks each comma-separated piece and adds its size before
 * anything is expanded, so a huge range is refused by its count alone. parse_uid_set then expands
 * the collected ranges, while uid_set_size only reports the count.
 */
#include "imap/uid_set.hpp"

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_client::move_delete {

namespace {

struct Piece {
    uint32_t low, high;
};

// Reads a set's ranges in order onto `pieces` (when given) and counts the UIDs they hold,
// without expanding them; false when the text is not a set or the count passes `bound`.
bool read_pieces(std::string_view text, uint64_t bound, std::vector<Piece>* pieces, uint64_t& total) {
    // Blanks around the whole text, around each piece and around each number are tolerated.
    const std::string whole = unicode::trim(text);
    if (whole.empty()) return false;
    total = 0;
    std::string_view rest = whole;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string piece = unicode::trim(rest.substr(0, comma));
        // An empty piece, as in "1,,2" or after a trailing comma, makes the whole text invalid.
        if (piece.empty()) return false;
        const size_t colon = piece.find(':');
        std::optional<uint32_t> a, b;
        if (colon == std::string::npos) {
            a = b = text::parse_decimal_u32(piece);
        } else {
            a = text::parse_decimal_u32(unicode::trim(std::string_view(piece).substr(0, colon)));
            b = text::parse_decimal_u32(unicode::trim(std::string_view(piece).substr(colon + 1)));
        }
        if (!a || !b) return false;
        // Reversed ranges are normalised: "5:3" becomes low 3 and high 5, adding 3 to total.
        const Piece p{std::min(*a, *b), std::max(*a, *b)};
        // The sum is done in 64 bits, so a range spanning the whole 32-bit space is counted
        // without wrapping.
        total += static_cast<uint64_t>(p.high) - p.low + 1;
        if (total > bound) return false;
        if (pieces) pieces->push_back(p);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return true;
}

}  // namespace

std::optional<std::vector<uint32_t>> parse_uid_set(std::string_view text) {
    uint64_t total = 0;
    std::vector<Piece> pieces;
    if (!read_pieces(text, kMaxExpandedUids, &pieces, total)) return std::nullopt;
    std::vector<uint32_t> out;
    // total is at most kMaxExpandedUids here, so a single reservation holds every UID.
    out.reserve(static_cast<size_t>(total));
    for (const auto& p : pieces)
        for (uint64_t u = p.low; u <= p.high; ++u) out.push_back(static_cast<uint32_t>(u));
    return out;
}

std::optional<uint64_t> uid_set_size(std::string_view text) {
    uint64_t total = 0;
    if (!read_pieces(text, UINT64_MAX, nullptr, total)) return std::nullopt;
    return total;
}

std::string uid_set(const std::vector<uint32_t>& uids) {
    std::string out;
    for (size_t i = 0; i < uids.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(uids[i]);
    }
    return out;
}

}  // namespace vantrel::imap_client::move_delete
