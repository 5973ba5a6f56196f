/*
 * Implements Message and Part on GMime 3. Parsing reads from a read-only stream class that points
 * into the caller's buffer, so the substreams the parser keeps for part contents share those bytes
 * instead of copying them. build constructs the GMimeMessage and then split_bodies walks the part
 * tree once, storing Part handles in the three body and attachment lists. Part accessors, header
 * lists, addresses and envelope fields all query GMime on each call. GMime must be initialised
 * through init_once before use; build and text_to_html call it, while html_to_text is a plain
 * scanner that needs no GMime.
 */
#include "formats/mime/mime.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>

#include "formats/mime/header_names.hpp"
#include "util/text.hpp"

namespace vantrel::mime {

namespace {

void init_once() {
    // call_once runs g_mime_init a single time even when first calls race on several threads.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// A read-only GMime stream over bytes it does not own: the parser keeps part contents as
// substreams of it instead of copying them.
struct ViewStream {
    // The GMimeStream base must stay the first member: every vfunc below casts a GMimeStream*
    // straight to ViewStream*.
    GMimeStream parent;
    const char* data;
    // Length of the whole buffer, not of this stream's window; the window comes from bound_start
    // and bound_end.
    gint64 size;
};
struct ViewStreamClass {
    GMimeStreamClass parent_class;
};

GType view_stream_get_type();
// Registers ViewStream as a subclass of the GMime stream type; the macro needs
// view_stream_class_init and view_stream_init defined in this file.
G_DEFINE_TYPE(ViewStream, view_stream, GMIME_TYPE_STREAM)

gint64 view_end(GMimeStream* s) {
    auto* v = reinterpret_cast<ViewStream*>(s);
    // A bound_end of -1 means the window runs to the end of the buffer, and a larger bound is
    // clamped to size so reads never pass the data; with size 100 and bound_end 150 the end is
    // 100.
    return s->bound_end == -1 ? v->size : std::min(s->bound_end, v->size);
}

ssize_t view_read(GMimeStream* s, char* buf, size_t len) {
    auto* v = reinterpret_cast<ViewStream*>(s);
    const gint64 end = view_end(s);
    if (s->position >= end) return 0;
    // Copies what fits before the end; at position 90 with end 100 and len 4096, n is 10, and the
    // next call returns 0 to signal end of stream.
    const size_t n = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(len), end - s->position));
    std::memcpy(buf, v->data + s->position, n);
    s->position += static_cast<gint64>(n);
    return static_cast<ssize_t>(n);
}

// Writes always fail because the bytes are borrowed; flush and close have nothing buffered or
// held.
ssize_t view_write(GMimeStream*, const char*, size_t) { return -1; }
int view_flush(GMimeStream*) { return 0; }
int view_close(GMimeStream*) { return 0; }
gboolean view_eos(GMimeStream* s) { return s->position >= view_end(s); }

int view_reset(GMimeStream* s) {
    // Positions are absolute offsets into the buffer, so a reset goes to the window start, not to
    // 0.
    s->position = s->bound_start;
    return 0;
}

gint64 view_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    gint64 real = offset;
    if (whence == GMIME_STREAM_SEEK_CUR) real = s->position + offset;
    else if (whence == GMIME_STREAM_SEEK_END) real = view_end(s) + offset;
    else real = s->bound_start + offset;
    // A target outside the window fails with -1 and leaves position unchanged; SET counts from
    // bound_start, so within bounds 200 to 300 an offset of 50 lands at 250.
    if (real < s->bound_start || real > view_end(s)) return -1;
    s->position = real;
    return real;
}

gint64 view_tell(GMimeStream* s) { return s->position; }
gint64 view_length(GMimeStream* s) { return view_end(s) - s->bound_start; }

// start and end are absolute offsets into data, with end -1 for an open window;
// g_mime_stream_construct stores the bounds and sets the position.
GMimeStream* view_new(const char* data, gint64 size, gint64 start, gint64 end) {
    auto* v = static_cast<ViewStream*>(g_object_new(view_stream_get_type(), nullptr));
    v->data = data;
    v->size = size;
    g_mime_stream_construct(&v->parent, start, end);
    return &v->parent;
}

GMimeStream* view_substream(GMimeStream* s, gint64 start, gint64 end) {
    // The substream shares data and size and differs only in bounds, so nothing is copied and the
    // buffer must outlive every substream taken from it.
    auto* v = reinterpret_cast<ViewStream*>(s);
    return view_new(v->data, v->size, start, end);
}

void view_stream_class_init(ViewStreamClass* klass) {
    GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
    c->read = view_read;
    c->write = view_write;
    c->flush = view_flush;
    c->close = view_close;
    c->eos = view_eos;
    c->reset = view_reset;
    c->seek = view_seek;
    c->tell = view_tell;
    c->length = view_length;
    c->substream = view_substream;
}

void view_stream_init(ViewStream* v) {
    v->data = nullptr;
    v->size = 0;
}

// Holds one GObject reference and drops it at scope exit; copying is disabled so the reference is
// released once, and a null pointer is allowed.
template <class T>
struct Unref {
    T* p;
    explicit Unref(T* ptr) : p(ptr) {}
    ~Unref() {
        if (p) g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
};

GMimeObject* obj(void* p) { return static_cast<GMimeObject*>(p); }

// A null C string becomes nothing, kept apart from an empty string.
std::optional<std::string> text_of(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

// An absent value lowers to the empty string.
std::string lower(std::optional<std::string> s) { return s ? text::to_lower_ascii(*s) : std::string(); }

// Only space, tab, CR and LF are stripped, and only at the two ends.
std::string trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// The headers of a block, in order; with `only`, those of these names alone.
std::vector<Header> header_list(GMimeObject* o, std::span<const std::string_view> only = {}) {
    // A block without a header list yields an empty vector.
    std::vector<Header> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(o);
    if (!list) return out;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* name = g_mime_header_get_name(h);
        // With a filter, a header is kept when its name matches any wanted name ignoring ASCII
        // case; repeated headers are kept once per occurrence.
        if (!only.empty() && std::none_of(only.begin(), only.end(),
                                          [&](std::string_view wanted) { return same_header_name(wanted, name); }))
            continue;
        Header header;
        header.name = known_header_name(name);
        const char* raw = g_mime_header_get_raw_value(h);
        header.raw_value = raw ? raw : "";
        const char* value = g_mime_header_get_value(h);
        // The decoded value from GMime, trimmed; raw_value keeps the folded bytes.
        header.text = trim_ws(value ? value : "");
        if (same_header_name(header.name, "references") || same_header_name(header.name, "in-reply-to")) {
            // Message ids are parsed from the raw value with default parser options; if parsing
            // yields nothing, ids stays empty.
            if (GMimeReferences* refs = g_mime_references_parse(nullptr, header.raw_value.c_str())) {
                for (int r = 0; r < g_mime_references_length(refs); ++r)
                    header.ids.emplace_back(g_mime_references_get_message_id(refs, r));
                g_mime_references_free(refs);
            }
        }
        out.push_back(std::move(header));
    }
    return out;
}

// Everything written to a stream, as bytes.
std::string take_bytes(GMimeStream* mem) {
    // Copies the bytes out of a memory stream; the stream keeps its array, and mem must be a
    // GMimeStreamMem.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Takes over the caller's reference to filter: the filter stream holds its own, so the unref right
// after adding it leaves the filter alive until fs is released.
std::string filtered(std::string_view in, GMimeFilter* filter) {
    GMimeStream* mem = g_mime_stream_mem_new();
    Unref<GMimeStream> m(mem);
    GMimeStream* f = g_mime_stream_filter_new(mem);
    Unref<GMimeStream> fs(f);
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(f), filter);
    g_object_unref(filter);
    g_mime_stream_write(f, in.data(), in.size());
    // Flushing makes the filter emit any tail it still buffers before the bytes are taken.
    g_mime_stream_flush(f);
    return take_bytes(mem);
}

bool is_inline_media(const std::string& type) {
    return text::starts_with(type, "image/") || text::starts_with(type, "audio/") || text::starts_with(type, "video/");
}

std::string type_of(const Part& p) {
    // A part without Content-Type is plain text, as for the parser.
    if (!p.main_type()) return "text/plain";
    return lower(p.main_type()) + "/" + lower(p.sub_type());
}

// The body and attachment lists of RFC 8621 (section 4.1.4).
struct Split {
    // Pointers into the Message's own vectors, filled in place by walk.
    std::vector<Part>* text;
    std::vector<Part>* html;
    std::vector<Part>* attachments;
};

void walk(const std::vector<Part>& parts, const std::string& multipart_type, bool in_alternative, bool text_on,
          bool html_on, Split& out, const std::function<std::vector<Part>(const Part&)>& children) {
    // List sizes on entry let the alternative step at the end look only at parts added during this
    // call.
    const size_t text_len = out.text->size();
    const size_t html_len = out.html->size();
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const std::string type = type_of(part);
        const bool has_name = part.filename().has_value();
        // Inline means not marked attachment, of plain, HTML or media type, and either first in
        // its container or, outside related, media or without a file name; a second image/png
        // inside multipart/related is therefore an attachment.
        const bool is_inline = lower(part.disposition()) != "attachment" &&
                               (type == "text/plain" || type == "text/html" || is_inline_media(type)) &&
                               (i == 0 || (multipart_type != "related" && (is_inline_media(type) || !has_name)));
        if (part.is_multipart()) {
            const std::string sub = lower(part.sub_type());
            // The in_alternative flag stays on for everything below an alternative at any depth.
            walk(children(part), sub, in_alternative || sub == "alternative", text_on, html_on, out, children);
        } else if (is_inline) {
            // Direct children of an alternative go to the text or HTML list by type regardless of
            // text_on and html_on, and other media goes to attachments.
            if (multipart_type == "alternative") {
                if (type == "text/plain") out.text->push_back(part);
                else if (type == "text/html") out.html->push_back(part);
                else out.attachments->push_back(part);
                continue;
            }
            // Deeper inside an alternative, plain text is kept from the HTML list and HTML from
            // the text list.
            bool t = text_on, h = html_on;
            if (in_alternative) {
                if (type == "text/plain") h = false;
                if (type == "text/html") t = false;
            }
            if (t) out.text->push_back(part);
            if (h) out.html->push_back(part);
            // Media placed in both body lists is not also an attachment; media left out of either
            // list is.
            if ((!t || !h) && is_inline_media(type)) out.attachments->push_back(part);
        } else {
            out.attachments->push_back(part);
        }
    }
    if (multipart_type == "alternative") {
        // When an alternative produced only HTML bodies, those are copied into the text list, and
        // when it produced only plain text, into the HTML list.
        if (text_len == out.text->size() && html_len != out.html->size())
            for (size_t i = html_len; i < out.html->size(); ++i) out.text->push_back((*out.html)[i]);
        else if (html_len == out.html->size() && text_len != out.text->size())
            for (size_t i = text_len; i < out.text->size(); ++i) out.html->push_back((*out.text)[i]);
    }
}

}  // namespace

std::optional<std::string> Part::main_type() const {
    // The header check comes first, so a part without Content-Type reports nothing rather than
    // whatever type GMime gives the object.
    if (!g_mime_object_get_header(obj(object_), "Content-Type")) return std::nullopt;
    GMimeContentType* t = g_mime_object_get_content_type(obj(object_));
    return t ? text_of(g_mime_content_type_get_media_type(t)) : std::nullopt;
}

std::optional<std::string> Part::sub_type() const {
    if (!g_mime_object_get_header(obj(object_), "Content-Type")) return std::nullopt;
    GMimeContentType* t = g_mime_object_get_content_type(obj(object_));
    if (!t) return std::nullopt;
    auto sub = text_of(g_mime_content_type_get_media_subtype(t));
    // An empty subtype counts as absent.
    if (sub && sub->empty()) return std::nullopt;
    return sub;
}

std::optional<std::string> Part::filename() const {
    // The disposition filename wins; the Content-Type name is used only when that header is
    // actually present.
    if (auto f = text_of(g_mime_object_get_content_disposition_parameter(obj(object_), "filename"))) return f;
    if (!g_mime_object_get_header(obj(object_), "Content-Type")) return std::nullopt;
    return text_of(g_mime_object_get_content_type_parameter(obj(object_), "name"));
}

std::optional<std::string> Part::disposition() const { return text_of(g_mime_object_get_disposition(obj(object_))); }

std::optional<std::string> Part::content_id() const { return text_of(g_mime_object_get_content_id(obj(object_))); }

bool Part::is_multipart() const { return GMIME_IS_MULTIPART(object_); }
bool Part::is_message() const { return GMIME_IS_MESSAGE_PART(object_); }

std::string Part::contents() const {
    GMimeObject* o = obj(object_);
    // Multiparts have no contents of their own.
    if (GMIME_IS_MULTIPART(o)) return {};
    GMimeStream* mem = g_mime_stream_mem_new();
    Unref<GMimeStream> m(mem);
    // An attached message comes out serialized whole, headers included.
    if (GMIME_IS_MESSAGE_PART(o)) {
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o)))
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
        return take_bytes(mem);
    }
    // Objects that are neither leaves, multiparts nor attached messages yield empty contents.
    if (!GMIME_IS_PART(o)) return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o));
    if (!content) return {};
    const bool text = GMIME_IS_TEXT_PART(o);
    const char* charset = text ? g_mime_object_get_content_type_parameter(o, "charset") : nullptr;
    // Only text parts with a charset parameter are converted to UTF-8; when no converter is
    // created, the decoded bytes are written unchanged.
    GMimeFilter* convert = charset ? g_mime_filter_charset_new(charset, "UTF-8") : nullptr;
    if (convert) {
        GMimeStream* f = g_mime_stream_filter_new(mem);
        Unref<GMimeStream> fs(f);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(f), convert);
        g_object_unref(convert);
        g_mime_data_wrapper_write_to_stream(content, f);
        g_mime_stream_flush(f);
    } else {
        g_mime_data_wrapper_write_to_stream(content, mem);
    }
    std::string out = take_bytes(mem);
    // Text parts that are still not valid UTF-8 are passed through sanitize_utf8; binary parts are
    // returned as decoded.
    if (text && !text::valid_utf8(out)) return text::sanitize_utf8(out);
    return out;
}

std::vector<Header> Part::headers() const { return header_list(obj(object_)); }

// No owned buffer: the caller's bytes must outlive the Message and its Parts.
std::optional<Message> Message::parse(std::string_view bytes) { return build(nullptr, bytes); }

std::optional<Message> Message::parse_owned(std::string bytes) {
    // The string lives behind a shared_ptr, so the view stays valid when the Message is moved.
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    const std::string_view view(*owned);
    return build(std::move(owned), view);
}

std::optional<Message> Message::build(std::shared_ptr<const std::string> owned, std::string_view bytes) {
    init_once();
    // One view over the whole buffer, from offset 0 to an open end.
    GMimeStream* stream = view_new(bytes.data(), static_cast<gint64>(bytes.size()), 0, -1);
    Unref<GMimeStream> s(stream);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    Unref<GMimeParser> p(parser);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // A parser failure yields nothing.
    if (!message) return std::nullopt;
    Message m;
    // owned_ is set alongside message_ so the bytes the content substreams point into stay alive
    // as long as the message.
    m.owned_ = std::move(owned);
    m.raw_ = bytes;
    m.message_ = message;
    // The body split runs once here; the three lists are only read afterwards.
    m.split_bodies();
    return m;
}

Message::Message(Message&& o) noexcept
    : owned_(std::move(o.owned_)),
      raw_(o.raw_),
      message_(o.message_),
      text_bodies_(std::move(o.text_bodies_)),
      html_bodies_(std::move(o.html_bodies_)),
      attachments_(std::move(o.attachments_)) {
    // The source gives up its message so only one destructor drops that reference; raw_ stays
    // valid because owned_ moved with it.
    o.message_ = nullptr;
}

Message& Message::operator=(Message&& o) noexcept {
    if (this == &o) return *this;
    // The current message is released before the other one is taken over.
    if (message_) g_object_unref(message_);
    owned_ = std::move(o.owned_);
    raw_ = o.raw_;
    message_ = o.message_;
    o.message_ = nullptr;
    text_bodies_ = std::move(o.text_bodies_);
    html_bodies_ = std::move(o.html_bodies_);
    attachments_ = std::move(o.attachments_);
    return *this;
}

Message::~Message() {
    if (message_) g_object_unref(message_);
}

Part Message::root() const {
    GMimeObject* top = g_mime_message_get_mime_part(static_cast<GMimeMessage*>(message_));
    // Without a MIME part the message object itself stands as the root.
    return Part(top ? static_cast<void*>(top) : message_);
}

namespace {

// Declared here and defined further down, since collect and split_bodies pass it before its
// definition.
std::vector<Part> children_of(const Part& p);

// Depth-first preorder: a part, then each child's subtree; children_of only opens multiparts, so
// attached messages are leaves.
void collect(const Part& p, std::vector<Part>& out) {
    out.push_back(p);
    for (const Part& c : children_of(p)) collect(c, out);
}

}  // namespace

std::vector<Part> Message::parts() const {
    std::vector<Part> out;
    // No MIME part gives no parts, even though root would still return the message object.
    if (!g_mime_message_get_mime_part(static_cast<GMimeMessage*>(message_))) return out;
    collect(root(), out);
    return out;
}

void Message::split_bodies() {
    if (!g_mime_message_get_mime_part(static_cast<GMimeMessage*>(message_))) return;
    Split out{&text_bodies_, &html_bodies_, &attachments_};
    // The top part is walked as the first child of an implicit mixed container, outside any
    // alternative, with both body lists on.
    walk({root()}, "mixed", false, true, true, out, children_of);
}

std::optional<std::string> Message::first_text_body() const {
    if (text_bodies_.empty()) return std::nullopt;
    const std::string type = type_of(text_bodies_.front());
    // The first text body can be an HTML part copied in by the alternative step, so it is rendered
    // to text; a media part yields nothing.
    if (type == "text/html") return html_to_text(text_bodies_.front().contents());
    if (text::starts_with(type, "text/")) return text_bodies_.front().contents();
    return std::nullopt;
}

std::optional<std::string> Message::first_html_body() const {
    if (html_bodies_.empty()) return std::nullopt;
    const std::string type = type_of(html_bodies_.front());
    if (type == "text/html") return html_bodies_.front().contents();
    // Plain text copied into the HTML list is rendered to HTML.
    if (text::starts_with(type, "text/")) return text_to_html(html_bodies_.front().contents());
    return std::nullopt;
}

std::optional<std::string> Message::subject() const {
    // Without a Subject header the result is nothing, never an empty string.
    if (!g_mime_object_get_header(GMIME_OBJECT(message_), "Subject")) return std::nullopt;
    return text_of(g_mime_message_get_subject(static_cast<GMimeMessage*>(message_)));
}

std::optional<std::string> Message::message_id() const {
    return text_of(g_mime_message_get_message_id(static_cast<GMimeMessage*>(message_)));
}

std::optional<int64_t> Message::date_unix_seconds() const {
    // A Date header the parser cannot read also yields nothing.
    if (!g_mime_object_get_header(GMIME_OBJECT(message_), "Date")) return std::nullopt;
    GDateTime* d = g_mime_message_get_date(static_cast<GMimeMessage*>(message_));
    if (!d) return std::nullopt;
    return g_date_time_to_unix(d);
}

namespace {

// Group members are appended in place of their group, recursively; empty names and addresses
// become nothing, and an entry that is not a mailbox has no address.
void flatten(InternetAddressList* list, std::vector<Address>& out) {
    if (!list) return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
            continue;
        }
        Address a;
        a.name = text_of(internet_address_get_name(ia));
        if (a.name && a.name->empty()) a.name.reset();
        if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            a.address = text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
            if (a.address && a.address->empty()) a.address.reset();
        }
        out.push_back(std::move(a));
    }
}

}  // namespace

std::optional<std::vector<Address>> Message::addresses(std::string_view header) const {
    static const std::pair<std::string_view, GMimeAddressType> kTypes[] = {
        {"from", GMIME_ADDRESS_TYPE_FROM}, {"to", GMIME_ADDRESS_TYPE_TO},
        {"cc", GMIME_ADDRESS_TYPE_CC},     {"bcc", GMIME_ADDRESS_TYPE_BCC},
        {"reply-to", GMIME_ADDRESS_TYPE_REPLY_TO}, {"sender", GMIME_ADDRESS_TYPE_SENDER},
    };
    // Presence is checked with the name as given; the lowercased name then selects the address
    // type, so "Reply-To" matches "reply-to", and a present header outside the table gives an
    // empty list.
    const std::string name(header);
    if (!g_mime_object_get_header(GMIME_OBJECT(message_), name.c_str())) return std::nullopt;
    const std::string l = text::to_lower_ascii(name);
    std::vector<Address> out;
    for (const auto& [n, type] : kTypes)
        if (n == l) flatten(g_mime_message_get_addresses(static_cast<GMimeMessage*>(message_), type), out);
    return out;
}

std::optional<Address> Message::first_from() const {
    auto from = addresses("From");
    if (!from || from->empty()) return std::nullopt;
    return from->front();
}

std::vector<Header> Message::headers() const { return header_list(GMIME_OBJECT(message_)); }

std::vector<Header> Message::headers_named(std::initializer_list<std::string_view> names) const {
    // The initializer list is passed as a span, which only lives as long as the call.
    return header_list(GMIME_OBJECT(message_), std::span<const std::string_view>(names.begin(), names.size()));
}

EnvelopeHeaders Message::envelope_headers(const EnvelopeNames& names) const {
    EnvelopeHeaders e;
    e.subject = subject();
    e.message_id = message_id();
    e.date_unix_seconds = date_unix_seconds();
    e.from = addresses("From");
    e.to = addresses("To");
    e.cc = addresses("Cc");
    // Raw and text names are merged so a single pass keeps message order.
    std::vector<std::string_view> wanted(names.raw);
    wanted.insert(wanted.end(), names.text.begin(), names.text.end());
    e.named = header_list(GMIME_OBJECT(message_), wanted);
    for (Header& h : e.named) {
        // A header whose name is among the raw names loses its text and ids, even when it is also
        // among the text names.
        const bool raw = std::any_of(names.raw.begin(), names.raw.end(),
                                     [&](std::string_view n) { return same_header_name(n, h.name); });
        if (!raw) continue;
        h.text.clear();
        h.ids.clear();
    }
    return e;
}

namespace {

std::vector<Part> children_of(const Part& p) {
    std::vector<Part> out;
    GMimeObject* o = obj(p.object());
    // Only multiparts have children; an attached message has none here.
    if (!GMIME_IS_MULTIPART(o)) return out;
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) out.push_back(Part(g_mime_multipart_get_part(mp, i)));
    return out;
}

}  // namespace

std::string text_to_html(std::string_view text) {
    // GMime must be initialised before a filter can be created; CONVERT_NL writes line breaks as
    // <br>, and filtered takes over the filter.
    init_once();
    return filtered(text, g_mime_filter_html_new(GMIME_FILTER_HTML_CONVERT_NL, 0));
}

namespace {

// Case-insensitive prefix match of a tag against a lowercase name where the next character is not
// alphanumeric: "BR/" and "p class=x" match "br" and "p", but "pre" does not match "p".
bool name_is(std::string_view tag, std::string_view name) {
    if (tag.size() < name.size()) return false;
    if (text::to_lower_ascii(tag.substr(0, name.size())) != name) return false;
    return tag.size() == name.size() || !std::isalnum(static_cast<unsigned char>(tag[name.size()]));
}

void append_utf8(std::string& out, uint32_t cp) {
    // NUL, values past U+10FFFF and surrogates become U+FFFD; 0xE9 encodes as C3 A9.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// An entity at text[i] ('&'); appends its character and returns its length, or 0.
size_t entity(std::string_view text, size_t i, std::string& out) {
    const size_t semi = text.find(';', i);
    // The semicolon must come within ten characters of the '&'; otherwise no entity is taken.
    if (semi == std::string_view::npos || semi - i > 10) return 0;
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    static const std::pair<std::string_view, uint32_t> kNamed[] = {
        {"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},   {"apos", '\''},
        {"nbsp", 0xA0},   {"eacute", 0xE9}, {"egrave", 0xE8}, {"agrave", 0xE0}, {"ccedil", 0xE7},
        {"ecirc", 0xEA},  {"ocirc", 0xF4},  {"ucirc", 0xFB},  {"acirc", 0xE2},  {"icirc", 0xEE},
        {"euro", 0x20AC}, {"laquo", 0xAB},  {"raquo", 0xBB},  {"rsquo", 0x2019}, {"hellip", 0x2026},
    };
    if (!name.empty() && name[0] == '#') {
        uint32_t cp = 0;
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        for (char c : digits) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return 0;
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            // Checked after each digit, so long digit strings stop before the value can overflow.
            if (cp > 0x10FFFF) return 0;
        }
        append_utf8(out, cp);
        // The returned length counts the '&' and ';': "&#x41;" appends "A" and returns 6.
        return semi - i + 1;
    }
    // Named entities match case-sensitively against the table alone.
    for (const auto& [n, cp] : kNamed)
        if (name == n) {
            append_utf8(out, cp);
            return semi - i + 1;
        }
    return 0;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    static constexpr std::string_view kBreaks[] = {"br", "p", "/p", "div", "/div", "tr", "/tr", "li", "h1", "h2",
                                                   "h3", "/h1", "/h2", "/h3", "blockquote", "/blockquote", "table",
                                                   "/table", "hr"};
    std::string out;
    out.reserve(html.size() / 2);
    bool space = false;
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const size_t close = html.find('>', i);
            // An unclosed '<' ends the output there.
            if (close == std::string_view::npos) break;
            const std::string_view tag = html.substr(i + 1, close - i - 1);
            i = close + 1;
            for (std::string_view skipped : {"script", "style", "head", "title"}) {
                if (!name_is(tag, skipped)) continue;
                const std::string end = "</" + std::string(skipped);
                const std::string lower_rest = text::to_lower_ascii(html.substr(i));
                const size_t at = lower_rest.find(end);
                // For a skipped element the scan jumps to the start of its closing tag, which the
                // next iteration reads as an ordinary tag; without one, the rest of the input is
                // dropped.
                i = at == std::string::npos ? html.size() : i + at;
                break;
            }
            for (auto b : kBreaks)
                if (name_is(tag, b)) {
                    while (!out.empty() && out.back() == ' ') out.pop_back();
                    out += '\n';
                    space = false;
                    break;
                }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Whitespace runs become one pending space, emitted only before the next visible
            // character and never at the start of a line.
            if (!out.empty() && out.back() != '\n') space = true;
            ++i;
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        if (c == '&') {
            // An unrecognised entity falls through and the '&' is copied as written.
            if (size_t n = entity(html, i, out)) {
                i += n;
                continue;
            }
        }
        out += c;
        ++i;
    }
    // At most one blank line in a row, none at the ends.
    return trim_ws(at_most_two_line_feeds(out));
}

std::string at_most_two_line_feeds(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    size_t newlines = 0;
    for (char ch : text) {
        if (ch == '\n') {
            // A run keeps its first two line feeds: "a\n\n\n\nb" becomes "a\n\nb"; a CR ends a
            // run, so CRLF line ends are never folded.
            if (++newlines > 2) continue;
        } else {
            newlines = 0;
        }
        folded += ch;
    }
    return folded;
}

}  // namespace vantrel::mime
