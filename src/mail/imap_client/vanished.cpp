/*
 * Reads the QRESYNC answers of a batch of folders into one expunge report per folder.
 * imap_vanished_since_blocking logs in, checks and enables QRESYNC, then sends one SELECT per
 * cursor. scan_select_answer walks each answer line by line, giving VANISHED lines to
 * read_vanished and bracketed response codes to read_code. folder_outcome then compares the scan
 * with the cursor to decide whether the UIDs can be used.
 */
#include "mail/imap_client/vanished.hpp"

#include <cstdio>

#include "imap/uid_set.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/exchange.hpp"
#include "mail/imap_client/options.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::imap_client::vanished {

namespace {

// Only ASCII letters change and the length stays the same, so an offset found in the upper-cased
// copy is also valid in the original line.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The UID set of a VANISHED line: the text after the word, past a parenthesised modifier.
std::optional<std::string_view> vanished_set(std::string_view line, size_t word) {
    // Eight is the length of "VANISHED". For "* VANISHED (EARLIER) 41,43:45" the set is
    // "41,43:45". An opening parenthesis with no closing one gives nothing, and the line is
    // dropped.
    std::string_view rest = text::trim(line.substr(word + 8));
    if (!rest.empty() && rest.front() == '(') {
        const size_t close = rest.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        rest = text::trim(rest.substr(close + 1));
    }
    return rest;
}

// Only the first bracketed code of a line is read; "* OK [UIDVALIDITY 9] UIDs valid" gives the
// words "UIDVALIDITY" and "9". A later line with the same code replaces the value, and a number
// that does not parse within the type's range replaces it with nothing.
void read_code(std::string_view line, SelectScan& scan) {
    const size_t open = line.find('[');
    if (open == std::string_view::npos) return;
    const size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return;
    const auto words = unicode::split_white_space(line.substr(open + 1, close - open - 1));
    if (words.size() < 2) return;
    const std::string code = upper_ascii(words[0]);
    if (code == "HIGHESTMODSEQ") {
        scan.highestmodseq = text::parse_decimal(words[1], UINT64_MAX);
    } else if (code == "UIDVALIDITY") {
        auto n = text::parse_decimal(words[1], UINT32_MAX);
        scan.uidvalidity = n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
    }
}

// The bound is checked on the set's size before expansion, so a wide range is never materialised.
// Once the bound is passed, the list is emptied and every later VANISHED line is ignored. A set
// whose size cannot be read is skipped.
void read_vanished(std::string_view set, SelectScan& scan) {
    if (scan.beyond_bound) return;
    auto size = move_delete::uid_set_size(set);
    if (!size) return;
    if (*size + scan.vanished.size() > move_delete::kMaxExpandedUids) {
        scan.beyond_bound = true;
        scan.vanished = {};
        return;
    }
    auto uids = move_delete::parse_uid_set(set);
    if (uids) scan.vanished.insert(scan.vanished.end(), uids->begin(), uids->end());
}

}  // namespace

void from_json(const nlohmann::json& j, FolderCursor& out) {
    options::Record r(j, "FolderCursor", {{"folder"}, {"uidvalidity"}, {"modseq"}});
    out = FolderCursor{r.text(0), r.u32(1), r.u64(2)};
}

void from_json(const nlohmann::json& j, VanishedSinceOptions& out) {
    options::Record r(j, "VanishedSinceOptions", {{"email"}, {"password"}, {"folders"}});
    out = VanishedSinceOptions{r.text(0), r.text(1), {}};
    const auto& list = *r.at(2);
    if (!list.is_array()) throw json_record::ShapeError{json_record::invalid_type(list, "a sequence")};
    for (const auto& item : list) out.folders.push_back(item.get<FolderCursor>());
}

nlohmann::ordered_json to_json(const VanishedSinceResult& r) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const auto& f : r.folders) {
        nlohmann::ordered_json entry{{"folder", f.folder}, {"uidvalidity", f.uidvalidity}};
        if (f.highestmodseq) entry["highestmodseq"] = *f.highestmodseq;
        entry["vanished_uids"] = f.vanished_uids;
        entry["ok"] = f.ok;
        folders.push_back(std::move(entry));
    }
    nlohmann::ordered_json out{{"ok", r.ok}, {"folders", std::move(folders)}, {"unsupported", r.unsupported}};
    if (r.error) out["error"] = *r.error;
    return out;
}

SelectScan scan_select_answer(std::string_view answer) {
    const std::string decoded = text::sanitize_utf8(answer);
    SelectScan scan;
    for (std::string_view line : exchange::lines(decoded)) {
        line = text::trim(line);
        // A line that mentions VANISHED anywhere, in any case, is read only as a UID set and never
        // for response codes.
        const size_t word = upper_ascii(line).find("VANISHED");
        if (word != std::string::npos) {
            if (auto set = vanished_set(line, word)) read_vanished(*set, scan);
            continue;
        }
        read_code(line, scan);
    }
    return scan;
}

VanishedFolder folder_outcome(const FolderCursor& cursor, const SelectScan& scan) {
    VanishedFolder entry{cursor.folder, cursor.uidvalidity, scan.highestmodseq, {}, false};
    // A changed UIDVALIDITY makes the cursor's modseq meaningless, so the entry gets the server's
    // value, no UIDs and ok false. For example, cursor 7 and server 9 give uidvalidity 9. Without
    // UIDVALIDITY in the answer, the cursor's value stands.
    if (scan.uidvalidity && *scan.uidvalidity != cursor.uidvalidity) {
        entry.uidvalidity = *scan.uidvalidity;
        return entry;
    }
    // Past the bound the UIDs are lost, so the entry is not ok even though UIDVALIDITY matched.
    if (scan.beyond_bound) return entry;
    entry.vanished_uids = scan.vanished;
    entry.ok = true;
    return entry;
}

VanishedSinceResult imap_vanished_since_blocking(const VanishedSinceOptions& options) {
    VanishedSinceResult result;
    auto opened = session::login(options.email, options.password);
    if (!opened) {
        result.error = opened.error();
        return result;
    }
    imap::Session& session = opened.value();
    auto capabilities = session.capabilities();
    // A capability list that cannot be read counts as one without QRESYNC: the session logs out
    // and the result is ok and unsupported, with no folders.
    if (!capabilities || !capabilities.value()->has_str("QRESYNC")) {
        (void)session.run_command_and_check_ok("LOGOUT");
        result.ok = true;
        result.unsupported = true;
        return result;
    }
    // The QRESYNC SELECT parameter is only accepted after ENABLE QRESYNC, so this must come before
    // the loop.
    if (auto enabled = session.run_command_and_check_ok("ENABLE QRESYNC"); !enabled) {
        result.error = "ENABLE QRESYNC: " + enabled.error().display();
        return result;
    }
    for (const auto& cursor : options.folders) {
        // For uidvalidity 7 and modseq 1200, the command ends with " (QRESYNC (7 1200))" after the
        // folder argument.
        const std::string tail =
            " (QRESYNC (" + std::to_string(cursor.uidvalidity) + " " + std::to_string(cursor.modseq) + "))";
        auto answer = exchange::run_with_argument(session, "SELECT ", cursor.folder, tail);
        // A failed SELECT is logged and recorded as a not-ok entry without highestmodseq; the
        // remaining folders are still tried.
        if (!answer) {
            std::fprintf(stderr, "[imap] SELECT QRESYNC %s échoué: %s\n", cursor.folder.c_str(),
                         answer.error().display().c_str());
            std::fflush(stderr);
            result.folders.push_back(VanishedFolder{cursor.folder, cursor.uidvalidity, std::nullopt, {}, false});
            continue;
        }
        result.folders.push_back(folder_outcome(cursor, scan_select_answer(answer.value())));
    }
    // Here ok only means login and ENABLE worked; each folder's own ok says whether its UIDs can
    // be used.
    result.ok = true;
    return result;
}

std::vector<commands::Command> commands() {
    return {options::command("imap_vanished_since", "imap_client::vanished", "VanishedSinceResult",
                             imap_vanished_since_blocking)};
}

}  // namespace vantrel::imap_client::vanished
