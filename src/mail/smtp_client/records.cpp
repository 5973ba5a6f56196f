/*
 * Reads the sending commands' records from JSON through imap_client::options::Record and writes
 * them back out. Each reader declares its keys in order with a required flag, then fetches values
 * by position. present throws ShapeError when a required position lies beyond a short array form,
 * while text_or_empty and nullable_text turn an absent key into "" or none. written_form and the
 * to_json overloads give the output shapes; the SendResult one leaves out unset fields. The
 * SendMailRequest reader tries the scoped form first and then falls back to the plain one.
 */
#include "mail/smtp_client/records.hpp"

#include "mail/imap_client/options.hpp"
#include "util/json_record.hpp"

namespace vantrel::smtp_client {

namespace {

using imap_client::options::Record;
using json_record::ShapeError;

// A field of an array form shorter than the field's place.
const Json& present(const Record& r, size_t i, size_t fields, std::string_view record) {
    if (const Json* v = r.at(i)) return *v;
    // The message names the position asked for and the field count, for example "invalid length 2,
    // expected struct AttachmentInput with 5 elements".
    throw ShapeError{"invalid length " + std::to_string(i) + ", expected struct " + std::string(record) + " with " +
                     std::to_string(fields) + " elements"};
}

// An absent key gives an empty string instead of a refusal.
std::string text_or_empty(const Record& r, size_t i) { return r.at(i) ? r.text(i) : std::string(); }

// Absent or null: none; otherwise a text.
std::optional<std::string> nullable_text(const Record& r, size_t i) {
    // Both an absent key and JSON null give none, so the null written by written_form reads back
    // as none.
    if (!r.at(i) || r.at(i)->is_null()) return std::nullopt;
    return r.text(i);
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void from_json(const Json& j, AttachmentInput& out) {
    static constexpr std::string_view name = "AttachmentInput";
    Record r(j, name,
             {{"filename"}, {"content_type"}, {"content_base64"}, {"content_id", false}, {"is_inline", false}});
    // Positions 0 to 2 are required text. The 5 passed to present is the declared field count and
    // appears in its error.
    out.filename = imap_client::options::text_of(present(r, 0, 5, name));
    out.content_type = imap_client::options::text_of(present(r, 1, 5, name));
    out.content_base64 = imap_client::options::text_of(present(r, 2, 5, name));
    out.content_id = nullable_text(r, 3);
    // An absent is_inline reads as false.
    out.is_inline = r.optional_boolean(4).value_or(false);
}

void from_json(const Json& j, SendMailOptions& out) {
    static constexpr std::string_view name = "SendMailOptions";
    Record r(j, name,
             {{"email"}, {"password"}, {"fromEmail"}, {"fromName", false}, {"to"}, {"cc", false}, {"bcc", false},
              {"subject"}, {"bodyText", false}, {"bodyHtml", false}, {"attachments", false},
              {"inReplyTo", false}, {"references", false}, {"appendFolder", false}});
    using imap_client::options::text_of;
    out.email = text_of(present(r, 0, 14, name));
    out.password = text_of(present(r, 1, 14, name));
    out.from_email = text_of(present(r, 2, 14, name));
    out.from_name = nullable_text(r, 3);
    out.to = text_of(present(r, 4, 14, name));
    // cc, bcc, bodyText and bodyHtml are optional, but an absent one reads as an empty string, not
    // none.
    out.cc = text_or_empty(r, 5);
    out.bcc = text_or_empty(r, 6);
    out.subject = text_of(present(r, 7, 14, name));
    out.body_text = text_or_empty(r, 8);
    out.body_html = text_or_empty(r, 9);
    // The list is cleared first, so a reused record keeps no files from an earlier read.
    out.attachments.clear();
    if (const Json* list = r.at(10)) {
        // A present attachments value must be an array. Each element goes through the
        // AttachmentInput reader, so one malformed file fails the whole mail.
        if (!list->is_array()) throw ShapeError{json_record::invalid_type(*list, "a sequence")};
        for (const auto& element : *list) out.attachments.push_back(element.get<AttachmentInput>());
    }
    out.in_reply_to = nullable_text(r, 11);
    out.references = nullable_text(r, 12);
    out.append_folder = nullable_text(r, 13);
}

Json written_form(const AttachmentInput& a) {
    Json j = Json::object();
    j["content_base64"] = a.content_base64;
    j["content_id"] = nullable(a.content_id);
    j["content_type"] = a.content_type;
    j["filename"] = a.filename;
    j["is_inline"] = a.is_inline;
    return j;
}

// The password is left out. email and every nullable field are always written, the nullable ones
// as null when none.
Json written_form(const SendMailOptions& o) {
    Json attachments = Json::array();
    for (const auto& a : o.attachments) attachments.push_back(written_form(a));
    // nlohmann::json keeps object keys sorted by bytes.
    Json j = Json::object();
    j["appendFolder"] = nullable(o.append_folder);
    j["attachments"] = std::move(attachments);
    j["bcc"] = o.bcc;
    j["bodyHtml"] = o.body_html;
    j["bodyText"] = o.body_text;
    j["cc"] = o.cc;
    j["email"] = o.email;
    j["fromEmail"] = o.from_email;
    j["fromName"] = nullable(o.from_name);
    j["inReplyTo"] = nullable(o.in_reply_to);
    j["references"] = nullable(o.references);
    j["subject"] = o.subject;
    j["to"] = o.to;
    return j;
}

void from_json(const Json& j, SendMailRequest& out) {
    if (j.is_object()) {
        // An object holding a "scoped" key is first read as {message, sentScope}. If that shape is
        // refused, the whole value is read again as plain SendMailOptions, so an object whose
        // "scoped" key is not the scoped form can still succeed.
        if (auto scoped = j.find("scoped"); scoped != j.end()) {
            try {
                Record r(*scoped, "ScopedSendMail", {{"message"}, {"sentScope"}});
                SendMailRequest request;
                request.message = r.at(0)->get<SendMailOptions>();
                request.sent_scope = r.at(1)->get<imap_client::SentScope>();
                out = std::move(request);
                return;
            } catch (const ShapeError&) {
                // not the scoped form: the plain one is tried next
            }
        }
    }
    try {
        out = SendMailRequest{j.get<SendMailOptions>(), std::nullopt};
    } catch (const ShapeError&) {
        // Any ShapeError from the plain reading is replaced by one fixed message, so the specific
        // field error is not passed on.
        throw ShapeError{"data did not match any variant of untagged enum SendMailRequest"};
    }
}

void from_json(const Json& j, SmtpTestOptions& out) {
    static constexpr std::string_view name = "SmtpTestOptions";
    Record r(j, name, {{"email"}, {"password", false}, {"smtpHost", false}, {"smtpPort", false}, {"smtpSecurity", false}});
    out.email = imap_client::options::text_of(present(r, 0, 5, name));
    out.password = text_or_empty(r, 1);
    out.smtp_host = nullable_text(r, 2);
    // The port is reset first so that a reused record does not keep an older port. A null or
    // absent port leaves none.
    out.smtp_port.reset();
    if (const Json* port = r.at(3); port && !port->is_null())
        out.smtp_port = static_cast<uint16_t>(imap_client::options::unsigned_of(*port, 65535, "u16"));
    out.smtp_security = nullable_text(r, 4);
}

nlohmann::ordered_json to_json(const SmtpDiagnostic& d) {
    nlohmann::ordered_json j;
    j["phase"] = d.phase;
    j["cause"] = d.cause;
    j["port"] = d.port;
    j["security"] = d.security;
    j["elapsed_ms"] = d.elapsed_ms;
    // status_code is written as null when none, never left out.
    j["status_code"] = d.status_code ? nlohmann::ordered_json(*d.status_code) : nlohmann::ordered_json(nullptr);
    j["engine_version"] = d.engine_version;
    return j;
}

SendResult SendResult::fail(std::string error, std::string kind) {
    SendResult r;
    r.error = std::move(error);
    r.error_kind = std::move(kind);
    return r;
}

nlohmann::ordered_json to_json(const SendResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    // put writes a key only when its value is set. append_outcome goes through outcome_text, and
    // smtp_diagnostic through its own to_json.
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) j[key] = *v;
    };
    put("error", r.error);
    put("error_kind", r.error_kind);
    put("message_id", r.message_id);
    put("appended_to", r.appended_to);
    put("append_error", r.append_error);
    put("archive_target", r.archive_target);
    if (r.append_outcome) j["append_outcome"] = std::string(operation_contract::outcome_text(*r.append_outcome));
    put("archive_mime_base64", r.archive_mime_base64);
    if (r.smtp_diagnostic) j["smtp_diagnostic"] = to_json(*r.smtp_diagnostic);
    return j;
}

nlohmann::ordered_json to_json(const SmtpTestResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    if (r.error) j["error"] = *r.error;
    if (r.error_kind) j["error_kind"] = *r.error_kind;
    return j;
}

}  // namespace vantrel::smtp_client
