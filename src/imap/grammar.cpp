/*
 * Parses one IMAP server response from a byte span into a Response. Its text fields are views into
 * the input, or into strings the arena holds for quoted strings that had escapes. A
 * recursive-descent Parser walks the bytes with a single position: running out of input throws
 * NeedMore and a grammar mismatch throws NotAResponse. parse_response turns these into Incomplete
 * and Invalid outcomes and drops any arena entries the failed attempt added. A Complete outcome
 * also reports how many bytes the response used, so a buffer holding several responses can be
 * framed by parsing again from that point. debug renders a response briefly, and a per-thread
 * counter records each parse attempt.
 */
#include "imap/grammar.hpp"

#include <limits>

namespace vantrel::imap::grammar {

namespace {

// Counts every parse attempt on this thread, complete or not; runs_on_this_thread reads it.
thread_local size_t g_runs = 0;

// NeedMore means the bytes ended before the response did. NotAResponse means the bytes cannot form
// a response. Both unwind the recursive parse to parse_response, except that text_with_code
// catches NotAResponse to keep an unknown response code as text.
struct NeedMore {};
struct NotAResponse {};

// ASCII-only upper-casing, independent of the C locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the first argument is folded, so the second must already be upper case: "ok" matches "OK",
// but nothing matches "ok".
bool equals_ci(std::string_view a, std::string_view upper_word) {
    if (a.size() != upper_word.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper_word[i]) return false;
    return true;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// ATOM-CHAR, with 8-bit bytes let through (servers send UTF-8 where they should not).
bool is_atom_char(unsigned char c) {
    // Control bytes, space and DEL end an atom, while bytes from 0x80 up pass.
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
        case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']': return false;
        default: return true;
    }
}

// ']' is allowed in an astring but not in an atom, so an atom inside a response code stops at the
// closing bracket.
bool is_astring_char(unsigned char c) { return is_atom_char(c) || c == ']'; }

// Letters, digits, "." and "-": the names of response kinds and message attributes.
bool is_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-';
}

// Every view the parser returns points into the input or into a string held by the arena, so the
// Response is only usable while those live.
class Parser {
public:
    Parser(std::string_view in, Arena& arena) : in_(in), arena_(arena) {}

    // The first byte picks the form: '+' is a continuation, '*' is untagged data, and anything
    // else is a tag followed by a status.
    Response response() {
        Response r;
        const unsigned char c = peek();
        if (c == '+') {
            ++pos_;
            r.kind = Response::Kind::Continue;
            if (accept(' ')) text_with_code(r);
            crlf();
        } else if (c == '*') {
            ++pos_;
            sp();
            untagged(r);
        } else {
            r.kind = Response::Kind::Done;
            // The tag is a run of astring characters other than '+', e.g. "a12" in "a12 OK done".
            r.tag = token([](unsigned char ch) { return is_astring_char(ch) && ch != '+'; });
            sp();
            r.status = status_word(name());
            status_tail(r);
        }
        return r;
    }

    size_t position() const { return pos_; }

private:
    [[noreturn]] static void need_more() { throw NeedMore{}; }
    [[noreturn]] static void invalid() { throw NotAResponse{}; }

    bool at_end() const { return pos_ >= in_.size(); }
    // Every read goes through peek, so running off the end at any point asks for more bytes
    // instead of failing.
    unsigned char peek() const {
        if (at_end()) need_more();
        return static_cast<unsigned char>(in_[pos_]);
    }
    bool accept(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!accept(c)) invalid();
    }
    void sp() { expect(' '); }
    // A bare LF is accepted as a line end, as well as CR LF.
    void crlf() {
        if (accept('\r')) {
            expect('\n');
            return;
        }
        expect('\n');
    }
    // At the end of input this asks for more bytes, because the line end has not arrived yet.
    bool at_eol() const {
        const unsigned char c = peek();
        return c == '\r' || c == '\n';
    }

    template <class Pred>
    std::string_view token(Pred pred) {
        const size_t start = pos_;
        while (pred(peek())) ++pos_;
        // Empty tokens are refused, so callers never get an empty view from this method.
        if (pos_ == start) invalid();
        return in_.substr(start, pos_ - start);
    }
    std::string_view name() { return token(is_name_char); }
    std::string_view atom() { return token(is_atom_char); }

    uint64_t number64() {
        const size_t start = pos_;
        uint64_t value = 0;
        while (is_digit(peek())) {
            const uint64_t digit = static_cast<uint64_t>(in_[pos_] - '0');
            // The overflow check runs before the multiplication. With value 1844674407370955161
            // and digit 6, (max - 6) / 10 is 1844674407370955160, so 18446744073709551616 is
            // refused, while a final digit 5 still gives the maximum.
            if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) invalid();
            value = value * 10 + digit;
            ++pos_;
        }
        if (pos_ == start) invalid();
        return value;
    }
    uint32_t number() {
        const uint64_t value = number64();
        // Values of 4294967296 and up are refused rather than truncated.
        if (value > std::numeric_limits<uint32_t>::max()) invalid();
        return static_cast<uint32_t>(value);
    }

    // "NIL" followed by something that cannot continue an atom.
    bool nil() {
        static constexpr std::string_view kNil = "NIL";
        for (size_t i = 0; i < kNil.size(); ++i) {
            // Input that ends inside "NIL" may still become NIL, so the parser asks for more bytes
            // rather than answering false.
            if (pos_ + i >= in_.size()) need_more();  // a prefix of NIL so far
            if (upper(in_[pos_ + i]) != kNil[i]) return false;
        }
        // The byte after NIL must be seen to tell NIL apart from an atom such as "NILS". NIL
        // matches in any letter case.
        if (pos_ + kNil.size() >= in_.size()) need_more();
        if (is_astring_char(static_cast<unsigned char>(in_[pos_ + kNil.size()]))) return false;
        pos_ += kNil.size();
        return true;
    }

    std::string_view quoted() {
        expect('"');
        const size_t start = pos_;
        bool escapes = false;
        for (;;) {
            const unsigned char c = peek();
            if (c == '"') break;
            // A quoted string cannot span lines. A backslash only skips the byte after it, so an
            // escaped quote does not end the string.
            if (c == '\r' || c == '\n') invalid();
            if (c == '\\') {
                escapes = true;
                ++pos_;
                const unsigned char next = peek();
                if (next == '\r' || next == '\n') invalid();
            }
            ++pos_;
        }
        const std::string_view raw = in_.substr(start, pos_ - start);
        ++pos_;
        // Without escapes, the view points straight into the input. With escapes, the arena keeps
        // the unescaped copy, e.g. a\"b becomes a"b.
        if (!escapes) return raw;
        std::string plain;
        plain.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\') ++i;
            plain.push_back(raw[i]);
        }
        return arena_.emplace_back(std::move(plain));
    }

    std::string_view literal() {
        // "~{n}" (literal8) and "{n+}" (non-synchronising) are read the same way as "{n}".
        accept('~');  // literal8
        expect('{');
        const uint64_t length = number64();
        accept('+');
        expect('}');
        crlf();
        // The length is checked against the bytes left before any are taken. A 10-byte literal
        // with only 4 bytes buffered asks for more; otherwise the view covers exactly that length.
        if (in_.size() - pos_ < length) need_more();
        const std::string_view data = in_.substr(pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        return data;
    }

    std::string_view string() {
        const unsigned char c = peek();
        if (c == '"') return quoted();
        if (c == '{' || c == '~') return literal();
        invalid();
    }

    std::optional<std::string_view> nstring() {
        if (nil()) return std::nullopt;
        return string();
    }

    std::string_view astring() {
        const unsigned char c = peek();
        // A string, or else a bare run of astring characters such as INBOX.
        if (c == '"' || c == '{' || c == '~') return string();
        return token(is_astring_char);
    }

    std::string_view flag() {
        const size_t start = pos_;
        // Covers "\*" (from PERMANENTFLAGS), backslash system flags such as "\Seen", and plain
        // keywords. The returned view keeps the backslash.
        if (accept('\\')) {
            if (!accept('*')) atom();
        } else {
            atom();
        }
        return in_.substr(start, pos_ - start);
    }

    std::vector<std::string_view> flag_list() {
        std::vector<std::string_view> flags;
        expect('(');
        // "()" gives an empty list; otherwise flags are separated by single spaces.
        if (accept(')')) return flags;
        for (;;) {
            flags.push_back(flag());
            if (accept(')')) return flags;
            sp();
        }
    }

    std::string_view text_to_eol() {
        const size_t start = pos_;
        while (!at_eol()) ++pos_;
        return in_.substr(start, pos_ - start);
    }

    static Status status_word(std::string_view word) {
        if (equals_ci(word, "OK")) return Status::Ok;
        if (equals_ci(word, "NO")) return Status::No;
        if (equals_ci(word, "BAD")) return Status::Bad;
        if (equals_ci(word, "PREAUTH")) return Status::PreAuth;
        if (equals_ci(word, "BYE")) return Status::Bye;
        // Any other word means the bytes are not a status response.
        invalid();
    }

    static Capability capability_of(std::string_view text) {
        if (equals_ci(text, "IMAP4REV1")) return {Capability::Kind::Imap4rev1, text};
        // "AUTH=PLAIN" gives Auth with the text "PLAIN". A bare "AUTH=" (five bytes) stays a plain
        // atom.
        if (text.size() >= 6 && equals_ci(text.substr(0, 5), "AUTH=")) return {Capability::Kind::Auth, text.substr(5)};
        return {Capability::Kind::Atom, text};
    }

    // The rest of a status response after its status word: nothing, or SP resp-text; CR LF.
    void status_tail(Response& r) {
        // A status word followed directly by the line end carries no text, e.g. "a1 OK\r\n".
        if (!at_eol()) {
            sp();
            text_with_code(r);
        }
        crlf();
    }

    // resp-text: a decoded response code, then the text. An unknown code stays in the text.
    void text_with_code(Response& r) {
        if (!at_eol() && peek() == '[') {
            const size_t saved = pos_;
            // An unrecognised or malformed code rewinds to the '[' and stays in the text, e.g.
            // "[XYZ 1] hi" ends up whole in r.text. Running out of bytes is not caught here, so it
            // still asks for more.
            try {
                r.code = code();
                // The space after the code is optional, so "[ALERT]text" also parses.
                accept(' ');
            } catch (const NotAResponse&) {
                pos_ = saved;
                r.code.reset();
            }
        }
        const std::string_view text = text_to_eol();
        // Empty text leaves r.text unset.
        if (!text.empty()) r.text = text;
    }

    ResponseCode code() {
        ResponseCode c;
        expect('[');
        // The atom stops at a space or ']', so both "[ALERT]" and "[UIDNEXT 5]" yield just the
        // word.
        const std::string_view word = atom();
        if (equals_ci(word, "ALERT")) c.kind = ResponseCode::Kind::Alert;
        else if (equals_ci(word, "PARSE")) c.kind = ResponseCode::Kind::Parse;
        else if (equals_ci(word, "READ-ONLY")) c.kind = ResponseCode::Kind::ReadOnly;
        else if (equals_ci(word, "READ-WRITE")) c.kind = ResponseCode::Kind::ReadWrite;
        else if (equals_ci(word, "TRYCREATE")) c.kind = ResponseCode::Kind::TryCreate;
        else if (equals_ci(word, "BADCHARSET")) {
            c.kind = ResponseCode::Kind::BadCharset;
            // The charset list is optional, so "[BADCHARSET]" on its own is accepted.
            if (accept(' ')) {
                expect('(');
                for (;;) {
                    c.list.push_back(astring());
                    if (accept(')')) break;
                    sp();
                }
            }
        } else if (equals_ci(word, "CAPABILITY")) {
            c.kind = ResponseCode::Kind::Capability;
            while (accept(' ')) c.capabilities.push_back(capability_of(atom()));
            // A CAPABILITY code needs at least one capability.
            if (c.capabilities.empty()) invalid();
        } else if (equals_ci(word, "HIGHESTMODSEQ")) {
            c.kind = ResponseCode::Kind::HighestModSeq;
            sp();
            c.number = number64();
        } else if (equals_ci(word, "PERMANENTFLAGS")) {
            c.kind = ResponseCode::Kind::PermanentFlags;
            sp();
            c.list = flag_list();
        } else if (equals_ci(word, "UIDNEXT") || equals_ci(word, "UIDVALIDITY") || equals_ci(word, "UNSEEN")) {
            c.kind = equals_ci(word, "UIDNEXT")       ? ResponseCode::Kind::UidNext
                     : equals_ci(word, "UIDVALIDITY") ? ResponseCode::Kind::UidValidity
                                                      : ResponseCode::Kind::Unseen;
            sp();
            // These three numbers are limited to 32 bits, whereas HIGHESTMODSEQ takes 64.
            c.number = number();
        } else {
            invalid();
        }
        expect(']');
        return c;
    }

    void untagged(Response& r) {
        // A leading number means message data, as in "* 3 EXISTS", "* 7 EXPUNGE" or "* 12 FETCH
        // (...)".
        if (is_digit(peek())) {
            r.number = number();
            sp();
            const std::string_view word = name();
            if (equals_ci(word, "EXISTS")) r.kind = Response::Kind::Exists;
            else if (equals_ci(word, "RECENT")) r.kind = Response::Kind::Recent;
            else if (equals_ci(word, "EXPUNGE")) r.kind = Response::Kind::Expunge;
            else if (equals_ci(word, "FETCH")) {
                r.kind = Response::Kind::Fetch;
                sp();
                message_attributes(r.attributes);
            } else {
                invalid();
            }
            crlf();
            return;
        }
        const std::string_view word = name();
        if (equals_ci(word, "OK") || equals_ci(word, "NO") || equals_ci(word, "BAD") || equals_ci(word, "PREAUTH") ||
            equals_ci(word, "BYE")) {
            // Untagged statuses such as "* OK [UIDVALIDITY 3] ready" become Data, with the same
            // fields a tagged completion gets.
            r.kind = Response::Kind::Data;
            r.status = status_word(word);
            status_tail(r);
            return;
        }
        if (equals_ci(word, "CAPABILITY") || equals_ci(word, "ENABLED")) {
            r.kind = equals_ci(word, "ENABLED") ? Response::Kind::Enabled : Response::Kind::Capabilities;
            while (accept(' ')) {
                // A trailing space before the line end is tolerated, as in "* CAPABILITY IMAP4rev1
                // \r\n".
                if (at_eol()) break;
                r.capabilities.push_back(capability_of(atom()));
            }
        } else if (equals_ci(word, "FLAGS")) {
            r.kind = Response::Kind::Flags;
            sp();
            r.flags = flag_list();
        } else if (equals_ci(word, "LIST") || equals_ci(word, "LSUB")) {
            r.kind = Response::Kind::List;
            r.lsub = equals_ci(word, "LSUB");
            sp();
            r.flags = flag_list();
            sp();
            // The delimiter stays unset for NIL; otherwise it holds the quoted text, e.g. "/".
            if (!nil()) r.delimiter = quoted();
            sp();
            r.mailbox = astring();
            // Anything after the mailbox name is consumed as one generic value and not kept.
            if (accept(' ')) skip_value();  // mbox-list-extended
        } else if (equals_ci(word, "STATUS")) {
            r.kind = Response::Kind::Status;
            sp();
            r.mailbox = astring();
            sp();
            expect('(');
            while (!accept(')')) {
                StatusAttribute item;
                item.name = atom();
                sp();
                item.value = number64();
                r.status_items.push_back(item);
                // Items are "NAME number" pairs separated by spaces. This check lets ")" follow
                // the last pair without a space.
                if (peek() != ')') sp();
            }
            // Trailing spaces after the list are swallowed.
            while (accept(' ')) {
            }
        } else if (equals_ci(word, "SEARCH")) {
            r.kind = Response::Kind::Search;
            while (accept(' ')) {
                if (at_eol()) break;
                // A "(MODSEQ n)" group sets r.modseq; every other item must be a 32-bit number.
                if (accept('(')) {
                    if (!equals_ci(name(), "MODSEQ")) invalid();
                    sp();
                    r.modseq = number64();
                    expect(')');
                } else {
                    r.ids.push_back(number());
                }
            }
        } else if (equals_ci(word, "METADATA")) {
            r.kind = Response::Kind::Metadata;
            sp();
            r.mailbox = astring();
            sp();
            // There are two forms: parenthesised entry/value pairs, where a value may be NIL, or
            // bare entry names separated by spaces with no values.
            if (accept('(')) {
                for (;;) {
                    MetadataEntry entry;
                    entry.entry = astring();
                    sp();
                    entry.value = nstring();
                    r.metadata.push_back(entry);
                    if (accept(')')) break;
                    sp();
                }
            } else {
                r.metadata.push_back(MetadataEntry{astring(), std::nullopt});
                while (accept(' ')) r.metadata.push_back(MetadataEntry{astring(), std::nullopt});
            }
        } else if (equals_ci(word, "VANISHED")) {
            r.kind = Response::Kind::Vanished;
            sp();
            if (accept('(')) {
                if (!equals_ci(name(), "EARLIER")) invalid();
                expect(')');
                sp();
                r.earlier = true;
            }
            // The UID set stays as raw text, e.g. "41,43:116". A preceding "(EARLIER)" sets
            // r.earlier.
            r.raw = token([](unsigned char c) { return is_digit(c) || c == ':' || c == ',' || c == '*'; });
        } else if (equals_ci(word, "ID")) {
            r.kind = Response::Kind::Id;
            sp();
            // "ID NIL" leaves r.id unset. Otherwise it holds name/value fields, and a value may be
            // NIL.
            if (!nil()) {
                std::vector<IdField> fields;
                expect('(');
                while (!accept(')')) {
                    IdField field;
                    field.name = string();
                    sp();
                    field.value = nstring();
                    fields.push_back(field);
                    if (peek() != ')') sp();
                }
                r.id = std::move(fields);
            }
        } else if (equals_ci(word, "ACL")) {
            r.kind = Response::Kind::Acl;
            sp();
            r.mailbox = astring();
            // Identifier/rights pairs follow the mailbox, any number of them including none.
            while (accept(' ')) {
                AclEntry entry;
                entry.identifier = astring();
                sp();
                entry.rights = astring();
                r.acl.push_back(entry);
            }
        } else if (equals_ci(word, "NAMESPACE")) {
            r.kind = Response::Kind::Namespace;
            sp();
            // The three namespace groups are only checked for shape. r.raw spans all three, from
            // the first byte of the first group to the end of the last.
            const size_t start = pos_;
            skip_value();
            sp();
            skip_value();
            sp();
            skip_value();
            r.raw = in_.substr(start, pos_ - start);
        } else if (equals_ci(word, "ESEARCH")) {
            r.kind = Response::Kind::ESearch;
            // ESEARCH data is kept unparsed as the rest of the line.
            if (accept(' ')) r.raw = text_to_eol();
        } else {
            invalid();
        }
        crlf();
    }

    // A generic value (NIL, number, atom, string, or a parenthesised list of values).
    void skip_value() {
        // Consumes one value of any shape without keeping it; nested lists recurse.
        const unsigned char c = peek();
        if (c == '(') {
            ++pos_;
            while (!accept(')')) {
                skip_value();
                if (peek() != ')') sp();
            }
            return;
        }
        if (c == '"' || c == '{' || c == '~') {
            string();
            return;
        }
        // A backslash starts a flag such as "\Noselect", which an astring run would refuse.
        if (c == '\\') {
            flag();
            return;
        }
        // Anything else, including NIL and numbers, is read as an astring run.
        token(is_astring_char);
    }

    void message_attributes(std::vector<Attribute>& out) {
        expect('(');
        if (accept(')')) return;
        out.reserve(8);  // room for the items of a usual query
        for (;;) {
            out.push_back(attribute());
            if (accept(')')) return;
            sp();
        }
    }

    Attribute attribute() {
        Attribute a;
        const std::string_view word = name();
        // The attribute name picks the parser. An unknown name makes the whole response invalid.
        if (equals_ci(word, "UID")) {
            a.kind = Attribute::Kind::Uid;
            sp();
            a.number = number();
        } else if (equals_ci(word, "FLAGS")) {
            a.kind = Attribute::Kind::Flags;
            sp();
            a.flags = flag_list();
        } else if (equals_ci(word, "RFC822.SIZE")) {
            a.kind = Attribute::Kind::Rfc822Size;
            sp();
            a.number = number();
        } else if (equals_ci(word, "RFC822") || equals_ci(word, "RFC822.HEADER") || equals_ci(word, "RFC822.TEXT")) {
            a.kind = equals_ci(word, "RFC822")          ? Attribute::Kind::Rfc822
                     : equals_ci(word, "RFC822.HEADER") ? Attribute::Kind::Rfc822Header
                                                        : Attribute::Kind::Rfc822Text;
            sp();
            a.data = nstring();
        } else if (equals_ci(word, "INTERNALDATE")) {
            a.kind = Attribute::Kind::InternalDate;
            sp();
            a.text = string();
        } else if (equals_ci(word, "ENVELOPE")) {
            a.kind = Attribute::Kind::Envelope;
            sp();
            a.envelope = std::make_shared<Envelope>(envelope());
        } else if (equals_ci(word, "BODYSTRUCTURE")) {
            a.kind = Attribute::Kind::BodyStructure;
            sp();
            a.body = std::make_shared<BodyStructure>();
            body(*a.body);
        } else if (equals_ci(word, "BODY")) {
            // "BODY[" followed by a section carries data. "BODY " without one is the
            // non-extensible body structure, stored under the same kind as BODYSTRUCTURE.
            if (peek() == '[') {
                a.kind = Attribute::Kind::BodySection;
                a.section = section();
                // A partial fetch carries its starting byte: "BODY[]<0> {100}" gives origin 0.
                if (accept('<')) {
                    a.origin = number();
                    expect('>');
                }
                sp();
                a.data = nstring();
            } else {
                a.kind = Attribute::Kind::BodyStructure;
                sp();
                a.body = std::make_shared<BodyStructure>();
                body(*a.body);
            }
        } else if (equals_ci(word, "MODSEQ")) {
            a.kind = Attribute::Kind::ModSeq;
            sp();
            // The value is parenthesised, as in "MODSEQ (12345)".
            expect('(');
            a.number = number64();
            expect(')');
        } else {
            invalid();
        }
        return a;
    }

    // "[" section-spec "]"; nothing for BODY[].
    std::optional<SectionPath> section() {
        expect('[');
        // "BODY[]" is the whole message and gives no path.
        if (accept(']')) return std::nullopt;
        SectionPath path;
        // Part numbers may be followed by a text section. "1.2.MIME" gives parts {1, 2} with
        // suffix Mime, while "HEADER" alone gives whole with section Header.
        if (is_digit(peek())) {
            path.whole = false;
            path.parts.push_back(number());
            while (accept('.')) {
                // A '.' followed by letters ends the number list and names the part's text
                // section.
                if (is_digit(peek())) {
                    path.parts.push_back(number());
                } else {
                    path.suffix = section_text(true);
                    break;
                }
            }
        } else {
            path.whole = true;
            path.section = section_text(false);
        }
        expect(']');
        return path;
    }

    MessageSection section_text(bool after_part) {
        // Dots belong to the word, so "HEADER.FIELDS.NOT" is read as a single token.
        const std::string_view word = token([](unsigned char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.';
        });
        if (equals_ci(word, "HEADER")) return MessageSection::Header;
        if (equals_ci(word, "TEXT")) return MessageSection::Text;
        // MIME is accepted only after a part number.
        if (after_part && equals_ci(word, "MIME")) return MessageSection::Mime;
        // The field-name list is parsed and dropped, and both field forms report Header.
        if (equals_ci(word, "HEADER.FIELDS") || equals_ci(word, "HEADER.FIELDS.NOT")) {
            sp();
            expect('(');
            for (;;) {
                astring();
                if (accept(')')) break;
                sp();
            }
            return MessageSection::Header;
        }
        invalid();
    }

    std::optional<std::vector<Address>> address_list() {
        if (nil()) return std::nullopt;
        std::vector<Address> list;
        expect('(');
        for (;;) {
            expect('(');
            Address a;
            a.name = nstring();
            sp();
            a.adl = nstring();
            sp();
            a.mailbox = nstring();
            sp();
            a.host = nstring();
            expect(')');
            list.push_back(a);
            // Addresses may be separated by one space or follow each other directly.
            accept(' ');
            if (accept(')')) return list;
        }
    }

    Envelope envelope() {
        // The ten fields come in a fixed order, and any address list may be NIL.
        Envelope e;
        expect('(');
        e.date = nstring();
        sp();
        e.subject = nstring();
        sp();
        e.from = address_list();
        sp();
        e.sender = address_list();
        sp();
        e.reply_to = address_list();
        sp();
        e.to = address_list();
        sp();
        e.cc = address_list();
        sp();
        e.bcc = address_list();
        sp();
        e.in_reply_to = nstring();
        sp();
        e.message_id = nstring();
        expect(')');
        return e;
    }

    std::optional<std::vector<BodyParam>> body_params() {
        if (nil()) return std::nullopt;
        std::vector<BodyParam> params;
        expect('(');
        while (!accept(')')) {
            BodyParam p;
            p.name = string();
            sp();
            p.value = string();
            params.push_back(p);
            // Parameters are name/value string pairs. NIL for the whole list gives no list at all.
            if (peek() != ')') sp();
        }
        return params;
    }

    std::optional<BodyDisposition> body_disposition() {
        if (nil()) return std::nullopt;
        BodyDisposition d;
        expect('(');
        d.type = string();
        sp();
        d.params = body_params();
        expect(')');
        return d;
    }

    std::optional<std::vector<std::string_view>> body_language() {
        if (nil()) return std::nullopt;
        std::vector<std::string_view> list;
        // A single string without parentheses is also accepted.
        if (accept('(')) {
            for (;;) {
                list.push_back(string());
                if (accept(')')) break;
                sp();
            }
        } else {
            list.push_back(string());
        }
        return list;
    }

    BodyExtension body_extension() {
        BodyExtension e;
        // Nested lists recurse, numbers are limited to 32 bits, and anything else is read as an
        // nstring.
        if (accept('(')) {
            e.kind = BodyExtension::Kind::List;
            for (;;) {
                e.list.push_back(body_extension());
                if (accept(')')) break;
                sp();
            }
        } else if (is_digit(peek())) {
            e.kind = BodyExtension::Kind::Number;
            e.number = number();
        } else {
            e.kind = BodyExtension::Kind::String;
            e.text = nstring();
        }
        return e;
    }

    // [SP body-fld-dsp [SP body-fld-lang [SP body-fld-loc *(SP body-extension)]]]
    void body_extension_tail(BodyStructure& b) {
        // Each later field requires the earlier ones, so parsing stops at the first missing space.
        if (!accept(' ')) return;
        b.disposition = body_disposition();
        if (!accept(' ')) return;
        b.language = body_language();
        if (!accept(' ')) return;
        b.location = nstring();
        while (accept(' ')) b.extensions.push_back(body_extension());
    }

    void body(BodyStructure& b) {
        expect('(');
        // A '(' right after the opening one means multipart: its parts come first, then the
        // subtype.
        if (peek() == '(') {
            b.kind = BodyStructure::Kind::Multipart;
            for (;;) {
                b.parts.emplace_back();
                body(b.parts.back());
                // Parts may follow each other directly or with one space between them. The first
                // byte after that which is not '(' starts the subtype.
                if (peek() == '(') continue;
                sp();
                if (peek() == '(') continue;
                break;
            }
            b.subtype = string();
            // Multipart extension data: parameters, then disposition, language, location and
            // further extensions.
            if (accept(' ')) {
                b.params = body_params();
                body_extension_tail(b);
            }
            expect(')');
            return;
        }
        b.type = string();
        sp();
        b.subtype = string();
        sp();
        b.params = body_params();
        sp();
        b.id = nstring();
        sp();
        b.description = nstring();
        sp();
        b.encoding = string();
        sp();
        b.octets = number();
        // message/rfc822 and message/global carry an envelope, the inner body and a line count.
        // Text parts carry a line count. Other types carry nothing more before their extension
        // data.
        if (equals_ci(b.type, "MESSAGE") && (equals_ci(b.subtype, "RFC822") || equals_ci(b.subtype, "GLOBAL"))) {
            b.kind = BodyStructure::Kind::Message;
            sp();
            b.envelope = std::make_shared<Envelope>(envelope());
            sp();
            b.parts.emplace_back();
            body(b.parts.back());
            sp();
            b.lines = number();
        } else if (equals_ci(b.type, "TEXT")) {
            b.kind = BodyStructure::Kind::Text;
            sp();
            b.lines = number();
        } else {
            b.kind = BodyStructure::Kind::Basic;
        }
        // Single-part extension data starts with the MD5 and then continues with the shared tail.
        if (accept(' ')) {
            b.md5 = nstring();
            body_extension_tail(b);
        }
        expect(')');
    }

    std::string_view in_;
    Arena& arena_;
    size_t pos_ = 0;
};

// These names are used by debug. "?" covers a value outside the listed enumerators.
const char* kind_name(Response::Kind k) {
    switch (k) {
        case Response::Kind::Capabilities: return "Capabilities";
        case Response::Kind::Continue: return "Continue";
        case Response::Kind::Done: return "Done";
        case Response::Kind::Data: return "Data";
        case Response::Kind::Expunge: return "Expunge";
        case Response::Kind::Fetch: return "Fetch";
        case Response::Kind::Exists: return "Exists";
        case Response::Kind::Recent: return "Recent";
        case Response::Kind::Flags: return "Flags";
        case Response::Kind::List: return "List";
        case Response::Kind::Status: return "Status";
        case Response::Kind::Search: return "Search";
        case Response::Kind::Metadata: return "Metadata";
        case Response::Kind::Vanished: return "Vanished";
        case Response::Kind::Enabled: return "Enabled";
        case Response::Kind::Id: return "Id";
        case Response::Kind::Acl: return "Acl";
        case Response::Kind::Namespace: return "Namespace";
        case Response::Kind::ESearch: return "ESearch";
    }
    return "?";
}

const char* status_name(Status s) {
    switch (s) {
        case Status::Ok: return "Ok";
        case Status::No: return "No";
        case Status::Bad: return "Bad";
        case Status::PreAuth: return "PreAuth";
        case Status::Bye: return "Bye";
    }
    return "?";
}

const char* attribute_name(Attribute::Kind k) {
    switch (k) {
        case Attribute::Kind::BodySection: return "BodySection";
        case Attribute::Kind::BodyStructure: return "BodyStructure";
        case Attribute::Kind::Envelope: return "Envelope";
        case Attribute::Kind::Flags: return "Flags";
        case Attribute::Kind::InternalDate: return "InternalDate";
        case Attribute::Kind::ModSeq: return "ModSeq";
        case Attribute::Kind::Rfc822: return "Rfc822";
        case Attribute::Kind::Rfc822Header: return "Rfc822Header";
        case Attribute::Kind::Rfc822Size: return "Rfc822Size";
        case Attribute::Kind::Rfc822Text: return "Rfc822Text";
        case Attribute::Kind::Uid: return "Uid";
    }
    return "?";
}

}  // namespace

// Parses one response from the start of bytes. Only a Complete outcome carries a response and a
// consumed count.
Outcome parse_response(std::string_view bytes, Arena& arena) {
    // Counted before the attempt, so incomplete and invalid attempts are counted too.
    ++g_runs;
    Outcome out;
    // Noted so that strings added by a failed attempt can be removed, leaving the arena as it was
    // before the call.
    const size_t arena_size = arena.size();
    try {
        Parser parser(bytes, arena);
        out.response = parser.response();
        // Includes the line end: for "* 3 EXISTS\r\n* 4 EXISTS\r\n" it is 12, leaving the second
        // response for the next call.
        out.consumed = parser.position();
        out.state = Outcome::State::Complete;
    } catch (const NeedMore&) {
        out.state = Outcome::State::Incomplete;
    } catch (const NotAResponse&) {
        out.state = Outcome::State::Invalid;
    }
    if (out.state != Outcome::State::Complete) arena.resize(arena_size);
    return out;
}

size_t runs_on_this_thread() { return g_runs; }

// A short rendering for Parse/Unexpected errors. Message 3 fetched with UID 42 and a 1200-byte
// section gives "Fetch(3, [Uid(42), BodySection(1200 bytes)])".
std::string debug(const Response& r) {
    std::string out = kind_name(r.kind);
    switch (r.kind) {
        case Response::Kind::Done:
        case Response::Kind::Data:
            out += "(";
            out += status_name(r.status);
            // Only the presence of a response code is shown, not its kind.
            if (r.code) out += ", code";
            out += ")";
            break;
        case Response::Kind::Expunge:
        case Response::Kind::Exists:
        case Response::Kind::Recent:
            out += "(" + std::to_string(r.number) + ")";
            break;
        case Response::Kind::Fetch: {
            out += "(" + std::to_string(r.number) + ", [";
            for (size_t i = 0; i < r.attributes.size(); ++i) {
                if (i) out += ", ";
                const Attribute& a = r.attributes[i];
                out += attribute_name(a.kind);
                if (a.kind == Attribute::Kind::Uid || a.kind == Attribute::Kind::Rfc822Size ||
                    a.kind == Attribute::Kind::ModSeq)
                    out += "(" + std::to_string(a.number) + ")";
                else if (a.data)
                    out += "(" + std::to_string(a.data->size()) + " bytes)";
            }
            out += "])";
            break;
        }
        case Response::Kind::Search:
            out += "(" + std::to_string(r.ids.size()) + " ids)";
            break;
        case Response::Kind::Flags:
        case Response::Kind::List:
            out += "(" + std::to_string(r.flags.size()) + " flags)";
            break;
        default:
            break;
    }
    return out;
}

}  // namespace vantrel::imap::grammar
