// Reading one whole message: fetched with BODY.PEEK[] on an interactive pool session (its \Seen
// flag stays as it is) and turned into a plain-text body, an HTML body and the attachments with
// their contents in base64. Also the header fields the envelope fetch reads, and the IMAP form
// of a search date.
//
// Memory: the message is held once as the server sent it (and once more, with a charset line
// in front, for an old message without Content-Type whose body is not UTF-8); parts are decoded
// one at a time. A message beyond the IMAP layer's response bound is refused with
// "Message trop volumineux pour être lu en entier".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "formats/mime/mime.hpp"
#include "imap/client.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::body {

// The largest decoded part that becomes an attachment (25 MiB).
inline constexpr size_t kMaxAttachmentBytes = 26'214'400;

inline constexpr const char* kNotFound = "Mail non trouvé";
inline constexpr const char* kNoBody = "Corps IMAP absent dans la réponse FETCH";
inline constexpr const char* kEmptyBody = "Corps IMAP vide (0 octet)";
inline constexpr const char* kParseFailed = "Parse échoué";
inline constexpr const char* kTooLarge = "Message trop volumineux pour être lu en entier";

struct FetchBodyOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint32_t uid = 0;
    std::optional<uint32_t> expectedUidvalidity;
};
void from_json(const nlohmann::json& j, FetchBodyOptions& out);

struct AttachmentItem {
    std::string filename;
    std::string content_type;
    uint32_t size_bytes = 0;
    std::string content_base64;
    std::optional<std::string> content_id;
    bool is_inline = false;
    bool pending = false;
};
nlohmann::ordered_json to_json(const AttachmentItem& item);

struct BodyResult {
    bool ok = false;
    std::optional<std::string> body_text;
    std::optional<std::string> body_html;
    std::vector<AttachmentItem> attachments;
    std::optional<std::string> error;

    static BodyResult failure(std::string text);
};
nlohmann::ordered_json to_json(const BodyResult& result);

struct PartDescription {
    std::string filename;
    std::string content_type;
    std::optional<std::string> content_id;
    bool inline_hint = false;
};

struct ExtractedFields {
    std::optional<std::string> subject;
    std::optional<std::string> from_name;
    std::optional<std::string> from_email;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::string date;  // RFC 3339 in UTC, or empty
    std::optional<std::string> message_id;
    nlohmann::json headers = nlohmann::json::object();  // keys in byte order
};

// The whole message of one UID, as fetched (a view into `fetches`).
struct FetchedMessage {
    imap::ZeroCopy<std::vector<imap::Fetch>> fetches;
    std::string_view raw;
};

// UID FETCH {uid} (UID BODY.PEEK[]) and the choice of its record: "FETCH: {}", "Mail non
// trouvé", "Corps IMAP absent dans la réponse FETCH". `too_large` is set when the response
// went past the IMAP layer's bound (the error text then marks the connection unusable).
Result<FetchedMessage> fetch_full(imap::Session& session, uint32_t uid, bool& too_large);

BodyResult imap_fetch_body_blocking(const FetchBodyOptions& opts);

// The record's full body, or "Corps IMAP absent dans la réponse FETCH".
Result<std::string_view> raw_body_from_fetch(const imap::Fetch& record);
BodyResult body_result_from_raw(std::string_view raw);

void push_part(const mime::Part& part, bool force_inline, std::vector<AttachmentItem>& items);
std::optional<PartDescription> describe_part(const mime::Part& part, size_t size,
                                             const std::vector<AttachmentItem>& existing);
bool html_references_cid(const std::optional<std::string>& html, std::string_view content_id);
std::vector<std::string> collect_addresses(const std::optional<std::vector<mime::Address>>& header);
ExtractedFields extract_fields(const mime::Message& message);
ExtractedFields extract_fields(const mime::EnvelopeHeaders& headers);
// The headers kept in `headers`: List-ID and List-Unsubscribe raw, the others as text.
extern const mime::EnvelopeNames kEnvelopeNames;
// "2024-03-05" → "05-Mar-2024"; "Invalid date format: {}", "Invalid month: {}".
Result<std::string> ymd_to_imap_date(std::string_view ymd);

// Seconds since 1970 written as RFC 3339 in UTC with whole seconds ("2024-03-05T08:15:00Z").
std::string utc_rfc3339(int64_t unix_seconds);
// The reverse, for that form only.
std::optional<int64_t> parse_utc_rfc3339(std::string_view text);

// The command imap_fetch_body.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::body
