/*
 * Decides whether two parent contacts may be merged and performs the merge. verify_guardian_proof
 * checks the named proof (renamed, phone, address or child) against the kept and dropped row
 * images, and the renamed case relies on resembles and first_names_agree to match names.
 * guardian_values computes each merged field from the two images. transfer_guardian moves the
 * dropped contact's links to the kept one, deletes the dropped row and writes the merged values,
 * confirming each step by reading back.
 */
#include "register/contact_write/guardian.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "operation_contract/json_values.hpp"
#include "register/contact_write/normalise.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::contact_write {

namespace {

// Fields a proof compares; a conflict is a field filled on both sides with differing normalised
// values.
constexpr std::array<std::string_view, 17> kComparedFields = {
    "email",    "phone",   "role",        "structure", "civilite", "usage_name",   "last_name", "first_name", "address",
    "postal_code", "commune", "country",  "phone_home", "phone_work", "phone_mobile", "pcs", "address_authorization"};

// Active parents who share a pupil with the given contact; the status filter leaves out the
// inactive dropped contact itself.
constexpr std::string_view kRenamedCandidates =
    "SELECT DISTINCT c.id FROM student_parents a\n"
    "            JOIN student_parents b ON b.student_id=a.student_id JOIN contacts c ON c.id=b.contact_id\n"
    "            WHERE a.contact_id=?1 AND c.kind='parent' AND c.status='active'";
// EXISTS yields 1 when the two contacts are linked to at least one common pupil, else 0.
constexpr std::string_view kSharedPupil =
    "SELECT EXISTS (SELECT 1 FROM student_parents a JOIN student_parents b ON a.student_id=b.student_id\n"
    "             WHERE a.contact_id=?1 AND b.contact_id=?2)";

// The transfer, in the order it runs; ?1 is the kept id and ?2 the dropped id.
constexpr std::array<std::string_view, 7> kCarryOver = {
    "INSERT OR IGNORE INTO student_parent_unlinked(student_id,contact_id,unlinked_at)\n"
    "           SELECT student_id,?1,unlinked_at FROM student_parent_unlinked WHERE contact_id=?2",
    "INSERT OR IGNORE INTO student_parents(student_id,contact_id)\n"
    "           SELECT student_id,?1 FROM student_parents WHERE contact_id=?2\n"
    "             AND student_id NOT IN (SELECT student_id FROM student_parent_unlinked WHERE contact_id=?1)",
    "INSERT OR IGNORE INTO doc_links(document_id,target_type,target_id,created_at)\n"
    "           SELECT document_id,'contact',?1,created_at FROM doc_links WHERE target_type='contact' AND target_id=?2",
    "INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id,created_at)\n"
    "           SELECT entry_id,'contact',?1,created_at FROM journal_links WHERE target_type='contact' AND target_id=?2",
    "INSERT OR IGNORE INTO doc_tag_targets(tag_id,target_type,target_id,created_at)\n"
    "           SELECT tag_id,'contact',?1,created_at FROM doc_tag_targets WHERE target_type='contact' AND target_id=?2",
    "UPDATE rpe_members SET contact_id=?1 WHERE contact_id=?2",
    "DELETE FROM student_parents WHERE contact_id=?1 AND student_id IN\n"
    "           (SELECT student_id FROM student_parent_unlinked WHERE contact_id=?1)"};
// The dropped contact's own rows; ?1 is the dropped id.
constexpr std::array<std::string_view, 5> kDroppedRows = {
    "DELETE FROM student_parents WHERE contact_id=?1", "DELETE FROM student_parent_unlinked WHERE contact_id=?1",
    "DELETE FROM doc_links WHERE target_type='contact' AND target_id=?1",
    "DELETE FROM journal_links WHERE target_type='contact' AND target_id=?1",
    "DELETE FROM doc_tag_targets WHERE target_type='contact' AND target_id=?1"};

// A missing or non-integer id becomes NULL, which the queries' equality tests never match.
SqlValue image_id(const Json& image) {
    auto it = image.find("id");
    if (it == image.end()) return std::monostate{};
    auto id = student_entry::json_i64(*it);
    return id ? SqlValue(*id) : SqlValue(std::monostate{});
}

bool is_active(const Json& image) { return field_text(image, "status") == "active"; }

bool is_phone(std::string_view field) {
    return field == "phone" || field == "phone_home" || field == "phone_work" || field == "phone_mobile";
}

// Phones compare by their normalised form when normalisation gives one, else by normalised text
// like the other fields.
std::string comparison_value(const Json& image, std::string_view field) {
    const std::string text = field_text(image, field);
    if (is_phone(field)) {
        std::string phone = normalized_phone(text, false);
        if (!phone.empty()) return phone;
    }
    return normalized_text(text);
}

// Both first and last names must be non-empty after normalisation and equal; an empty name never
// matches.
bool same_name(const Json& k, const Json& d) {
    for (const char* f : {"first_name", "last_name"}) {
        const std::string a = normalized_text(field_text(k, f));
        if (a.empty() || a != normalized_text(field_text(d, f))) return false;
    }
    return true;
}

// Collects the first column of every row until the statement finishes.
Result<std::vector<int64_t>> ids_of(db::Connection& conn, std::string_view sql, const SqlValue& id) {
    auto stmt = student_entry::statement(conn, sql);
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = student_entry::bind_value(s, 1, id); !b) return sql_failure(b.error());
    std::vector<int64_t> ids;
    for (;;) {
        auto row = s.step();
        if (!row) return sql_failure(row.error());
        if (!row.value()) return ids;
        ids.push_back(s.column_int64(0));
    }
}

Result<bool> renamed(db::Connection& conn, const Json& kept, const Json& dropped) {
    // Only an inactive dropped contact with a first name can be a renamed copy.
    if (is_active(dropped)) return false;
    if (fold_name(field_text(dropped, "first_name")).empty()) return false;
    auto candidates = ids_of(conn, kRenamedCandidates, image_id(dropped));
    if (!candidates) return Error{candidates.error()};
    std::optional<int64_t> passed;
    for (int64_t id : candidates.value()) {
        auto image = row_image(conn, id);
        if (!image) return Error{image.error()};
        if (!image.value() || !resembles(dropped, *image.value())) continue;
        // A second resembling candidate makes the match ambiguous and refuses the proof.
        if (passed) return false;
        passed = id;
    }
    const SqlValue k = image_id(kept);
    // The single resembling candidate must be the kept contact, compared only when the kept id is
    // an integer.
    return passed && std::holds_alternative<int64_t>(k) && std::get<int64_t>(k) == *passed;
}

Result<bool> shares_pupil(db::Connection& conn, const Json& kept, const Json& dropped) {
    auto stmt = student_entry::statement(conn, kSharedPupil);
    if (!stmt) return sql_failure(stmt.error());
    auto& s = *stmt.value();
    if (auto b = student_entry::bind_value(s, 1, image_id(kept)); !b) return sql_failure(b.error());
    if (auto b = student_entry::bind_value(s, 2, image_id(dropped)); !b) return sql_failure(b.error());
    auto row = s.step();
    if (!row) return sql_failure(row.error());
    // No row, or a 0, answers false.
    return row.value() && s.column_int64(0) != 0;
}

// Removes only ASCII spaces, so "jean marie" and "jeanmarie" compare equal.
std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

// Whether two byte strings differ by at most one insertion, substitution or swap of adjacent
// bytes, the shorter being at least 4 bytes; equal strings of 4 bytes or more also pass. Example:
// "marie" and "maire" share the prefix "ma" (i = 2), the substitution tails "ie" and "re" differ,
// but s[2] = l[3] = 'r', s[3] = l[2] = 'i' and both tails from 4 are "e", so it is a swap.
bool one_edit(const std::string& a, const std::string& b) {
    const bool a_shorter = a.size() <= b.size();
    const std::string& s = a_shorter ? a : b;
    const std::string& l = a_shorter ? b : a;
    if (s.size() < 4 || l.size() - s.size() > 1) return false;
    size_t i = 0;
    while (i < s.size() && s[i] == l[i]) ++i;
    auto tail = [](const std::string& t, size_t from) { return std::string_view(t).substr(std::min(from, t.size())); };
    // One byte longer: skipping the extra byte in l at the first difference must leave equal
    // tails, as with "jean" and "jeann" at i = 4.
    if (l.size() == s.size() + 1) return tail(s, i) == tail(l, i + 1);
    // Same length and no difference found: the strings are equal.
    if (i == s.size()) return true;
    // Same length with one substituted byte at i.
    if (tail(s, i + 1) == tail(l, i + 1)) return true;
    return i + 1 < s.size() && s[i] == l[i + 1] && s[i + 1] == l[i] && tail(s, i + 2) == tail(l, i + 2);
}

// Every word of few appears in many; a repeated word in few needs only one match.
bool words_within(const std::vector<std::string>& few, const std::vector<std::string>& many) {
    return std::all_of(few.begin(), few.end(),
                       [&](const std::string& w) { return std::find(many.begin(), many.end(), w) != many.end(); });
}

std::vector<std::string> words(std::string_view folded) { return unicode::split_white_space(folded); }

// Splits both category lists on commas, trims each piece and keeps the first spelling of each
// normalised key, kept's pieces before dropped's. Example: kept "A, B" and dropped "B,C" give "A,
// B, C"; any is false when neither gives a piece, and the caller then stores null.
std::string category_value_text(const Json& kept, const Json& dropped, bool& any) {
    std::vector<std::string> pieces, keys;
    for (const Json* image : {&kept, &dropped}) {
        const std::string all = field_text(*image, "category");
        size_t start = 0;
        for (;;) {
            const size_t comma = all.find(',', start);
            const std::string piece = unicode::trim(std::string_view(all).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            const std::string key = normalized_text(piece);
            if (!piece.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
                pieces.push_back(piece);
                keys.push_back(key);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    any = !pieces.empty();
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : ", ") + p;
    return out;
}

Json notes_value(const Json& kept, const Json& dropped) {
    const std::string k = unicode::trim(field_text(kept, "notes"));
    const std::string d = unicode::trim(field_text(dropped, "notes"));
    // Dropped notes that are blank or already inside kept's trimmed notes leave kept's stored
    // value as it is, whatever its JSON type.
    if (d.empty() || k.find(d) != std::string::npos) return kept.at("notes");
    // Otherwise the trimmed notes are joined by a blank line, or dropped's stand alone when kept
    // has none.
    return k.empty() ? d : k + "\n\n" + d;
}

}  // namespace

// With spaces removed, the names match when equal or one edit apart; failing that, the side with
// fewer words must have every word in the other, as "jean" within "jean pierre".
bool first_names_agree(std::string_view folded_dropped, std::string_view folded_candidate) {
    const std::string sd = without_spaces(folded_dropped), sc = without_spaces(folded_candidate);
    if (sd == sc || one_edit(sd, sc)) return true;
    const auto wd = words(folded_dropped), wc = words(folded_candidate);
    return wd.size() <= wc.size() ? words_within(wd, wc) : words_within(wc, wd);
}

bool resembles(const Json& dropped, const Json& candidate) {
    // Civilities must be compatible under the strict flag; a shared phone then suffices on its
    // own.
    if (!compatible_civilities(dropped, candidate, true)) return false;
    if (same_phone(dropped, candidate, true)) return true;
    const std::string fd = fold_name(field_text(dropped, "first_name"));
    const std::string fc = fold_name(field_text(candidate, "first_name"));
    if (fd.empty() || fc.empty() || !first_names_agree(fd, fc)) return false;
    const auto last_d = words(fold_name(field_text(dropped, "last_name")));
    // Otherwise the first names must agree and the folded last names must share a word of at least
    // 3 bytes.
    for (const auto& w : words(fold_name(field_text(candidate, "last_name"))))
        if (w.size() >= 3 && std::find(last_d.begin(), last_d.end(), w) != last_d.end()) return true;
    return false;
}

Result<bool> verify_guardian_proof(db::Connection& conn, const Json& kept, const Json& dropped, std::string_view proof) {
    // Only an active kept contact can absorb another.
    if (!is_active(kept)) return false;
    if (proof == "renamed") return renamed(conn, kept, dropped);
    // Any other proof name is an invalid payload rather than a failed proof.
    if (proof != "phone" && proof != "address" && proof != "child") return code(kInvalidPayload);
    const bool names = same_name(kept, dropped);
    const bool conflict = std::any_of(kComparedFields.begin(), kComparedFields.end(), [&](std::string_view f) {
        const std::string a = comparison_value(kept, f), b = comparison_value(dropped, f);
        return !a.empty() && !b.empty() && a != b;
    });
    // A conflicting field is tolerated only when the names match, the dropped contact is inactive
    // and the civilities are compatible under the non-strict rule.
    if (conflict && !(names && !is_active(dropped) && compatible_civilities(kept, dropped, false))) return false;
    // Every remaining proof needs the same first and last name.
    if (!names) return false;
    if (proof == "phone") return same_phone(kept, dropped, false);
    if (proof == "address") {
        const std::string address = normalized_text(field_text(kept, "address"));
        return !address.empty() && address == normalized_text(field_text(dropped, "address"));
    }
    // The child proof needs a pupil linked to both contacts.
    return shares_pupil(conn, kept, dropped);
}

FieldPatch guardian_values(const Json& kept, const Json& dropped) {
    FieldPatch values;
    // One entry per guardian field, in kGuardianFields order, so update writes every one of them.
    for (auto field : kGuardianFields) {
        const std::string name(field);
        if (field == "category") {
            bool any = false;
            std::string joined = category_value_text(kept, dropped, any);
            values.emplace_back(name, any ? Json(joined) : Json());
        } else if (field == "notes") {
            values.emplace_back(name, notes_value(kept, dropped));
        } else if (field == "status") {
            // Status becomes active when the dropped contact is active; otherwise kept's status
            // stays.
            values.emplace_back(name, is_active(dropped) ? Json("active") : kept.at("status"));
        } else {
            // Any other field keeps kept's value unless it is blank after trimming, and then takes
            // dropped's.
            const bool filled = !unicode::trim(field_text(kept, field)).empty();
            values.emplace_back(name, filled ? kept.at(name) : dropped.at(name));
        }
    }
    return values;
}

Result<Json> transfer_guardian(db::Connection& conn, int64_t kept, int64_t dropped, const FieldPatch& values) {
    // The unlinked rows are copied first, so the second statement skips pupils the kept contact
    // is, or has just become, unlinked from; INSERT OR IGNORE leaves rows the kept contact already
    // has. The final statement, bound to the kept id alone, removes kept links to any pupil on its
    // unlinked list.
    for (size_t i = 0; i < kCarryOver.size(); ++i) {
        const bool kept_only = i + 1 == kCarryOver.size();
        auto ran = run(conn, kCarryOver[i], kept_only ? std::vector<SqlValue>{kept} : std::vector<SqlValue>{kept, dropped});
        if (!ran) return Error{ran.error()};
    }
    // With its links copied, the dropped contact's own link rows are deleted.
    for (auto sql : kDroppedRows)
        if (auto ran = run(conn, sql, {dropped}); !ran) return Error{ran.error()};
    auto groups = transfer_contact_groups(conn, kept, dropped);
    if (!groups) return Error{groups.error()};

    // The dropped row is deleted only while the contact-group condition finds no settings row; a
    // match leaves it in place, which the count check below reports as unconfirmed.
    static const std::string delete_dropped =
        text::fill("DELETE FROM contacts WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM settings WHERE {})", {kContactGroupCondition});
    auto deleted = run(conn, delete_dropped, {dropped});
    if (!deleted) return Error{deleted.error()};
    if (deleted.value() != 1) return code(kEffectUnconfirmed);
    auto gone = row_image(conn, dropped);
    if (!gone) return Error{gone.error()};
    if (gone.value()) return code(kEffectUnconfirmed);

    // Merged values are written last, and each one is read back and compared with what was
    // written.
    if (auto updated = update(conn, kept, values); !updated) return Error{updated.error()};
    auto image = row_image(conn, kept);
    if (!image) return Error{image.error()};
    if (!image.value()) return code(kEffectUnconfirmed);
    for (const auto& [field, value] : values)
        if (!operation_contract::same_json(image.value()->at(field), value)) return code(kEffectUnconfirmed);

    Json result = {{"dropped_id", dropped}, {"kept_id", kept}, {"merged", true}};
    // contact_group_keys appears only when transfer_contact_groups returned keys.
    if (!groups.value().empty()) result["contact_group_keys"] = groups.value();
    return result;
}

}  // namespace vantrel::contact_write
