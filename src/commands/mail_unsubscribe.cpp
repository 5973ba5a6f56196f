/*
 * Implements the queue_unsubscribe_fallback command. The "opts" argument is read with from_json,
 * the store database is opened, and queue_fallback then works inside one write transaction. It
 * finds exactly one parent row in smtp_outbox, checks the parent's payload and the conditions of
 * the road taken, inserts the fallback row and rewrites the parent under a compare-and-set update.
 * Every failed check returns kDeclined before the commit. The helpers text, email and message_id
 * normalise the values that the checks compare.
 */
#include "commands/mail_unsubscribe.hpp"

#include <sqlite3.h>

#include <variant>

#include "mail/imap_client/move_delete.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/smtp_client/prepare.hpp"
#include "mail/sync_bulk/store_db.hpp"
#include "util/json_record.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::mail_unsubscribe {

namespace {

using json_record::ShapeError;

constexpr std::string_view kByClientId =
    "SELECT client_msg_id,status,payload,provider_msg_id FROM smtp_outbox WHERE client_msg_id=?1";
// The stored Message-ID is stripped of "<", ">" and spaces to match the normalised key. Two rows
// are enough to tell one parent from several.
constexpr std::string_view kByMessageId =
    "SELECT client_msg_id,status,payload,provider_msg_id FROM smtp_outbox WHERE trim(provider_msg_id,'<> ')=?1 LIMIT 2";
// COALESCE makes a NULL token read as "", the same as a missing row in stored_token.
constexpr std::string_view kStoredToken = "SELECT COALESCE(attempt_token,'') FROM smtp_outbox WHERE client_msg_id=?1";
constexpr std::string_view kInsertFallback =
    "INSERT INTO smtp_outbox(client_msg_id,status,payload,send_at) VALUES (?1,'pending',?2,datetime('now'))";
// ?2 chooses between only rewriting the payload and also closing the row as an error of kind
// 'unsubscribe_replaced'. The WHERE on ?5 and ?6 makes the update a compare-and-set: if status or
// payload changed since they were read, no row matches.
constexpr std::string_view kUpdateParent =
    "UPDATE smtp_outbox SET payload=?1, status=CASE WHEN ?2 THEN 'error' ELSE status END,\n"
    "         error_kind=CASE WHEN ?2 THEN 'unsubscribe_replaced' ELSE error_kind END,\n"
    "         error_message=CASE WHEN ?2 THEN ?3 ELSE error_message END,\n"
    "         processed_at=CASE WHEN ?2 THEN datetime('now') ELSE processed_at END,\n"
    "         claimed_at=NULL WHERE client_msg_id=?4 AND status=?5 AND payload=?6";

// --- The argument record --------------------------------------------------------------------

std::optional<std::string> optional_text(const Json& record, const char* key) {
    // An absent key gives nullopt; a present key must be a string or null, anything else throws.
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    auto value = json_record::nullable_string_value(*it);
    if (!value) throw ShapeError{value.error()};
    return std::move(value).value();
}

std::vector<std::string> text_list(const Json& record, const char* key) {
    std::vector<std::string> out;
    auto it = record.find(key);
    if (it == record.end()) return out;
    // The value must be an array of strings; null elements are refused as well.
    if (!it->is_array()) throw ShapeError{json_record::invalid_type(*it, "a sequence")};
    for (const auto& element : *it) {
        auto value = json_record::string_value(element);
        if (!value) throw ShapeError{value.error()};
        out.push_back(std::move(value).value());
    }
    return out;
}

// --- The parent row -------------------------------------------------------------------------

struct Parent {
    std::string client_msg_id;
    std::string status;
    std::string payload;
    std::optional<std::string> provider_msg_id;
};

Result<Parent> parent_of(const db::Statement& s) {
    // The three text columns must be non-NULL; only provider_msg_id may be NULL.
    static constexpr const char* names[] = {"client_msg_id", "status", "payload"};
    for (int i = 0; i < 3; ++i)
        if (s.column_type(i) == SQLITE_NULL) return err(text::fill("colonne {} de type inattendu", {names[i]}));
    Parent p{std::string(s.column_text(0)), std::string(s.column_text(1)), std::string(s.column_text(2)), std::nullopt};
    if (s.column_type(3) != SQLITE_NULL) p.provider_msg_id = std::string(s.column_text(3));
    return p;
}

// Every row the query gives for `key`.
Result<std::vector<Parent>> parents(db::Connection& conn, std::string_view sql, std::string_view key) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return Error{stmt.error()};
    if (auto bound = stmt.value().bind_text(1, key); !bound) return Error{bound.error()};
    std::vector<Parent> out;
    for (;;) {
        // step answers false once the rows are exhausted, which ends the list.
        auto row = stmt.value().step();
        if (!row) return Error{row.error()};
        if (!row.value()) return out;
        auto parent = parent_of(stmt.value());
        if (!parent) return Error{parent.error()};
        out.push_back(std::move(parent).value());
    }
}

Result<std::string> stored_token(db::Connection& conn, std::string_view client_msg_id) {
    auto stmt = conn.prepare(kStoredToken);
    if (!stmt) return Error{stmt.error()};
    if (auto bound = stmt.value().bind_text(1, client_msg_id); !bound) return Error{bound.error()};
    auto row = stmt.value().step();
    if (!row) return Error{row.error()};
    // No row answers "", so an unknown parent and a NULL token look alike.
    if (!row.value()) return std::string();
    return std::string(stmt.value().column_text(0));
}

// --- The checks -----------------------------------------------------------------------------

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (value == a) return true;
    return false;
}

bool same_account(std::string_view a, std::string_view b) {
    return text::to_lower_ascii(text::trim(a)) == text::to_lower_ascii(text::trim(b));
}

// The payload and its description hold together as an unsubscribe with a fallback to the
// list's sender (the checks common to both roads).
bool describes_fallback(const Json& payload, const Json& description, const UnsubscribeFallbackOptions& o) {
    const auto fallback_to = email(text(description, "to"));
    const auto target = email(text(payload, "to"));
    // Both addresses must be single bare addresses, or the fallback is refused.
    if (!fallback_to || !target) return false;
    if (text(description, "source") != "list-unsubscribe") return false;
    if (email(text(payload, "unsubscribe_from")) != fallback_to || *fallback_to == *target) return false;
    if (text(description, "subject").empty() || text(description, "body_text").empty()) return false;
    if (!text(payload, "cc").empty() || !text(payload, "bcc").empty()) return false;
    // Attachments may be absent or an empty array; any other value refuses.
    if (auto a = payload.find("attachments"); a != payload.end() && !(a->is_array() && a->empty())) return false;
    return !text::trim(o.account_email).empty();
}

// The bounce names this parent: sent under this Message-ID from this account, and the one
// refused recipient is the unsubscribe target.
bool bounce_matches(const Parent& parent, const Json& payload, const UnsubscribeFallbackOptions& o) {
    if (parent.status != "sent") return false;
    // The bounce road only reaches this check with a non-empty key, so a parent without
    // provider_msg_id ("" once normalised) cannot match.
    if (message_id(parent.provider_msg_id.value_or("")) != message_id(o.original_message_id.value_or(""))) return false;
    if (!same_account(text(payload, "unsubscribe_account_email"), o.account_email)) return false;
    if (o.failed_recipients.size() != 1) return false;
    // The target is already known to parse, so a recipient that fails to parse (nullopt) never
    // matches.
    return email(o.failed_recipients.front()) == email(text(payload, "to"));
}

// The fallback payload is built afresh with only these keys; unsubscribe_parent_id links it back
// to the parent.
Json fallback_payload(const Parent& parent, const Json& payload, const Json& description, const std::string& identity) {
    // nlohmann::json keeps object keys in ascending byte order.
    Json out = Json::object();
    out["attachments"] = Json::array();
    out["bcc"] = "";
    out["body_html"] = text(description, "body_html");
    out["body_text"] = text(description, "body_text");
    out["cc"] = "";
    out["sender_identity"] = identity;
    out["subject"] = text(description, "subject");
    out["to"] = text(description, "to");
    out["unsubscribe_from"] = text(payload, "unsubscribe_from");
    out["unsubscribe_parent_id"] = parent.client_msg_id;
    out["unsubscribe_web_url"] = text(payload, "unsubscribe_web_url");
    return out;
}

// Compact, keys ascending; a text from the database that is not UTF-8 answers the writer's message.
Result<std::string> written(const Json& value) { return json_record::compact_text(nlohmann::ordered_json(value)); }

const UnsubscribeFallbackResult kDeclined{false, false, std::nullopt};

}  // namespace

void from_json(const Json& j, UnsubscribeFallbackOptions& out) {
    // The options are built in a local object and moved in only at the end, so a ShapeError leaves
    // `out` untouched.
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "struct UnsubscribeFallbackOptions")};
    UnsubscribeFallbackOptions o;
    o.client_msg_id = optional_text(j, "clientMsgId");
    o.expected_payload = optional_text(j, "expectedPayload");
    o.error_kind = optional_text(j, "errorKind");
    o.error = optional_text(j, "error");
    o.original_message_id = optional_text(j, "originalMessageId");
    o.failed_recipients = text_list(j, "failedRecipients");
    auto account = j.find("accountEmail");
    // accountEmail must be present and a string; null is refused here, unlike the optional fields.
    if (account == j.end()) throw ShapeError{"missing field `accountEmail`"};
    auto account_text = json_record::string_value(*account);
    if (!account_text) throw ShapeError{account_text.error()};
    o.account_email = std::move(account_text).value();
    o.sender_identity = optional_text(j, "senderIdentity");
    o.expected_db_path = optional_text(j, "expectedDbPath");
    o.attempt_token = optional_text(j, "attemptToken");
    o.expected_status = optional_text(j, "expectedStatus");
    out = std::move(o);
}

nlohmann::ordered_json to_json(const UnsubscribeFallbackResult& r) {
    nlohmann::ordered_json j;
    j["handled"] = r.handled;
    j["queued"] = r.queued;
    // An absent id is written as JSON null.
    j["client_msg_id"] = r.client_msg_id ? nlohmann::ordered_json(*r.client_msg_id) : nlohmann::ordered_json(nullptr);
    return j;
}

std::string text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::string> email(std::string_view raw) {
    // The reserved characters are checked after trimming, so inner spaces or angle brackets refuse
    // while outer spaces do not.
    const std::string_view t = text::trim(raw);
    for (char c : t)
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ',' || c == ';' || c == '<' || c == '>')
            return std::nullopt;
    auto parsed = smtp_client::parse_addresses_strict(t);
    const auto* mailboxes = std::get_if<std::vector<smtp_client::Mailbox>>(&parsed);
    // Exactly one mailbox is needed, with no display name, and the whole trimmed text is returned
    // lower-cased.
    if (!mailboxes || mailboxes->size() != 1 || mailboxes->front().name) return std::nullopt;
    return text::to_lower_ascii(t);
}

std::string message_id(std::string_view raw) { return imap_client::move_delete::normalize_message_id(raw); }

Result<UnsubscribeFallbackResult> queue_fallback(db::Connection& conn, const UnsubscribeFallbackOptions& o) {
    // 1. The write lock is held from here to the end, declines included.
    auto tx = sync_bulk::begin_write_tx(conn);
    if (!tx) return Error{tx.error()};

    // 2-3. Exactly one parent: by its client id after a failed send, by Message-ID after a bounce.
    const bool send_failure = o.client_msg_id.has_value();
    Result<std::vector<Parent>> found = std::vector<Parent>{};
    if (send_failure) {
        found = parents(conn, kByClientId, *o.client_msg_id);
    } else {
        const std::string key = message_id(o.original_message_id.value_or(""));
        // A Message-ID that normalises to "" declines without a query.
        if (key.empty()) return kDeclined;
        found = parents(conn, kByMessageId, key);
    }
    if (!found) return Error{found.error()};
    // Zero or several matching parents decline.
    if (found.value().size() != 1) return kDeclined;
    const Parent& parent = found.value().front();

    // 4-8. The payload describes a usable fallback.
    auto parsed = strict_json::parse_bounded(parent.payload);
    // Payload text that fails the bounded parse, or that is not an object, declines.
    if (!parsed || !parsed.value().is_object()) return kDeclined;
    Json& payload = parsed.value();
    auto description = payload.find("unsubscribe_fallback");
    if (description == payload.end()) return kDeclined;
    if (!describes_fallback(payload, *description, o)) return kDeclined;

    // 9. What the road itself requires.
    if (send_failure) {
        // Only the send-failure road requires one of the three failure kinds.
        if (!o.error_kind || !is_one_of(*o.error_kind, {"permanent", "transient", "recipients"})) return kDeclined;
    } else if (!bounce_matches(parent, payload, o)) {
        return kDeclined;
    }

    // 10. A fallback queued earlier answers for this call.
    if (auto earlier = payload.find("unsubscribe_fallback_id"); earlier != payload.end() && earlier->is_string())
        return UnsubscribeFallbackResult{true, false, earlier->get<std::string>()};

    // 11. The row is still as the caller saw it.
    if (send_failure) {
        // The expected status defaults to "sending"; only "sending" or "pending" are accepted. The
        // caller's payload must equal the stored one byte for byte.
        const std::string expected = o.expected_status.value_or("sending");
        if (!is_one_of(expected, {"sending", "pending"}) || parent.status != expected) return kDeclined;
        if (!o.expected_payload || *o.expected_payload != parent.payload) return kDeclined;
    }

    // 12. Under the attempt the caller names.
    if (o.attempt_token) {
        // The token is read whenever one is given, so a database error is reported even on the
        // bounce road, which then declines.
        auto token = stored_token(conn, parent.client_msg_id);
        if (!token) return Error{token.error()};
        if (!send_failure || token.value() != *o.attempt_token) return kDeclined;
    }

    // 13. The identity the fallback leaves under.
    std::string identity;
    // After a failed send the caller names the identity; after a bounce the parent's payload does.
    if (send_failure) {
        if (!o.sender_identity) return kDeclined;
        identity = *o.sender_identity;
    } else {
        identity = text(payload, "sender_identity");
    }
    if (identity != "school" && identity != "nominative") return kDeclined;

    // 14-15. The fallback row.
    const std::string fallback_id = text::fill("{}-unsubscribe-sender", {parent.client_msg_id});
    auto fallback_text = written(fallback_payload(parent, payload, *description, identity));
    if (!fallback_text) return Error{fallback_text.error()};
    {
        auto insert = conn.prepare(kInsertFallback);
        if (!insert) return err(text::fill("queue unsubscribe fallback: {}", {insert.error()}));
        db::Statement& s = insert.value();
        Result<Unit> ran = s.bind_text(1, fallback_id);
        // Each step runs only when the previous one succeeded; the first error is reported.
        if (ran) ran = s.bind_text(2, fallback_text.value());
        if (ran) ran = s.run();
        if (!ran) return err(text::fill("queue unsubscribe fallback: {}", {ran.error()}));
    }

    // 16-17. The parent points at its fallback; after a failed send it is closed as replaced.
    payload["unsubscribe_fallback_id"] = fallback_id;
    auto parent_text = written(payload);
    if (!parent_text) return Error{parent_text.error()};
    {
        auto update = conn.prepare(kUpdateParent);
        if (!update) return Error{update.error()};
        db::Statement& s = update.value();
        Result<Unit> ran = s.bind_text(1, parent_text.value());
        // The flag is bound as 1 or 0, which the CASE expressions read as true or false.
        if (ran) ran = s.bind_int64(2, send_failure ? 1 : 0);
        // Without an error text, a closed parent gets a NULL error_message.
        if (ran) ran = o.error ? s.bind_text(3, *o.error) : s.bind_null(3);
        if (ran) ran = s.bind_text(4, parent.client_msg_id);
        // The status and payload as read here are bound for the compare-and-set.
        if (ran) ran = s.bind_text(5, parent.status);
        if (ran) ran = s.bind_text(6, parent.payload);
        if (ran) ran = s.run();
        if (!ran) return Error{ran.error()};
        // Any count but one returns an error before the commit, so the insert is not committed
        // either.
        if (conn.changes() != 1) return err("unsubscribe_fallback_parent_changed");
    }

    // 18.
    if (auto done = tx.value().commit(); !done) return Error{done.error()};
    return UnsubscribeFallbackResult{true, true, fallback_id};
}

Result<UnsubscribeFallbackResult> queue_unsubscribe_fallback_blocking(const UnsubscribeFallbackOptions& options) {
    // Without an expected address: the active space's database, created when missing; with one:
    // only the registered database it names, never created.
    auto db = sync_bulk::StoreDb::open(sync_bulk::Fence{options.expected_db_path, std::nullopt});
    if (!db) return Error{db.error()};
    return queue_fallback(db.value().conn(), options);
}

std::vector<commands::Command> commands() {
    return {
        commands::Command{"queue_unsubscribe_fallback", "mail_unsubscribe", commands::Mode::Async, nullptr, {"opts"},
                          "UnsubscribeFallbackResult",
                          [](commands::CommandCall& call) -> Result<commands::Json> {
                              // The argument is read before the blocking work starts.
                              auto opts = call.arg<UnsubscribeFallbackOptions>("opts");
                              return call.work([&]() -> Result<commands::Json> {
                                  auto answer = queue_unsubscribe_fallback_blocking(opts);
                                  if (!answer) return Error{answer.error()};
                                  // The result object is passed to the options module's answer
                                  // helper.
                                  return imap_client::options::answer(to_json(answer.value()));
                              });
                          }},
    };
}

}  // namespace vantrel::mail_unsubscribe
