/*
 * Turns one SendMailOptions record into the message to submit, its archive copy and their shared
 * Message-ID, or into a French SendResult refusal before any network work. prepare_smtp_mail
 * drives the path in order: it checks the sender, then all three recipient fields through
 * parse_addresses_strict, then builds the envelope, a Message-ID from generate_message_id and the
 * body tree from build_body. It then fills the headers and builds the message twice from the same
 * headers and body, once without and once with the Bcc header. MESSAGE_ID_COUNTER is the only
 * shared state, and it is advanced once for each generated ID.
 */
#include "mail/smtp_client/prepare.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "formats/mime/mime.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {

// All threads of the process share this counter. The fetch_add in generate_message_id keeps two
// IDs made in the same nanosecond by the same process distinct.
std::atomic<uint64_t> MESSAGE_ID_COUNTER{0};

namespace {

// A field holding only white space counts as blank, which means it gives no recipient.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// Code points below 32 and from 127 to 159 (the C1 controls are 0xC2 0x80…0x9F in UTF-8).
bool has_control_character(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return true;
        // A C1 control is a 0xC2 lead byte followed by a byte from 0x80 to 0x9F. A 0xC2 that is
        // the last byte of the text is not counted.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// "x <a@b>" → ("x ", "a@b"): the text before the last "<" and the text between it and the
// final ">"; none unless the entry ends with ">" and holds a "<".
std::optional<std::pair<std::string_view, std::string_view>> angle_split(std::string_view entry) {
    // An entry that does not end in '>' gets none, so a bare "a@b" is left to the other parsers.
    if (entry.empty() || entry.back() != '>') return std::nullopt;
    // The search starts at the final '>' and finds the last '<', so "x <y> <a@b>" splits into ("x
    // <y> ", "a@b").
    const size_t open = entry.rfind('<', entry.size() - 1);
    if (open == std::string_view::npos) return std::nullopt;
    // The length size - open - 2 drops both brackets. For "x <a@b>" (size 7, open 2) it takes 3
    // bytes from offset 3, which gives "a@b". For "<>" it gives an empty address.
    return std::make_pair(entry.substr(0, open), entry.substr(open + 1, entry.size() - open - 2));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        // The search resumes after the inserted text, so text coming from the replacement is never
        // matched again.
        at += to.size();
    }
    return s;
}

// Only &, < and > are escaped. The result goes between element tags in build_body and never into
// an attribute, so quotes are left as they are.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

uint64_t nanos_since_epoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // A clock set before the epoch gives 0 instead of a wrapped unsigned value.
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

Result<Envelope> make_envelope(const MailAddress& from, std::vector<MailAddress> to) {
    // An envelope with no recipient is refused with a French error, which prepare_smtp_mail
    // reports with kind "recipients".
    if (to.empty()) return err("aucun destinataire dans l'enveloppe");
    return Envelope{from, std::move(to)};
}

}  // namespace

// Whole runs of brackets are removed at each end, not one matched pair. "<<a>>" gives "a", "<>"
// gives "", and any brackets inside are kept.
std::string strip_angle_brackets(std::string_view id) {
    size_t begin = 0, end = id.size();
    while (begin < end && (id[begin] == '<' || id[begin] == '>')) ++begin;
    while (end > begin && (id[end - 1] == '<' || id[end - 1] == '>')) --end;
    return std::string(id.substr(begin, end - begin));
}

// This parser only takes over when the local part is longer than mime::kMaxLocalPartBytes. The
// local part is checked on its own, and the domain and display name are checked by parsing a probe
// mailbox whose local part is "a".
std::optional<Mailbox> parse_long_mailbox(std::string_view address, std::optional<std::string_view> display_name) {
    const std::string_view trimmed = text::trim(address);
    // The last '@' is the split point, so an '@' inside the local part stays in the local part.
    const size_t at = trimmed.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view local = trimmed.substr(0, at);
    const std::string_view domain = trimmed.substr(at + 1);
    // A local part within the limit gets none here; such addresses are left to
    // mime::parse_mailbox. The whole trimmed address must also be under 255 bytes.
    if (local.size() <= mime::kMaxLocalPartBytes || trimmed.size() >= 255) return std::nullopt;
    if (!mime::valid_local_part(local)) return std::nullopt;
    const std::string probe = display_name ? std::string(*display_name) + "<a@" + std::string(domain) + ">"
                                           : "a@" + std::string(domain);
    auto parsed = mime::parse_mailbox(probe);
    // If the parsed probe does not give back the local part "a" and the exact domain, the domain
    // was not read as given, so none is returned.
    if (!parsed || parsed.value().address.local != "a" || parsed.value().address.domain != domain) return std::nullopt;
    // The display name comes from parsing the probe, while the address is built from the untouched
    // trimmed input.
    return Mailbox{parsed.value().name, MailAddress{std::string(local), std::string(domain)}};
}

std::variant<std::vector<Mailbox>, std::string> parse_addresses_strict(std::string_view field) {
    // A blank field is an empty list, not an error. Step 3 of prepare_smtp_mail decides whether
    // the three fields together name anyone.
    if (blank(field)) return std::vector<Mailbox>{};
    // The whole-field list parser is tried first. Only when it fails is the field split and each
    // entry tried against three parsers, so the refusal can name exactly which entries are
    // unreadable.
    if (auto list = mime::parse_mailbox_list(field)) return std::move(list).value();
    std::vector<Mailbox> mailboxes;
    std::string unreadable;
    for (const auto& entry : split_recipients_field(field)) {
        std::optional<Mailbox> found;
        if (auto m = mime::parse_mailbox(entry)) found = std::move(m).value();
        // An entry holding a control character skips the bare long-address attempt and can only be
        // read through the angle form below.
        if (!found && !has_control_character(entry)) found = parse_long_mailbox(entry, std::nullopt);
        if (!found)
            if (auto parts = angle_split(entry)) found = parse_long_mailbox(parts->second, parts->first);
        if (found) {
            mailboxes.push_back(std::move(*found));
        } else {
            if (!unreadable.empty()) unreadable += ", ";
            unreadable += "« " + entry + " »";
        }
    }
    // A single unreadable entry discards every mailbox already parsed, so the field is refused as
    // a whole.
    if (!unreadable.empty()) return unreadable;
    return mailboxes;
}

std::vector<std::string> recipient_addresses(std::string_view field) {
    std::vector<std::string> out;
    for (const auto& entry : split_recipients_field(field)) {
        std::string_view e = text::trim(entry);
        if (auto parts = angle_split(e)) e = parts->second;
        e = text::trim(e);
        if (!e.empty()) out.push_back(text::to_lower_ascii(e));
    }
    return out;
}

std::string html_to_text_body(std::string_view html) {
    // Only the closing form of these block tags ends a line. "<p>a</p><p>b</p>" becomes "a\nb\n",
    // which is then trimmed to "a\nb".
    static constexpr std::string_view line_tags[] = {"p",  "div", "pre", "li", "tr", "ul", "ol", "h1",
                                                     "h2", "h3",  "h4",  "h5", "h6", "table", "blockquote"};
    std::string out;
    std::string tag;
    bool in_tag = false;
    // A single pass tracks whether it is inside a tag. A '<' found inside a tag becomes part of
    // the tag text. A tag still open at the end of the input drops everything after its '<'.
    for (char c : html) {
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                tag.clear();
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c != '>') {
            tag.push_back(c);
            continue;
        }
        in_tag = false;
        const bool closing = !tag.empty() && tag[0] == '/';
        // The name is read after any leading slashes, up to white space or a slash. So "<br/>",
        // "<BR >" and "</Div class=x>" give the names br, br and div.
        size_t i = 0;
        while (i < tag.size() && tag[i] == '/') ++i;
        size_t end = i;
        while (end < tag.size() && tag[end] != '\t' && tag[end] != '\n' && tag[end] != '\r' && tag[end] != ' ' &&
               tag[end] != '/')
            ++end;
        const std::string name = text::to_lower_ascii(std::string_view(tag).substr(i, end - i));
        // br and hr end a line whether they are written as opening or closing tags.
        bool line = name == "br" || name == "hr";
        if (closing && !line)
            for (auto t : line_tags)
                if (name == t) line = true;
        if (line) out.push_back('\n');
    }
    out = replace_all(std::move(out), "&nbsp;", " ");
    out = replace_all(std::move(out), "&lt;", "<");
    out = replace_all(std::move(out), "&gt;", ">");
    out = replace_all(std::move(out), "&quot;", "\"");
    out = replace_all(std::move(out), "&#39;", "'");
    // &amp; is decoded last, so "&amp;lt;" becomes the text "&lt;" and not "<".
    out = replace_all(std::move(out), "&amp;", "&");
    const std::string folded = mime::at_most_two_line_feeds(out);
    return std::string(text::trim(folded));
}

Result<mime::OutgoingPart> build_body(const SendMailOptions& o) {
    using mime::OutgoingPart;
    // Each body falls back on the other. The text body is made from the HTML, and the HTML body is
    // the escaped text inside a pre-wrap <pre>. Both alternatives are therefore always present,
    // even when both inputs are blank.
    const std::string text_body = !blank(o.body_text) ? o.body_text : html_to_text_body(o.body_html);
    const std::string html_body =
        !blank(o.body_html) ? o.body_html
                            : "<pre style=\"white-space:pre-wrap;font-family:inherit\">" + escape_html(text_body) + "</pre>";
    std::vector<OutgoingPart> inline_parts, attached;
    for (const auto& a : o.attachments) {
        // A file is inline only when it is flagged inline and also has a content id. An inline
        // flag without an id makes it an ordinary attachment.
        const bool is_inline = a.is_inline && a.content_id.has_value();
        auto bytes = text::base64_decode_checked(a.content_base64);
        // The first file that fails base64 decoding aborts the whole body, and its filename
        // appears in the error.
        if (!bytes) return err(text::fill("base64 {}: {}", {a.filename, bytes.error()}));
        // A content type that does not parse is replaced: image/png for inline parts,
        // application/octet-stream for attached files.
        const bool type_ok = mime::parses_as_content_type(a.content_type);
        if (is_inline) {
            inline_parts.push_back(OutgoingPart::inline_part(strip_angle_brackets(*a.content_id), std::move(bytes).value(),
                                                            type_ok ? a.content_type : "image/png"));
        } else {
            attached.push_back(OutgoingPart::attachment(a.filename, std::move(bytes).value(),
                                                        type_ok ? a.content_type : "application/octet-stream"));
        }
    }
    OutgoingPart body = OutgoingPart::multipart(
        "alternative", {OutgoingPart::text("text/plain; charset=utf-8", text_body),
                        OutgoingPart::text("text/html; charset=utf-8", html_body)});
    // The tree is wrapped from the inside out. The alternative part becomes the first child of
    // related, and that part, or the alternative alone, becomes the first child of mixed. With
    // neither inline parts nor files, the alternative is the whole body.
    if (!inline_parts.empty()) {
        inline_parts.insert(inline_parts.begin(), std::move(body));
        body = OutgoingPart::multipart("related", std::move(inline_parts));
    }
    if (!attached.empty()) {
        attached.insert(attached.begin(), std::move(body));
        body = OutgoingPart::multipart("mixed", std::move(attached));
    }
    return body;
}

std::string generate_message_id(std::string_view from_email) {
    const size_t at = from_email.rfind('@');
    // With no '@' in from_email, the whole text is taken as the domain. An empty text or a
    // trailing '@' gives an empty domain, which falls back to "localhost".
    std::string domain(at == std::string_view::npos ? from_email : from_email.substr(at + 1));
    if (domain.empty()) domain = "localhost";
    // fetch_add returns the value before the increment, so the first ID of the process uses 0.
    const uint64_t counter = MESSAGE_ID_COUNTER.fetch_add(1);
    return "<" + std::to_string(nanos_since_epoch()) + "." + std::to_string(getpid()) + "." + std::to_string(counter) +
           "@" + domain + ">";
}

Expected<PreparedMail, SendResult> prepare_smtp_mail(const SendMailOptions& o) {
    // Every failure returns at once, so each later step only sees input that passed the earlier
    // ones. Kind "client" marks sender, body and build failures; kind "recipients" marks address
    // failures.
    auto fail = [](std::string error, std::string kind) {
        return Unexpected<SendResult>{SendResult::fail(std::move(error), std::move(kind))};
    };

    // 1. Sender.
    const std::string_view name = o.from_name ? text::trim(*o.from_name) : std::string_view();
    // The trimmed name and the address go through a single parse_mailbox call. An absent or blank
    // name leaves only the bare address.
    const std::string sender_text = !name.empty() ? std::string(name) + " <" + o.from_email + ">" : o.from_email;
    auto sender = mime::parse_mailbox(sender_text);
    if (!sender) return fail("From invalide: " + sender.error(), "client");

    // 2. Recipients, all three read before any verdict.
    struct Field {
        std::string_view label;
        std::variant<std::vector<Mailbox>, std::string> parsed;
    };
    // All three fields are parsed before any is judged, so one refusal can name every bad field,
    // for example "À : « x » · Cci : « y »".
    Field fields[] = {{"À", parse_addresses_strict(o.to)}, {"Cc", parse_addresses_strict(o.cc)},
                      {"Cci", parse_addresses_strict(o.bcc)}};
    std::string items;
    for (const auto& f : fields) {
        if (const auto* bad = std::get_if<std::string>(&f.parsed)) {
            if (!items.empty()) items += " · ";
            items += std::string(f.label) + " : " + *bad;
        }
    }
    if (!items.empty())
        return fail(text::fill("Adresse(s) illisible(s) — {} — corrigez le champ (séparez les adresses par des "
                               "virgules), rien n'a été envoyé.",
                               {items}),
                    "recipients");
    // Each field holds a mailbox list at this point, because any field holding error text has
    // already returned above.
    const auto& to = std::get<std::vector<Mailbox>>(fields[0].parsed);
    const auto& cc = std::get<std::vector<Mailbox>>(fields[1].parsed);
    const auto& bcc = std::get<std::vector<Mailbox>>(fields[2].parsed);

    // 3. Somebody to send to.
    if (to.empty() && cc.empty() && bcc.empty()) return fail("Aucun destinataire", "recipients");

    // 4. Envelope.
    std::vector<MailAddress> forward;
    // The envelope lists To, then Cc, then Bcc addresses. Bcc addresses reach the envelope even
    // though the submitted header leaves them out.
    for (const auto* list : {&to, &cc, &bcc})
        for (const auto& m : *list) forward.push_back(m.address);
    auto envelope = make_envelope(sender.value().address, std::move(forward));
    if (!envelope) return fail("Enveloppe: " + envelope.error(), "recipients");

    // 5. Message-ID.
    const std::string message_id = generate_message_id(o.from_email);

    // 6 to 8. Bodies, files, tree.
    auto body = build_body(o);
    if (!body) return fail("Body: " + body.error(), "client");

    // 9. Headers.
    mime::OutgoingHeaders headers;
    headers.from = sender.value();
    headers.message_id = message_id;
    headers.to = to;
    headers.cc = cc;
    headers.bcc = bcc;
    // When only Cc or Bcc recipients exist, a raw "To: undisclosed-recipients:;" header is added.
    if (to.empty()) headers.raw.emplace_back("To", "undisclosed-recipients:;");
    headers.subject = o.subject;
    // An empty In-Reply-To or References text is treated as absent.
    if (o.in_reply_to && !o.in_reply_to->empty()) headers.in_reply_to = o.in_reply_to;
    if (o.references && !o.references->empty()) headers.references = o.references;
    headers.date_unix_seconds = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

    // 10. The message to submit, then the archive copy with its Bcc header.
    auto submitted = mime::build_message(headers, body.value(), false);
    if (!submitted) return fail("Build message: " + submitted.error(), "client");
    // The archive copy uses the same headers and body with the keep-Bcc flag set, so both copies
    // share one Message-ID and one date.
    auto archived = mime::build_message(headers, body.value(), true);
    std::string archive_bytes;
    // A failed archive build does not fail the send. The failure is logged to stderr, and the
    // submitted bytes, without Bcc, become the archive copy.
    if (archived) {
        archive_bytes = std::move(archived).value();
    } else {
        std::fprintf(stderr, "[smtp_send_mail] build copie keep_bcc échoué, fallback sans Bcc : %s\n",
                     archived.error().c_str());
        archive_bytes = submitted.value();
    }
    PreparedMail prepared;
    // The envelope is copied into the message and then moved into the archive, so both carry the
    // same recipients.
    prepared.message = OutgoingMessage{std::move(submitted).value(), envelope.value()};
    prepared.archive = OutgoingMessage{std::move(archive_bytes), std::move(envelope).value()};
    prepared.message_id = message_id;
    return prepared;
}

}  // namespace vantrel::smtp_client
