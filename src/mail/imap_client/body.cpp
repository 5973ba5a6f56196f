/*
 * Reads one whole message by UID and turns its raw bytes into a BodyResult: HTML and plain-text
 * bodies plus attachments whose contents are base64. The command calls imap_fetch_body_blocking,
 * which runs fetch_full inside an interactive pool session and hands the raw bytes to
 * body_result_from_raw. That function parses the MIME tree, first prepending a charset line when
 * the message needs one. It then lets push_part and describe_part turn each part into an
 * attachment item. The remaining helpers build envelope fields from parsed headers and convert
 * between IMAP, ISO and RFC 3339 date forms.
 */
#include "mail/imap_client/body.hpp"

#include <ctime>
#include <set>

#include "bridge/router.hpp"
#include "mail/imap_client/reading_options.hpp"
#include "mail/imap_client/pool.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::body {

namespace {

using nlohmann::ordered_json;

// Put in front of a message that has no Content-Type and whose body is not valid UTF-8, so the
// parser decodes its text as Windows-1252.
constexpr std::string_view kCharsetLine = "Content-Type: text/plain; charset=windows-1252\r\n";

// Only the head of `s` is lowered, so `lower_prefix` must already be lower-case; "Content-Type:
// text/html" matches "content-type:".
bool equals_ci_prefix(std::string_view s, std::string_view lower_prefix) {
    return s.size() >= lower_prefix.size() && text::to_lower_ascii(s.substr(0, lower_prefix.size())) == lower_prefix;
}

// A message without Content-Type whose body is not UTF-8 is read as Windows-1252 text.
bool needs_charset_line(std::string_view raw) {
    // The header ends at the first blank line, looked for in CRLF form first and then bare LF; a
    // message with no blank line has no body to judge and keeps its bytes as they are.
    size_t sep = raw.find("\r\n\r\n");
    size_t sep_len = 4;
    if (sep == std::string_view::npos) {
        sep = raw.find("\n\n");
        sep_len = 2;
    }
    if (sep == std::string_view::npos) return false;
    const std::string_view header = raw.substr(0, sep);
    size_t start = 0;
    // The `<=` lets the text after the last LF be checked too. A CR left at the end of a piece is
    // harmless because only the prefix is compared. Folded continuation lines start with
    // whitespace and never match.
    while (start <= header.size()) {
        const size_t lf = header.find('\n', start);
        const std::string_view piece = header.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (equals_ci_prefix(piece, "content-type:")) return false;
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    // Only the body is checked, so 8-bit bytes in the header alone never trigger the charset line.
    return !text::valid_utf8(raw.substr(sep + sep_len));
}

// The response stopped on a literal announcement it would not read: the message is past the
// response bound.
bool past_response_bound(const imap::error::Error& e) {
    // The IMAP layer stops at a literal announcement "{n}\r\n" or "{n+}\r\n" it will not read. For
    // example, bytes ending in "{30000000}\r\n" give n = 30000000, which is compared with the room
    // left under the bound.
    if (!e.is_parse_invalid()) return false;
    std::string_view b = e.bytes;
    if (!text::ends_with(b, "}\r\n")) return false;
    b.remove_suffix(3);
    if (!b.empty() && b.back() == '+') b.remove_suffix(1);
    const size_t open = b.rfind('{');
    if (open == std::string_view::npos) return false;
    const auto announced = text::parse_decimal(b.substr(open + 1), UINT64_MAX);
    // Any '+' still left after removing the trailing one means the braces did not hold a plain
    // count.
    if (!announced || b.substr(open + 1).find('+') != std::string_view::npos) return false;
    // Capping `held` at the bound keeps the unsigned subtraction from wrapping when more bytes
    // than the bound are reported.
    const size_t held = std::min(e.bytes.size(), imap::kMaxResponseBytes);
    return *announced > imap::kMaxResponseBytes - held;
}

// Each run of CR or LF, together with any spaces, tabs, CRs and LFs after it, becomes one space;
// everything else is copied and the result is trimmed. "<a@b>,\r\n\t<c@d>" gives "<a@b>, <c@d>".
std::string unfold(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\r' || c == '\n') {
            ++i;
            while (i < raw.size() && (raw[i] == '\t' || raw[i] == ' ' || raw[i] == '\r' || raw[i] == '\n')) ++i;
            out += ' ';
            continue;
        }
        out += c;
        ++i;
    }
    return std::string(text::trim(out));
}

// Indexed by month − 1 in ymd_to_imap_date; IMAP search dates use these English abbreviations.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const mime::EnvelopeNames kEnvelopeNames{
    {"list-id", "list-unsubscribe"},
    {"references", "in-reply-to", "precedence", "x-tessaflor-draft-id", "list-unsubscribe-post"}};

void from_json(const nlohmann::json& j, FetchBodyOptions& out) {
    OptionsReader r(j, "FetchBodyOptions", {"email", "password", "folder", "uid", "expectedUidvalidity"}, 4);
    out = FetchBodyOptions{r.text("email"), r.text("password"), r.text("folder"), r.u32("uid"),
                           r.optional_u32("expectedUidvalidity")};
}

// Keys come out in a fixed order; content_id appears only when present and pending only when true,
// so whole-message results never carry a pending key.
ordered_json to_json(const AttachmentItem& item) {
    ordered_json j{{"filename", item.filename},
                   {"content_type", item.content_type},
                   {"size_bytes", item.size_bytes},
                   {"content_base64", item.content_base64}};
    if (item.content_id) j["content_id"] = *item.content_id;
    j["is_inline"] = item.is_inline;
    if (item.pending) j["pending"] = true;
    return j;
}

BodyResult BodyResult::failure(std::string text) {
    BodyResult r;
    r.error = std::move(text);
    return r;
}

// Missing bodies become JSON null rather than absent keys, attachments is always an array
// (possibly empty), and error is written only on failure.
ordered_json to_json(const BodyResult& result) {
    ordered_json j{{"ok", result.ok}};
    j["body_text"] = result.body_text ? ordered_json(*result.body_text) : ordered_json();
    j["body_html"] = result.body_html ? ordered_json(*result.body_html) : ordered_json();
    j["attachments"] = ordered_json::array();
    for (const auto& a : result.attachments) j["attachments"].push_back(to_json(a));
    if (result.error) j["error"] = *result.error;
    return j;
}

Result<std::string_view> raw_body_from_fetch(const imap::Fetch& record) {
    auto body = record.body();
    if (!body) return err(kNoBody);
    return *body;
}

// BODY.PEEK[] leaves the \Seen flag unchanged. On failure `too_large` is computed from the error,
// so the caller can swap in kTooLarge for the protocol text.
Result<FetchedMessage> fetch_full(imap::Session& session, uint32_t uid, bool& too_large) {
    auto fetched = session.uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])");
    if (!fetched) {
        too_large = past_response_bound(fetched.error());
        return err("FETCH: " + fetched.error().display());
    }
    const imap::Fetch* chosen = nullptr;
    // A response may carry several records for the UID (for instance a flags-only FETCH); the
    // first pass prefers one with a body. The second pass accepts any record with the UID, so the
    // error then reads kNoBody instead of kNotFound.
    for (const auto& f : fetched.value().value())
        if (f.uid == uid && f.body()) {
            chosen = &f;
            break;
        }
    if (!chosen)
        for (const auto& f : fetched.value().value())
            if (f.uid == uid) {
                chosen = &f;
                break;
            }
    if (!chosen) return err(kNotFound);
    auto raw = raw_body_from_fetch(*chosen);
    if (!raw) return err(raw.error());
    const std::string_view view = raw.value();
    // `view` points into the fetched records, so the result carries the records alongside it; a
    // caller must keep `fetches` alive while using `raw`.
    return FetchedMessage{std::move(fetched.value()), view};
}

// `too_large` is set from inside the session callback and read only after the pool call returns;
// otherwise the pool's own error text is passed through.
BodyResult imap_fetch_body_blocking(const FetchBodyOptions& opts) {
    bool too_large = false;
    auto fetched = imap_pool::with_folder_session_interactive_expect<FetchedMessage>(
        opts.email, opts.password, opts.folder, opts.expectedUidvalidity,
        [&](imap::Session& s) { return fetch_full(s, opts.uid, too_large); });
    if (!fetched) return BodyResult::failure(too_large ? kTooLarge : fetched.error());
    return body_result_from_raw(fetched.value().raw);
}

BodyResult body_result_from_raw(std::string_view raw) {
    if (raw.empty()) return BodyResult::failure(kEmptyBody);
    std::optional<mime::Message> message;
    // The repaired copy is handed to parse_owned so the parsed message can hold its bytes. The
    // plain path parses `raw` in place, which must therefore outlive `message`.
    if (needs_charset_line(raw)) {
        std::string repaired;
        repaired.reserve(kCharsetLine.size() + raw.size());
        repaired.append(kCharsetLine).append(raw);
        message = mime::Message::parse_owned(std::move(repaired));
    } else {
        message = mime::Message::parse(raw);
    }
    if (!message) return BodyResult::failure(kParseFailed);

    BodyResult result;
    // The HTML body is read before the attachments because whether an image is inline depends on
    // whether the HTML refers to its Content-ID.
    result.body_html = message->first_html_body();
    // Content-IDs already emitted, so that a part seen in both passes is listed only once.
    std::set<std::string> seen;
    for (const mime::Part& part : message->attachments()) {
        const auto cid = part.content_id();
        bool is_inline = false;
        // An image with a Content-ID is inline only when the HTML contains "cid:<id>". Other parts
        // keep only the inline hint from describe_part.
        if (cid && text::to_lower_ascii(part.main_type().value_or("")) == "image")
            is_inline = html_references_cid(result.body_html, *cid);
        if (cid) seen.insert(*cid);
        push_part(part, is_inline, result.attachments);
    }
    // Images with a Content-ID that the parser did not list as attachments, such as those in a
    // multipart/related, are added as inline whether or not the HTML references them.
    for (const mime::Part& part : message->parts()) {
        const auto cid = part.content_id();
        if (!cid || seen.count(*cid) || text::to_lower_ascii(part.main_type().value_or("")) != "image") continue;
        push_part(part, true, result.attachments);
        seen.insert(*cid);
    }
    result.body_text = message->first_text_body();
    result.ok = true;
    return result;
}

// The part is decoded once, and the decoded size is what describe_part checks. The cast to
// uint32_t fits because describe_part refuses anything above kMaxAttachmentBytes.
void push_part(const mime::Part& part, bool force_inline, std::vector<AttachmentItem>& items) {
    std::string contents = part.contents();
    auto description = describe_part(part, contents.size(), items);
    if (!description) return;
    AttachmentItem item;
    item.filename = std::move(description->filename);
    item.content_type = std::move(description->content_type);
    item.content_id = std::move(description->content_id);
    item.size_bytes = static_cast<uint32_t>(contents.size());
    item.content_base64 = text::base64_encode(contents);
    item.is_inline = force_inline || description->inline_hint;
    items.push_back(std::move(item));
}

std::optional<PartDescription> describe_part(const mime::Part& part, size_t size,
                                             const std::vector<AttachmentItem>& existing) {
    const auto name = part.filename();
    const auto main_written = part.main_type();
    const auto sub_written = part.sub_type();
    const std::string main = text::to_lower_ascii(main_written.value_or(""));
    const std::string sub = text::to_lower_ascii(sub_written.value_or(""));
    PartDescription d;
    // Parts of subtype rfc822-headers or delivery-status are always kept, and they are flagged
    // inline.
    d.inline_hint = sub == "rfc822-headers" || sub == "delivery-status";
    // An unnamed part that is empty or of main type text is treated as a body, not an attachment,
    // and is dropped.
    if (!d.inline_hint && !name && (size == 0 || main == "text")) return std::nullopt;
    if (size > kMaxAttachmentBytes) return std::nullopt;
    auto taken = [&existing](const std::string& candidate) {
        for (const auto& item : existing)
            if (item.filename == candidate) return true;
        return false;
    };
    // A part's own filename is kept even if an earlier item already uses it; only generated names
    // are made unique. Two unnamed image/png parts become "inline.png" and "inline.2.png", and
    // unnamed parts without a subtype become "fichier" and "fichier.2".
    if (name) {
        d.filename = *name;
    } else {
        const bool with_sub = sub_written.has_value();
        d.filename = with_sub ? "inline." + *sub_written : "fichier";
        for (unsigned n = 2; taken(d.filename); ++n)
            d.filename = with_sub ? "inline." + std::to_string(n) + "." + *sub_written : "fichier." + std::to_string(n);
    }
    // The type keeps the case it was written in; a main type without a subtype yields just the
    // main type.
    if (main_written) d.content_type = *main_written + (sub_written ? "/" + *sub_written : std::string());
    else d.content_type = "application/octet-stream";
    d.content_id = part.content_id();
    return d;
}

// Angle brackets are stripped from both ends of the id, so "<img1@x>" is searched as "cid:img1@x";
// the search is a case-sensitive substring match.
bool html_references_cid(const std::optional<std::string>& html, std::string_view content_id) {
    if (!html) return false;
    while (!content_id.empty() && (content_id.front() == '<' || content_id.front() == '>')) content_id.remove_prefix(1);
    while (!content_id.empty() && (content_id.back() == '<' || content_id.back() == '>')) content_id.remove_suffix(1);
    return html->find("cid:" + std::string(content_id)) != std::string::npos;
}

// Entries without an address, such as group names, are skipped; a display name gives "Name
// <addr>".
std::vector<std::string> collect_addresses(const std::optional<std::vector<mime::Address>>& header) {
    std::vector<std::string> out;
    if (!header) return out;
    for (const auto& a : *header) {
        if (!a.address) continue;
        out.push_back(a.name ? text::fill("{} <{}>", {*a.name, *a.address}) : *a.address);
    }
    return out;
}

ExtractedFields extract_fields(const mime::Message& message) {
    return extract_fields(message.envelope_headers(kEnvelopeNames));
}

ExtractedFields extract_fields(const mime::EnvelopeHeaders& headers) {
    ExtractedFields f;
    f.subject = headers.subject;
    f.message_id = headers.message_id;
    // Only the first From address is used.
    if (headers.from && !headers.from->empty()) {
        f.from_name = headers.from->front().name;
        f.from_email = headers.from->front().address;
    }
    f.to = collect_addresses(headers.to);
    f.cc = collect_addresses(headers.cc);
    // `date` stays an empty string when the Date header is missing or unparsed.
    if (headers.date_unix_seconds) f.date = utc_rfc3339(*headers.date_unix_seconds);
    // List headers are dropped unless their raw bytes are valid UTF-8. References and In-Reply-To
    // keep only the last message id, falling back to the text form when no ids were parsed. Empty
    // values are skipped, and a repeated header name keeps its last value.
    for (const auto& h : headers.named) {
        const std::string lname = text::to_lower_ascii(h.name);
        std::string value;
        if (lname == "list-id" || lname == "list-unsubscribe") {
            if (!text::valid_utf8(h.raw_value)) continue;
            value = unfold(h.raw_value);
        } else if (lname == "references" || lname == "in-reply-to") {
            value = h.ids.empty() ? h.text : h.ids.back();
        } else {
            value = h.text;
        }
        if (value.empty()) continue;
        f.headers[h.name] = value;
    }
    return f;
}

// The input is split at every dash and exactly three pieces are required, so "2024-03-05" gives
// "05-Mar-2024". Year and day are copied without checks, while "2024-13-01" fails with "Invalid
// month: 13".
Result<std::string> ymd_to_imap_date(std::string_view ymd) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dash = ymd.find('-', start);
        pieces.push_back(ymd.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.size() != 3) return err(text::fill("Invalid date format: {}", {ymd}));
    const auto month = text::parse_decimal(pieces[1], UINT32_MAX);
    if (!month) return err(text::fill("Invalid month: {}", {pieces[1]}));
    if (*month < 1 || *month > 12) return err(text::fill("Invalid month: {}", {std::to_string(*month)}));
    return text::fill("{}-{}-{}", {pieces[2], kMonths[*month - 1], pieces[0]});
}

// 1709626500 gives "2024-03-05T08:15:00Z"; the output is always UTC with whole seconds.
std::string utc_rfc3339(int64_t unix_seconds) {
    const time_t t = static_cast<time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<int64_t> parse_utc_rfc3339(std::string_view s) {
    // Only the exact 20-character form is accepted, with separators at fixed positions.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
        return std::nullopt;
    auto num = [&](size_t at, size_t len) { return text::parse_decimal(s.substr(at, len), 9999); };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    // A seconds value of 60 is allowed, and the day is not checked against the month. timegm
    // normalises such values, so "2024-02-31T00:00:00Z" yields the time of 2 March.
    if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
        *se > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*y) - 1900;
    tm.tm_mon = static_cast<int>(*mo) - 1;
    tm.tm_mday = static_cast<int>(*d);
    tm.tm_hour = static_cast<int>(*h);
    tm.tm_min = static_cast<int>(*mi);
    tm.tm_sec = static_cast<int>(*se);
    return static_cast<int64_t>(timegm(&tm));
}

// The blocking fetch runs through call.work. Dumping with the replace error handler turns invalid
// UTF-8 in bodies or names into replacement characters instead of throwing.
std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"imap_fetch_body", "imap_client::body", commands::Mode::Async, nullptr, {"opts"}, "BodyResult",
                [](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<FetchBodyOptions>("opts");
                    return call.work([&]() -> Json {
                        return bridge::json_text(
                            to_json(imap_fetch_body_blocking(options)).dump(-1, ' ', false, Json::error_handler_t::replace));
                    });
                }},
    };
}

}  // namespace vantrel::imap_client::body
