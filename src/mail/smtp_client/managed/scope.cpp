/*
 * Checks a managed send against the stored mail settings and files its Sent copy. check_scope
 * reads each setting through read_setting and resolves the sender identity, the login and the
 * expected From address. It then matches the archive folder and sent scope against the queued
 * payload and answers whether the school account sends. encoded_scope turns the sent scope into
 * the JSON kept in a receipt. archive_copy stores an 'unknown' archive outcome, appends the copy,
 * then stores the final outcome. sent_row_payload builds the sent row's payload, adding an
 * archive_debt object while a copy is still owed.
 */
#include "mail/smtp_client/managed/scope.hpp"

#include <cstdio>

#include "config/fault_point.hpp"
#include "mail/smtp_client/direct_send.hpp"
#include "mail/smtp_client/managed/outbox.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client::managed {

namespace {

// The payload member when it is a non-empty JSON string.
std::optional<std::string> named(const Json& payload, const char* key) {
    auto it = payload.find(key);
    // Absent, non-string and empty members all read as none, so an empty sender_identity falls
    // back to the default setting.
    if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// The size test short-circuits the two lower-cased copies; only ASCII letters are folded.
bool same_ascii_case_blind(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

}  // namespace

// Keeps the path up to and including its last slash: "Inbox/School/Box" gives "Inbox/School/". No
// slash, a slash only at position 0, or a path starting with "__ECOLE__/" gives none.
std::optional<std::string> school_root_of(std::string_view path) {
    const size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0 || path.rfind("__ECOLE__/", 0) == 0) return std::nullopt;
    return std::string(path.substr(0, last + 1));
}

Result<bool> check_scope(db::Connection& conn, const ManagedSendRequest& request, const Json& payload) {
    // Each setting is read from the database at call time; a read failure is
    // smtp_scope_unavailable, while an empty value is a valid answer that later checks judge.
    auto setting = [&](std::string_view key) { return read_setting(conn, key); };
    const Error unavailable = err("smtp_scope_unavailable");
#define VANTREL_SETTING(var, key)                \
    auto var##_read = setting(key);              \
    if (!var##_read) return unavailable;         \
    const std::string var = var##_read.value();
    // Any non-empty showcase_seed blocks sending before any other setting is read.
    VANTREL_SETTING(showcase, "showcase_seed")
    if (!showcase.empty()) return err("smtp_showcase_blocked");
    std::string identity;
    if (auto named_identity = named(payload, "sender_identity")) {
        identity = *named_identity;
    } else {
        VANTREL_SETTING(default_identity, "send_identity_default")
        identity = default_identity;
    }
    // The school account sends only for the school identity with the "separee" layout; otherwise
    // the personal login sends.
    bool school_account = false;
    if (identity == "school") {
        VANTREL_SETTING(layout, "mailbox_layout")
        school_account = layout == "separee";
    }
    VANTREL_SETTING(nominative, "mail_nominative_email")
    std::string sender = nominative;
    if (sender.empty()) {
        VANTREL_SETTING(account_email, "account_email")
        sender = account_email;
    }
    std::string login;
    if (school_account) {
        VANTREL_SETTING(school_login, "school_account_email")
        login = school_login;
    } else {
        // The personal login is the IMAP user, or the sender address when that user is empty.
        VANTREL_SETTING(imap_user, "account_imap_user")
        login = imap_user.empty() ? sender : imap_user;
    }
    // The login must be non-empty and byte-equal to the request's account, so a case difference
    // refuses here, unlike the From check below.
    if (login.empty() || login != request.message.email) return err("smtp_account_scope_changed");
    std::string expected_sender = sender;
    // With the school identity, the expected From is school_email. When that is empty and the
    // school account sends, the login stands in; when it is empty with the personal account, it
    // stays empty and is refused.
    if (identity == "school") {
        VANTREL_SETTING(school_email, "school_email")
        expected_sender = school_email.empty() && school_account ? login : school_email;
    }
    if (expected_sender.empty() || !same_ascii_case_blind(expected_sender, request.message.from_email))
        return err("smtp_sender_scope_changed");
    VANTREL_SETTING(box_path, "school_box_path")
#undef VANTREL_SETTING
    const std::optional<std::string> root = school_root_of(box_path);
    const std::optional<std::string> payload_folder = named(payload, "append_folder");
    const std::optional<std::string>& asked_folder = request.message.append_folder;
    const Error changed = err("smtp_archive_scope_changed");
    // An empty identity counts as nominative.
    const bool personal = identity.empty() || identity == "nominative";
    const bool folders_agree = asked_folder == payload_folder;
    // Without a sent scope, the school identity needs the school account and equal folders, where
    // both absent counts as equal. A personal identity needs the payload to name a folder whenever
    // a school root exists, and equal folders. Any other identity is refused.
    if (!request.sent_scope) {
        if (identity == "school") {
            if (!school_account || !folders_agree) return changed;
        } else if (personal) {
            if (root && !payload_folder) return changed;
            if (!folders_agree) return changed;
        } else {
            return changed;
        }
    } else if (request.sent_scope->role == SentScope::Role::School) {
        if (identity != "school" || school_account || request.sent_scope->school_root != root.value_or("") || asked_folder)
            return changed;
    } else {
        // A personal-role scope needs a personal identity, a school root equal to the scope's, and
        // no folder named by the payload or the request.
        if (!personal || !root || request.sent_scope->school_root != *root || payload_folder || asked_folder) return changed;
    }
    return school_account;
}

Result<std::optional<std::string>> encoded_scope(const ManagedSendRequest& request) {
    // No scope gives a successful Result holding an empty optional, which the receipt insert binds
    // as NULL.
    if (!request.sent_scope) return std::optional<std::string>{};
    // Ordered JSON keeps "role" before "schoolRoot", so the stored text is stable, as in
    // {"role":"school","schoolRoot":"Inbox/School/"}.
    OrderedJson j;
    j["role"] = request.sent_scope->role == SentScope::Role::School ? "school" : "personal";
    j["schoolRoot"] = request.sent_scope->school_root;
    // With nlohmann's default error handler, dump throws on invalid UTF-8 in the root; that is
    // reported as a changed archive scope.
    try {
        return std::optional<std::string>{j.dump()};
    } catch (const nlohmann::json::exception&) {
        return err("smtp_archive_scope_changed");
    }
}

Receipt archive_copy(db::Connection& conn, const ManagedSendRequest& request, const Transport& transport,
                     const Receipt& accepted, ManagedSendResult& result) {
    // The 'unknown' archive state is stored before the append, so an interrupted append leaves a
    // receipt showing the copy's fate as unknown.
    Receipt trying = accepted;
    trying.archive_outcome = "unknown";
    auto sealed = Receipt::seal(std::move(trying));
    // If this version cannot be sealed or written, the accepted receipt is returned and no append
    // is tried.
    if (!sealed) return accepted;
    if (!write_receipt(conn, accepted, sealed.value())) return accepted;
    const Receipt& unknown = sealed.value();
    fault_point::reached("managed_archive_unknown");
    // Without stored MIME there is nothing to append, and the receipt stays at 'unknown'.
    if (!unknown.archive_mime) return unknown;

    // A missing password is passed as empty text.
    const std::string password = transport.password().value_or("");
    SentCopyReport report =
        append_sent_copy(request.message.email, password, *unknown.archive_mime, request.sent_scope, request.message.append_folder);
    result.appended_to = report.appended_to;
    Receipt next = unknown;
    next.archive_outcome = std::string(operation_contract::outcome_text(report.append_outcome));
    next.archive_target = report.archive_target;
    // The MIME is dropped only once the copy is accepted; any other outcome keeps it, and
    // sent_row_payload then reports the copy as owed.
    if (report.append_outcome == AppendOutcome::Accepted) next.archive_mime.reset();
    if (report.append_error)
        std::fprintf(stderr, "[smtp_send_managed] copie Envoyés non confirmée : %s\n", report.append_error->c_str());
    auto closed = Receipt::seal(std::move(next));
    // On a sealing or write failure, the 'unknown' version written just before is returned.
    if (!closed) return unknown;
    if (!write_receipt(conn, unknown, closed.value())) return unknown;
    return std::move(closed).value();
}

Result<std::pair<std::string, bool>> sent_row_payload(const Receipt& receipt) {
    const Error inconsistent = err("smtp_receipt_inconsistent");
    auto payload = strict_json::parse_bounded(receipt.sent_payload);
    if (!payload || !payload.value().is_object()) return inconsistent;
    Json sent = std::move(payload).value();
    // A copy is owed while MIME is still held and the outcome is not 'accepted', including when no
    // outcome is stored.
    const bool owed = receipt.archive_mime && receipt.archive_outcome.value_or("") != "accepted";
    // The compact dump replaces invalid UTF-8 instead of throwing.
    auto compact = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    if (!owed) return std::pair{compact(sent), false};
    // nlohmann::json keeps object members in ascending key order.
    Json debt = Json::object();
    debt["append_outcome"] = receipt.archive_outcome.value_or("not_attempted");
    debt["email"] = receipt.account;
    // With a sent scope, the resolved archive_target names the folder; otherwise the requested
    // folder does. Either may be none, which is written as null.
    const auto& folder = receipt.sent_scope_json ? receipt.archive_target : receipt.archive_folder;
    debt["folder"] = folder ? Json(*folder) : Json(nullptr);
    debt["message_id"] = receipt.message_id;
    debt["mime_base64"] = text::base64_encode(*receipt.archive_mime);
    debt["retry_count"] = 0;
    debt["school"] = receipt.school_account;
    if (receipt.sent_scope_json) {
        // The stored scope text is parsed back, so the debt holds a JSON object rather than a
        // quoted string.
        auto scope = strict_json::parse_bounded(*receipt.sent_scope_json);
        if (!scope) return inconsistent;
        debt["sent_scope"] = std::move(scope).value();
    }
    sent["archive_debt"] = std::move(debt);
    return std::pair{compact(sent), true};
}

}  // namespace vantrel::smtp_client::managed
