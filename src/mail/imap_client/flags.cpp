/*
 * Marks messages read or unread and flagged or not through UID STORE on a pooled background
 * session. Each change is checked against the FETCH lines the store returns, and UIDs left
 * unconfirmed are reported as STALE_UID. It also fetches a folder's flag changes since a
 * mod-sequence and parses them from the raw answer lines. JSON options are read into option
 * structs, each blocking worker runs through on_folder or the pool helper, and commands()
 * registers the three workers under their command names.
 */
#include "mail/imap_client/flags.hpp"

#include <algorithm>
#include <set>

#include "imap/uid_set.hpp"
#include "mail/imap_client/exchange.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/imap_client/pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_client {

ActionResult ActionResult::of(const Result<Unit>& outcome) {
    if (outcome) return ActionResult{true, std::nullopt};
    return ActionResult{false, outcome.error()};
}

nlohmann::ordered_json to_json(const ActionResult& r) {
    nlohmann::ordered_json out{{"ok", r.ok}};
    if (r.error) out["error"] = *r.error;
    return out;
}

namespace {

// True when any parsed flag of the FETCH has the given kind; an empty flag list gives false.
bool carries(const imap::Fetch& fetch, imap::Flag::Kind kind) {
    return std::any_of(fetch.flags.begin(), fetch.flags.end(), [kind](const imap::Flag& f) { return f.kind == kind; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The UID of a FETCH line: the token after the "UID" marker, digits only once the other
// characters at its ends are dropped.
std::optional<uint32_t> line_uid(std::string_view line) {
    // Example: "* 12 FETCH (UID 345 FLAGS (\Seen))" splits into tokens, "(UID" loses its "(" and
    // matches, and the next token "345" gives 345.
    const auto tokens = unicode::split_white_space(line);
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string_view token = tokens[i];
        const auto letter = std::find_if(token.begin(), token.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        // Only non-letters before the marker are dropped, so "(UID" matches but "UID)" does not;
        // the first matching token decides the result.
        token.remove_prefix(static_cast<size_t>(letter - token.begin()));
        if (text::to_lower_ascii(token) != "uid") continue;
        // A marker as the last token has no value, so the line gives no UID rather than searching
        // further.
        if (i + 1 == tokens.size()) return std::nullopt;
        std::string_view value = tokens[i + 1];
        while (!value.empty() && !is_digit(value.front())) value.remove_prefix(1);
        while (!value.empty() && !is_digit(value.back())) value.remove_suffix(1);
        // Digits must fill the value once its ends are trimmed: "34a5" stays as it is and is
        // refused.
        if (value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) return std::nullopt;
        auto n = text::parse_decimal(value, UINT32_MAX);
        if (!n) return std::nullopt;
        return static_cast<uint32_t>(*n);
    }
    return std::nullopt;
}

// Runs a mark change on the folder's pooled session (the expected UIDVALIDITY checked first).
ActionResult on_folder(const std::string& email, const std::string& password, const std::string& folder,
                       std::optional<uint32_t> expected, const std::function<Result<Unit>(imap::Session&)>& work) {
    return ActionResult::of(
        imap_pool::with_folder_session_background_expect<Unit>(email, password, folder, expected, work));
}

}  // namespace

namespace batch {

Result<Unit> set_unread_in_session(imap::Session& session, const std::vector<uint32_t>& uids, bool is_unread,
                                   std::string_view folder) {
    // An empty list returns success at once, without sending a STORE.
    if (uids.empty()) return Unit{};
    // Removing \Seen marks unread and adding it marks read; all UIDs go in one STORE as a single
    // UID set.
    auto answer = session.uid_store(move_delete::uid_set(uids), is_unread ? "-FLAGS (\\Seen)" : "+FLAGS (\\Seen)");
    if (!answer) return err("STORE batch: " + answer.error().display());
    std::set<uint32_t> confirmed;
    // A UID counts as confirmed only when a FETCH for it has a flag list whose \Seen presence
    // matches the wanted state; FETCH entries without a UID or flags are ignored.
    for (const auto& fetch : *answer.value())
        if (fetch.uid && fetch.has_flags() && carries(fetch, imap::Flag::Kind::Seen) == !is_unread)
            confirmed.insert(*fetch.uid);
    // Duplicate input UIDs collapse in the set, so counts are over distinct UIDs: for {5, 5, 7}
    // with only 5 confirmed, the text reads 1/2.
    const std::set<uint32_t> requested(uids.begin(), uids.end());
    const size_t missing = static_cast<size_t>(std::count_if(
        requested.begin(), requested.end(), [&](uint32_t uid) { return confirmed.count(uid) == 0; }));
    if (missing == 0) return Unit{};
    return err(text::fill("STALE_UID: flags non confirmés pour {}/{} UID(s) de {} (à relocaliser)",
                          {std::to_string(missing), std::to_string(requested.size()), folder}));
}

}  // namespace batch

namespace flags {

void from_json(const nlohmann::json& j, FlagOptions& out) {
    options::Record r(j, "FlagOptions",
                      {{"email"}, {"password"}, {"folder"}, {"uid"}, {"isUnread"}, {"expectedUidvalidity", false}});
    // Fields are read by position in the order listed above; the expectedUidvalidity entry is
    // marked false and read as a nullable number.
    out = FlagOptions{r.text(0), r.text(1), r.text(2), r.u32(3), r.boolean(4), r.nullable_u32(5)};
}

void from_json(const nlohmann::json& j, FavoriteOptions& out) {
    options::Record r(j, "FavoriteOptions",
                      {{"email"}, {"password"}, {"folder"}, {"uid"}, {"flagged"}, {"expectedUidvalidity", false}});
    out = FavoriteOptions{r.text(0), r.text(1), r.text(2), r.u32(3), r.boolean(4), r.nullable_u32(5)};
}

void from_json(const nlohmann::json& j, FetchFlagChangesOptions& out) {
    options::Record r(j, "FetchFlagChangesOptions", {{"email"}, {"password"}, {"folder"}, {"sinceModseq"}});
    out = FetchFlagChangesOptions{r.text(0), r.text(1), r.text(2), r.u64(3)};
}

nlohmann::ordered_json to_json(const FlagChangesResult& r) {
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const auto& c : r.changes)
        changes.push_back(nlohmann::ordered_json{{"uid", c.uid}, {"is_unread", c.is_unread}, {"flagged", c.flagged}});
    nlohmann::ordered_json out{{"ok", r.ok}, {"folder", r.folder}, {"changes", std::move(changes)}};
    if (r.error) out["error"] = *r.error;
    return out;
}

Result<Unit> set_flagged_in_session(imap::Session& session, uint32_t uid, bool flagged) {
    // UID 0 is refused before anything is sent, since IMAP UIDs start at 1.
    if (uid == 0) return err("UID invalide");
    auto answer = session.uid_store(std::to_string(uid), flagged ? "+FLAGS (\\Flagged)" : "-FLAGS (\\Flagged)");
    if (!answer) return err("STORE favori: " + answer.error().display());
    // Success needs a FETCH for this UID whose flag list carries \Flagged exactly when flagged was
    // asked for; anything else ends in STALE_UID.
    for (const auto& fetch : *answer.value())
        if (fetch.uid == uid && fetch.has_flags() && carries(fetch, imap::Flag::Kind::Flagged) == flagged)
            return Unit{};
    return err("STALE_UID: favori non confirmé pour l\u2019UID demandé");
}

std::vector<FlagChange> parse_fetch_flag_changes(std::string_view raw) {
    // The bytes are made valid UTF-8 first, and the line views below point into this decoded copy.
    const std::string decoded = text::sanitize_utf8(raw);
    std::vector<FlagChange> changes;
    for (std::string_view line : exchange::lines(decoded)) {
        line = text::trim(line);
        // "FETCH" and "FLAGS (" are matched with exact case, while the UID marker is matched in
        // any case.
        if (line.find("FETCH") == std::string_view::npos) continue;
        const auto uid = line_uid(line);
        if (!uid) continue;
        const size_t open = line.find("FLAGS (");
        if (open == std::string_view::npos) continue;
        // The search starts past the 7 characters of "FLAGS (" and stops at the first ')', so the
        // flag list cannot contain a nested parenthesis.
        const size_t close = line.find(')', open + 7);
        if (close == std::string_view::npos) continue;
        // A change starts as unread and unflagged, and \Seen or \Flagged in any case flips it: "*
        // 3 FETCH (UID 40 FLAGS (\Seen) MODSEQ (9))" gives {40, false, false}.
        FlagChange change{*uid, true, false};
        for (const auto& flag : unicode::split_white_space(line.substr(open + 7, close - open - 7))) {
            const std::string lower = text::to_lower_ascii(flag);
            if (lower == "\\seen") change.is_unread = false;
            if (lower == "\\flagged") change.flagged = true;
        }
        changes.push_back(change);
    }
    return changes;
}

ActionResult imap_set_unread_blocking(const FlagOptions& o) {
    return on_folder(o.email, o.password, o.folder, o.expected_uidvalidity, [&](imap::Session& session) {
        // A single UID goes through the batch path, so a one-message change gets the same
        // STALE_UID check.
        return batch::set_unread_in_session(session, {o.uid}, o.is_unread, o.folder);
    });
}

ActionResult imap_set_flagged_blocking(const FavoriteOptions& o) {
    return on_folder(o.email, o.password, o.folder, o.expected_uidvalidity,
                     [&](imap::Session& session) { return set_flagged_in_session(session, o.uid, o.flagged); });
}

FlagChangesResult imap_fetch_flag_changes_blocking(const FetchFlagChangesOptions& o) {
    auto changes = imap_pool::with_folder_session_background<std::vector<FlagChange>>(
        o.email, o.password, o.folder, [&](imap::Session& session) -> Result<std::vector<FlagChange>> {
            // With CHANGEDSINCE, 1:* asks for the UID and flags of every message whose
            // mod-sequence exceeds since_modseq; the answer is kept as raw text and parsed line by
            // line.
            auto answer = session.run_command_and_read_response("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE " +
                                                                std::to_string(o.since_modseq) + ")");
            if (!answer) return err(text::fill("FETCH CHANGEDSINCE {}: {}", {o.folder, answer.error().display()}));
            return parse_fetch_flag_changes(answer.value());
        });
    FlagChangesResult result;
    // The folder is echoed even on failure, where ok stays false and changes stays empty.
    result.folder = o.folder;
    if (!changes) {
        result.error = changes.error();
        return result;
    }
    result.ok = true;
    result.changes = std::move(changes).value();
    return result;
}

std::vector<commands::Command> commands() {
    return {
        options::command("imap_set_unread", "imap_client::flags", "ActionResult", imap_set_unread_blocking),
        options::command("imap_set_flagged", "imap_client::flags", "ActionResult", imap_set_flagged_blocking),
        options::command("imap_fetch_flag_changes", "imap_client::flags", "FlagChangesResult",
                         imap_fetch_flag_changes_blocking),
    };
}

}  // namespace flags
}  // namespace vantrel::imap_client
