/*
 * Builds outgoing message bytes with GMime. build_message writes the top-level headers itself as
 * LF-ended text, converts them to CR LF, and appends the body, which gmime_part builds as a GMime
 * object tree from the OutgoingPart tree. The body is encoded within 7 bits and written with DOS
 * newlines. Owned GMime objects sit in Ref or GText holders, so each early error return releases
 * them.
 */
#include "formats/mime/build.hpp"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace vantrel::mime {

namespace {

// std::call_once runs g_mime_init a single time, even when threads call build_message at once.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GFree {
    void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Unref accepts null, so a Ref may hold the result of a GMime call that failed, as the
// content-type parse in gmime_part checks.
struct Unref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// A token character is printable ASCII above space and outside the tspecials. For "text/plain",
// '/' is a tspecial, so the token scan stops there.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    static constexpr std::string_view tspecials = "()<>@,;:\\\"/[]?=";
    return tspecials.find(c) == std::string_view::npos;
}

// Line ends of a text body as LF only (the writer turns them into CR LF).
std::string unix_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // CR LF and a lone CR each become one LF. For example, "a\r\nb\rc" gives "a\nb\nc", so the DOS
    // writer later emits exactly one CR LF per line.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A CR goes before every LF. Its input must hold no CR, or the output would have doubled CRs; the
// header text it receives is built from single_line values.
std::string crlf(std::string_view lf_text) {
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 40);
    for (char c : lf_text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// "Name: value\n" folded as unstructured text.
std::string unstructured(std::string_view name, std::string_view value, bool encode) {
    std::string line(name);
    line += ": ";
    // Only a value with a byte of 0x80 or above is turned into encoded words. ASCII text goes
    // through as is, so only folding applies.
    if (encode && !is_ascii(value)) {
        GText encoded(g_mime_utils_header_encode_text(nullptr, std::string(value).c_str(), "utf-8"));
        line += encoded.get();
    } else {
        line += value;
    }
    line += "\n";
    GText folded(g_mime_utils_unstructured_header_fold(nullptr, nullptr, line.c_str()));
    // If GMime returns no folded text, the unfolded line is used as it stands.
    return folded ? std::string(folded.get()) : line;
}

InternetAddress* gmime_mailbox(const Mailbox& m) {
    // A missing name passes null to GMime. A present name passes its single_line form, even when
    // it is empty.
    const std::string name = m.name ? single_line(*m.name) : std::string();
    InternetAddress* a = internet_address_mailbox_new(m.name ? name.c_str() : nullptr, m.address.text().c_str());
    internet_address_set_charset(a, "utf-8");
    return a;
}

std::string address_header(std::string_view name, const std::vector<Mailbox>& mailboxes) {
    Ref<InternetAddressList> list(internet_address_list_new());
    for (const auto& m : mailboxes) {
        InternetAddress* a = gmime_mailbox(m);
        internet_address_list_add(list.get(), a);
        // The list has been given the address, so this drops the local reference.
        g_object_unref(a);
    }
    GString* out = g_string_new(nullptr);
    g_string_append_len(out, name.data(), static_cast<gssize>(name.size()));
    g_string_append(out, ": ");
    internet_address_list_encode(list.get(), nullptr, out);
    std::string text(out->str, out->len);
    g_string_free(out, TRUE);
    // Guarantees a final newline, so the next header always starts on a line of its own.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

// Returns a new object that the caller must unref. If a child fails, the half-built multipart is
// released and the child's error is returned unchanged.
Result<GMimeObject*> gmime_part(const OutgoingPart& part) {
    if (part.kind == OutgoingPart::Kind::Multipart) {
        GMimeMultipart* multipart = g_mime_multipart_new_with_subtype(part.multipart_subtype.c_str());
        for (const auto& child : part.children) {
            auto c = gmime_part(child);
            if (!c) {
                g_object_unref(multipart);
                return err(c.error());
            }
            g_mime_multipart_add(multipart, c.value());
            g_object_unref(c.value());
        }
        return reinterpret_cast<GMimeObject*>(multipart);
    }
    Ref<GMimeContentType> type(g_mime_content_type_parse(nullptr, part.content_type.c_str()));
    if (!type) return err("type de contenu illisible « " + part.content_type + " »");
    GMimePart* single = g_mime_part_new();
    auto* object = reinterpret_cast<GMimeObject*>(single);
    g_mime_object_set_content_type(object, type.get());
    // A part with neither a filename nor a content id counts as text. Its line ends are made LF so
    // the DOS writer emits CR LF. File bytes are kept exactly.
    const bool is_text = !part.filename && !part.content_id;
    const std::string bytes = is_text ? unix_line_ends(part.body) : part.body;
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(single, wrapper.get());
    // A filename takes precedence: a part with both a filename and a content id becomes an
    // attachment and gets no Content-ID.
    if (part.filename) {
        g_mime_object_set_disposition(object, GMIME_DISPOSITION_ATTACHMENT);
        g_mime_part_set_filename(single, single_line(*part.filename).c_str());
    } else if (part.content_id) {
        g_mime_object_set_content_id(object, single_line(*part.content_id).c_str());
        g_mime_object_set_disposition(object, GMIME_DISPOSITION_INLINE);
    }
    // Files always in base64; text as the builder finds best within 7 bits.
    if (!is_text) g_mime_part_set_content_encoding(single, GMIME_CONTENT_ENCODING_BASE64);
    return object;
}

}  // namespace

OutgoingPart OutgoingPart::multipart(std::string subtype, std::vector<OutgoingPart> children) {
    OutgoingPart p;
    p.kind = Kind::Multipart;
    p.multipart_subtype = std::move(subtype);
    p.children = std::move(children);
    return p;
}

OutgoingPart OutgoingPart::text(std::string content_type, std::string body) {
    OutgoingPart p;
    p.content_type = std::move(content_type);
    p.body = std::move(body);
    return p;
}

OutgoingPart OutgoingPart::attachment(std::string filename, std::string bytes, std::string content_type) {
    OutgoingPart p = text(std::move(content_type), std::move(bytes));
    p.filename = std::move(filename);
    return p;
}

OutgoingPart OutgoingPart::inline_part(std::string content_id, std::string bytes, std::string content_type) {
    OutgoingPart p = text(std::move(content_type), std::move(bytes));
    p.content_id = std::move(content_id);
    return p;
}

// A hand scan of: token "/" token, then "; name=value" pairs whose value is a token or a quoted
// string. Spaces and tabs are allowed only around ';'. For example, "text/plain;
// charset=\"utf-8\"" is true, "text/plain;" is true, and "text / plain" is false.
bool parses_as_content_type(std::string_view text) {
    size_t i = 0;
    auto token = [&] {
        const size_t start = i;
        while (i < text.size() && is_token_char(text[i])) ++i;
        return i > start;
    };
    auto spaces = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    if (!token()) return false;
    if (i >= text.size() || text[i] != '/') return false;
    ++i;
    if (!token()) return false;
    for (;;) {
        spaces();
        if (i == text.size()) return true;
        if (text[i] != ';') return false;
        ++i;
        spaces();
        if (i == text.size()) return true;  // a trailing ";" is tolerated
        if (!token()) return false;
        if (i >= text.size() || text[i] != '=') return false;
        ++i;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                // A backslash skips the next character, so \" does not close the string.
                if (c == '\\' && i < text.size()) {
                    ++i;
                } else if (c == '"') {
                    closed = true;
                    break;
                } else if (c == '\r' || c == '\n') {
                    return false;
                }
            }
            if (!closed) return false;
        } else if (!token()) {
            return false;
        }
    }
}

// Length is kept: "a\r\nb" becomes "a  b", with one space for each replaced byte.
std::string single_line(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

Result<std::string> build_message(const OutgoingHeaders& headers, const OutgoingPart& body, bool keep_bcc) {
    init_once();
    std::string head;
    // From is always written, and it is written before Message-ID, whatever the header struct
    // holds.
    head += address_header("From", {headers.from});
    head += "Message-ID: " + single_line(headers.message_id) + "\n";
    if (!headers.to.empty()) head += address_header("To", headers.to);
    if (!headers.cc.empty()) head += address_header("Cc", headers.cc);
    if (keep_bcc && !headers.bcc.empty()) head += address_header("Bcc", headers.bcc);
    // Raw headers are neither encoded nor folded. Only CR, LF and NUL are replaced, so a long or
    // non-ASCII value goes out exactly as given.
    for (const auto& [name, value] : headers.raw) head += single_line(name) + ": " + single_line(value) + "\n";
    head += unstructured("Subject", single_line(headers.subject), true);
    if (headers.in_reply_to) head += unstructured("In-Reply-To", single_line(*headers.in_reply_to), true);
    if (headers.references) head += unstructured("References", single_line(*headers.references), true);
    head += "MIME-Version: 1.0\n";
    {
        // A null result means the seconds cannot be represented as a GLib date, which becomes an
        // error before any body work.
        GDateTime* date = g_date_time_new_from_unix_utc(headers.date_unix_seconds);
        if (!date) return err("date du message hors limites");
        GText formatted(g_mime_utils_header_format_date(date));
        g_date_time_unref(date);
        head += "Date: " + std::string(formatted.get()) + "\n";
    }

    auto root = gmime_part(body);
    if (!root) return err(root.error());
    Ref<GMimeObject> object(root.value());
    // Under the 7-bit constraint GMime picks a transfer encoding for parts that have none set.
    // Attachments are already fixed to base64.
    g_mime_object_encode(object.get(), GMIME_ENCODING_CONSTRAINT_7BIT);
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    GText text(g_mime_object_to_string(object.get(), format));
    g_mime_format_options_free(format);
    if (!text) return err("écriture du corps du message impossible");
    // Only the header text needs crlf. The body already has CR LF line ends from the DOS newline
    // option.
    return crlf(head) + std::string(text.get());
}

}  // namespace vantrel::mime
