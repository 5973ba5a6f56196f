/*
 * Checks a managed send request before anything is reserved. It checks the attempt token's shape
 * and the identifier bounds. It checks that the message to send agrees with the queued payload in
 * subject, bodies, recipients and attachments. validate answers the parsed queued payload, which
 * later serves the scope checks, or an error code. refused turns the codes that concern the
 * request's content into a not_attempted result with an error kind, and passes any other code on
 * as an error.
 */
#include "mail/smtp_client/managed/validation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "mail/smtp_client/prepare.hpp"
#include "operation_contract/context.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client::managed {

namespace {

constexpr size_t kLongestIdentifier = 512;

// Exactly 32 lower-case hexadecimal characters; upper-case digits are refused.
bool token_shape(std::string_view token) {
    return token.size() == 32 &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The member's text when it is a JSON string, else the empty text.
std::string text_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error code(std::string_view c) { return err(std::string(c)); }

}  // namespace

// Text that is blank after trimming is refused. Length is counted in UTF-16 units, so 300
// characters outside the basic plane count 600 and are refused.
bool bounded_identifier(std::string_view text) {
    return !text::trim(text).empty() && operation_contract::utf16_length(text) <= kLongestIdentifier;
}

Result<Json> validate(const ManagedSendRequest& request) {
    constexpr std::string_view invalid = "smtp_invalid_attempt";
    if (!token_shape(request.attempt_token)) return code(invalid);
    const auto& previous = request.pending.attempt_token;
    // Reusing the token the row already carries is refused, so an attempt always needs a token
    // different from the row's current one.
    if (previous && previous->size() == 32 && *previous == request.attempt_token) return code(invalid);
    if (request.pending.id <= 0) return code(invalid);
    for (const std::string* identifier : {&request.pending.client_msg_id, &request.school_id, &request.message.email})
        if (!bounded_identifier(*identifier)) return code(invalid);

    auto sent = strict_json::parse_bounded(request.sent_payload);
    // The sent payload must not already hold archive_debt, because sent_row_payload adds that key
    // itself.
    if (!sent || !sent.value().is_object() || sent.value().contains("archive_debt")) return code("smtp_invalid_sent_payload");
    auto payload = strict_json::parse_bounded(request.pending.payload);
    if (!payload || !payload.value().is_object()) return code("smtp_invalid_payload");
    const Json& queued = payload.value();

    const auto& m = request.message;
    // Missing or non-string members compare as empty text, so a queued payload without body_html
    // matches an empty body_html.
    if (text_member(queued, "subject") != m.subject || text_member(queued, "body_text") != m.body_text ||
        text_member(queued, "body_html") != m.body_html)
        return code("smtp_payload_mismatch");
    const std::array<std::pair<const char*, const std::string*>, 3> fields{{{"to", &m.to}, {"cc", &m.cc}, {"bcc", &m.bcc}}};
    for (const auto& [key, field] : fields)
        if (recipient_addresses(text_member(queued, key)) != recipient_addresses(*field)) return code("smtp_recipient_mismatch");
    if (auto files = validate_attachments(m.attachments, queued); !files) return Error{files.error()};
    return std::move(payload).value();
}

Result<Unit> validate_attachments(const std::vector<AttachmentInput>& attachments, const Json& payload) {
    const Error mismatch = code("smtp_attachment_mismatch");
    std::vector<const Json*> listed;
    // An absent or null attachments member means none, and null elements are skipped, so [null]
    // matches no attachments.
    if (auto it = payload.find("attachments"); it != payload.end() && !it->is_null()) {
        if (!it->is_array()) return mismatch;
        for (const auto& element : *it)
            if (!element.is_null()) listed.push_back(&element);
    }
    // After the nulls are dropped, entries are matched by position, so the order must agree.
    if (listed.size() != attachments.size()) return mismatch;
    for (size_t i = 0; i < listed.size(); ++i) {
        const AttachmentInput& file = attachments[i];
        const Json& element = *listed[i];
        // The file's content must decode to at least one byte. The listed content is compared only
        // when it is non-empty text, and then by decoded bytes rather than by text.
        auto bytes = text::base64_decode_checked(file.content_base64);
        if (!bytes || bytes.value().empty()) return mismatch;
        const Json* listed_bytes = element.is_object() && element.contains("content_base64") ? &element["content_base64"] : nullptr;
        if (listed_bytes && listed_bytes->is_string() && !listed_bytes->get_ref<const std::string&>().empty()) {
            auto same = text::base64_decode_checked(listed_bytes->get<std::string>());
            if (!same || same.value() != bytes.value()) return mismatch;
        }
        std::string name = element.is_object() ? text_member(element, "filename") : std::string();
        // A missing or empty filename defaults to "fichier", which the file's name must then
        // equal.
        if (name.empty()) name = "fichier";
        if (name != file.filename) return mismatch;
        bool is_inline = false;
        // is_inline counts as false unless the element gives a JSON boolean.
        if (element.is_object())
            if (auto it = element.find("is_inline"); it != element.end() && it->is_boolean()) is_inline = it->get<bool>();
        if (is_inline != file.is_inline) return mismatch;
    }
    return Unit{};
}

ManagedSendResult base_result(const ManagedSendRequest& request) {
    ManagedSendResult r;
    r.attempt_token = request.attempt_token;
    return r;
}

Result<ManagedSendResult> refused(const ManagedSendRequest& request, const std::string& c) {
    // Only these eight codes become a result; every other code, such as smtp_invalid_attempt, is
    // returned as an error.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kinds{{
        {"smtp_recipient_mismatch", "recipients"},
        {"smtp_invalid_payload", "client"},
        {"smtp_payload_mismatch", "client"},
        {"smtp_attachment_mismatch", "client"},
        {"smtp_invalid_sent_payload", "client"},
        {"smtp_sender_scope_changed", "client"},
        {"smtp_account_scope_changed", "client"},
        {"smtp_archive_scope_changed", "client"},
    }};
    for (const auto& [known, kind] : kinds) {
        if (known != c) continue;
        ManagedSendResult r = base_result(request);
        r.smtp_outcome = "not_attempted";
        r.error = c;
        r.error_kind = std::string(kind);
        return r;
    }
    return err(c);
}

}  // namespace vantrel::smtp_client::managed
