/*
 * Implements the imap_folder_status and imap_list_status commands over background pooled sessions.
 * Both read untagged STATUS responses through parse_list_status. That parser names INBOX as
 * "INBOX" in any case, drops 32-bit counters that overflow, and adds a display name when the
 * modified UTF-7 decoding differs. The one-folder path sends STATUS and retries without
 * HIGHESTMODSEQ when the server rejects that attribute. The listing path sends LIST with RETURN
 * STATUS only when LIST-STATUS is announced, and reports unsupported otherwise.
 */
#include "mail/imap_client/status.hpp"

#include <limits>

#include "bridge/router.hpp"
#include "imap/grammar.hpp"
#include "imap/parse.hpp"
#include "imap/utf7.hpp"
#include "mail/imap_client/exchange.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/imap_client/pool.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::status {

namespace {

constexpr std::string_view kListStatus =
    "LIST \"\" \"*\" RETURN (STATUS (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ))";

// Compares all five letters without case, so "Inbox" matches but "INBOX/Sub" does not.
bool is_inbox(std::string_view name) { return name.size() == 5 && text::to_lower_ascii(name) == "inbox"; }

std::optional<uint32_t> counter(uint64_t value) {
    // An overflowing value is dropped rather than truncated, so the field is left out of the
    // output.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(value);
}

template <class R>
void put_counters(nlohmann::ordered_json& out, const R& r) {
    if (r.messages) out["messages"] = *r.messages;
    if (r.uidnext) out["uidnext"] = *r.uidnext;
    if (r.uidvalidity) out["uidvalidity"] = *r.uidvalidity;
    if (r.highestmodseq) out["highestmodseq"] = *r.highestmodseq;
}

// The one-folder exchange: the answer of the first attempt, or of the second without
// HIGHESTMODSEQ when the server refused the attribute.
Result<std::string> folder_status_answer(imap::Session& session, const std::string& folder) {
    auto first = read_status(session, folder, "(MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)");
    if (first) return std::move(first).value();
    const std::string reason = first.error().display();
    // Only the refusal of HIGHESTMODSEQ triggers the second try; any other failure is reported at
    // once with the folder name.
    if (!is_unsupported_highestmodseq_error(reason)) return err(text::fill("STATUS {}: {}", {folder, reason}));
    auto second = read_status(session, folder, "(MESSAGES UIDNEXT UIDVALIDITY)");
    if (second) return std::move(second).value();
    return err(text::fill("STATUS {} (sans HIGHESTMODSEQ): {}", {folder, second.error().display()}));
}

// The answered shape, or nothing for the unsupported one; a failure text otherwise.
Result<std::optional<std::vector<ListStatusFolder>>> list_status_exchange(imap::Session& session) {
    using Folders = std::optional<std::vector<ListStatusFolder>>;
    auto capabilities = session.capabilities();
    // A failed capability query is treated like a missing LIST-STATUS and gives the unsupported
    // answer, not an error.
    if (!capabilities || !capabilities.value()->has_str("LIST-STATUS")) return Folders();
    auto answer = session.run_command_and_read_response(kListStatus);
    if (!answer) {
        const std::string reason = answer.error().display();
        // A server that announces LIST-STATUS but rejects HIGHESTMODSEQ in it is also reported as
        // unsupported.
        if (is_unsupported_highestmodseq_error(reason)) return Folders();
        return err("LIST-STATUS: " + reason);
    }
    auto folders = parse_list_status(answer.value());
    if (!folders) return Error{folders.error()};
    return Folders(std::move(folders).value());
}

}  // namespace

void from_json(const nlohmann::json& j, FolderStatusOptions& out) {
    options::Record r(j, "FolderStatusOptions", {{"email"}, {"password"}, {"folder"}});
    out = FolderStatusOptions{r.text(0), r.text(1), r.text(2)};
}

void from_json(const nlohmann::json& j, ListStatusOptions& out) {
    options::Record r(j, "ListStatusOptions", {{"email"}, {"password"}});
    out = ListStatusOptions{r.text(0), r.text(1)};
}

nlohmann::ordered_json to_json(const FolderStatusResult& r) {
    nlohmann::ordered_json out{{"ok", r.ok}, {"folder", r.folder}};
    put_counters(out, r);
    if (r.error) out["error"] = *r.error;
    return out;
}

nlohmann::ordered_json to_json(const ListStatusResult& r) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const auto& f : r.folders) {
        nlohmann::ordered_json entry{{"name", f.name}};
        if (f.display_name) entry["display_name"] = *f.display_name;
        put_counters(entry, f);
        folders.push_back(std::move(entry));
    }
    nlohmann::ordered_json out{{"ok", r.ok}, {"unsupported", r.unsupported}, {"folders", std::move(folders)}};
    if (r.error) out["error"] = *r.error;
    return out;
}

bool is_unsupported_highestmodseq_error(std::string_view text) {
    // Both phrases must appear, in any case, e.g. "BAD Invalid status attribute HIGHESTMODSEQ"
    // matches while a bare "BAD" does not.
    const std::string lower = text::to_lower_ascii(text);
    return lower.find("invalid status attribute") != std::string::npos &&
           lower.find("highestmodseq") != std::string::npos;
}

Result<std::vector<ListStatusFolder>> parse_list_status(std::string_view data) {
    std::vector<ListStatusFolder> entries;
    imap::Arena arena;
    while (!data.empty()) {
        auto outcome = imap::grammar::parse_response(data, arena);
        // One incomplete or malformed response fails the whole parse; no partial listing is
        // returned.
        if (outcome.state != imap::grammar::Outcome::State::Complete)
            return err("LIST-STATUS: réponse IMAP invalide");
        data.remove_prefix(outcome.consumed);
        const imap::Response& response = outcome.response;
        // Any response that is not a STATUS response is skipped, so entries come only from STATUS
        // lines.
        if (response.kind != imap::Response::Kind::Status) continue;
        // The grammar has already removed the escapes of a quoted name.
        ListStatusFolder entry;
        entry.name = is_inbox(response.mailbox) ? "INBOX" : std::string(response.mailbox);
        for (const auto& item : response.status_items) {
            // Attribute names match without case and unknown ones are ignored; highestmodseq keeps
            // its full 64-bit value.
            const std::string name = text::to_lower_ascii(item.name);
            if (name == "messages") entry.messages = counter(item.value);
            else if (name == "uidnext") entry.uidnext = counter(item.value);
            else if (name == "uidvalidity") entry.uidvalidity = counter(item.value);
            else if (name == "highestmodseq") entry.highestmodseq = item.value;
        }
        std::string decoded = imap_utf7::decode_imap_utf7(entry.name);
        // The display name is set only when decoding changes the name, so a plain ASCII name
        // leaves it absent.
        if (decoded != entry.name) entry.display_name = std::move(decoded);
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::optional<ListStatusFolder>> parse_status_attrs_for(std::string_view data, std::string_view folder) {
    auto entries = parse_list_status(data);
    if (!entries) return Error{entries.error()};
    for (auto& entry : entries.value())
        if (is_inbox(folder) ? is_inbox(entry.name) : entry.name == folder)
            return std::optional<ListStatusFolder>(std::move(entry));
    return std::optional<ListStatusFolder>();
}

imap::ImapResult<std::string> read_status(imap::Session& session, std::string_view folder, std::string_view attributes) {
    // The folder goes to exchange::run_with_argument as a separate argument, followed by a space
    // and the parenthesised attribute list.
    return exchange::run_with_argument(session, "STATUS ", folder, " " + std::string(attributes));
}

FolderStatusResult imap_folder_status_blocking(const FolderStatusOptions& options) {
    auto counters = imap_pool::with_session_background<ListStatusFolder>(
        options.email, options.password, [&](imap::Session& session) -> Result<ListStatusFolder> {
            auto answer = folder_status_answer(session, options.folder);
            if (!answer) return Error{answer.error()};
            auto entry = parse_status_attrs_for(answer.value(), options.folder);
            // Complete needs a parsed entry for the folder with MESSAGES present (zero allowed)
            // and UIDNEXT and UIDVALIDITY present and non-zero; a parse failure also ends up as
            // incomplete.
            const bool complete = entry && entry.value() && entry.value()->messages && entry.value()->uidnext.value_or(0) != 0 &&
                                  entry.value()->uidvalidity.value_or(0) != 0;
            if (!complete) return err(text::fill("STATUS {}: réponse STATUS incomplète", {options.folder}));
            return std::move(*entry.value());
        });
    FolderStatusResult result;
    result.folder = options.folder;
    // On failure only folder and error are set, and ok stays false.
    if (!counters) {
        result.error = counters.error();
        return result;
    }
    result.ok = true;
    result.messages = counters.value().messages;
    result.uidnext = counters.value().uidnext;
    result.uidvalidity = counters.value().uidvalidity;
    result.highestmodseq = counters.value().highestmodseq;
    return result;
}

ListStatusResult imap_list_status_blocking(const ListStatusOptions& options) {
    using Folders = std::optional<std::vector<ListStatusFolder>>;
    // list_status_exchange is passed directly as the work, since the listing needs no selected
    // folder.
    auto outcome = imap_pool::with_session_background<Folders>(options.email, options.password, list_status_exchange);
    ListStatusResult result;
    if (!outcome) {
        result.error = outcome.error();
        return result;
    }
    result.ok = true;
    // No list means LIST-STATUS is unavailable: ok and unsupported are both true and folders stays
    // empty.
    if (!outcome.value()) result.unsupported = true;
    else result.folders = std::move(*outcome.value());
    return result;
}

std::vector<commands::Command> commands() {
    return {
        options::command("imap_folder_status", "imap_client::status", "FolderStatusResult", imap_folder_status_blocking),
        options::command("imap_list_status", "imap_client::status", "ListStatusResult", imap_list_status_blocking),
    };
}

}  // namespace vantrel::imap_client::status
