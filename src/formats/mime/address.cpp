/*
 * Parses mailboxes with a Reader that walks one text by position. mailbox() looks for an unquoted
 * "<" to choose between a display name plus bracketed address and a bare address. addr_spec cuts
 * the address at its last unquoted "@" before the validators check each side. List parsing and
 * recipient splitting first cut the text with split_top_level, which tracks quotes and angle
 * brackets so that separators inside them do not cut.
 */
#include "formats/mime/address.hpp"

#include "util/text.hpp"

namespace vantrel::mime {

namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// atext of RFC 5322, and every byte of a non-ASCII character.
bool is_atext(unsigned char c) {
    // Bytes of UTF-8 multibyte characters are accepted as they are, without checking the encoding.
    if (c >= 0x80) return true;
    if (is_ascii_alnum(c)) return true;
    static constexpr std::string_view extra = "!#$%&'*+-/=?^_`{|}~";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string shown(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters are shown as U+ followed by their decimal code in error texts, e.g. a tab
    // as U+9.
    if (u < 32 || u == 127) return "U+" + std::to_string(u);
    return std::string(1, c);
}

// The pieces of `text` between the separators that stand outside double quotes and angle
// brackets, untrimmed, empty ones kept.
std::vector<std::string> split_top_level(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, angle = false, escape = false;
    for (char c : text) {
        // Escapes count only inside quotes, and the escaped character is kept whatever it is.
        if (escape) {
            current.push_back(c);
            escape = false;
        } else if (c == '"') {
            quoted = !quoted;
            current.push_back(c);
        } else if (quoted) {
            if (c == '\\') escape = true;
            current.push_back(c);
        } else if (c == '<') {
            angle = true;
            current.push_back(c);
        } else if (c == '>') {
            angle = false;
            current.push_back(c);
        } else if (!angle && separators.find(c) != std::string_view::npos) {
            out.push_back(std::move(current));
            current.clear();
            quoted = angle = false;
        } else {
            current.push_back(c);
        }
    }
    // The last piece is always pushed, so an empty text gives one empty piece and a trailing comma
    // an empty last piece.
    out.push_back(std::move(current));
    return out;
}

bool valid_dot_atom(std::string_view s) {
    if (s.empty()) return false;
    // Starting as if after a dot rejects a leading dot, the final check rejects a trailing one,
    // and the loop rejects "..".
    bool previous_dot = true;
    for (char c : s) {
        if (c == '.') {
            if (previous_dot) return false;
            previous_dot = true;
        } else if (is_atext(static_cast<unsigned char>(c))) {
            previous_dot = false;
        } else {
            return false;
        }
    }
    return !previous_dot;
}

// A quoted string whose every inner quote is escaped and every backslash escapes a printable
// ASCII character.
bool valid_quoted_local(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    const std::string_view inner = s.substr(1, s.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        const auto c = static_cast<unsigned char>(inner[i]);
        if (c == '\\') {
            // A backslash at the end of the inner text would escape the closing quote, so it is
            // rejected.
            if (i + 1 >= inner.size()) return false;
            const auto n = static_cast<unsigned char>(inner[i + 1]);
            if (n < 32 || n > 126) return false;
            ++i;
        } else if (c == '"') {
            return false;
        } else if (c < 32 || c == 127) {
            return false;
        }
    }
    return true;
}

bool valid_label(std::string_view label) {
    // Labels are 1 to 63 bytes with no hyphen at either end; non-ASCII bytes pass unchecked.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || is_ascii_alnum(u) || c == '-')) return false;
    }
    return true;
}

bool valid_domain_literal(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    for (char c : s.substr(1, s.size() - 2)) {
        const auto u = static_cast<unsigned char>(c);
        // Literal content is any printable ASCII except brackets and backslash; it is not parsed
        // as an IP address.
        if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
}

// A reader over one mailbox text.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Result<Mailbox> mailbox() {
        skip_space();
        if (at_end()) return err("adresse vide");
        // A display name, when the text holds an address in angle brackets.
        if (has_angle()) {
            auto name = phrase();
            if (!name) return err(name.error());
            if (at_end() || s_[pos_] != '<') return err(unexpected());
            ++pos_;
            auto address = addr_spec('>');
            if (!address) return err(address.error());
            if (at_end() || s_[pos_] != '>') return err("chevron fermant « > » manquant");
            ++pos_;
            skip_space();
            if (!at_end()) return err(unexpected());
            Mailbox m;
            // An empty or whitespace-only name before "<" leaves name absent.
            if (!name.value().empty()) m.name = std::move(name).value();
            m.address = std::move(address).value();
            return m;
        }
        // Without an unquoted "<", the whole text must be one bare address; '\0' means there is no
        // closing delimiter.
        auto address = addr_spec('\0');
        if (!address) return err(address.error());
        skip_space();
        if (!at_end()) return err(unexpected());
        return Mailbox{std::nullopt, std::move(address).value()};
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    void skip_space() {
        while (!at_end() && is_wsp(s_[pos_])) ++pos_;
    }
    std::string unexpected() const {
        if (at_end()) return "fin inattendue de l'adresse";
        return "caractère inattendu « " + shown(s_[pos_]) + " » à la position " + std::to_string(pos_);
    }

    // Whether a "<" stands outside double quotes.
    bool has_angle() const {
        bool quoted = false, escape = false;
        for (size_t i = pos_; i < s_.size(); ++i) {
            const char c = s_[i];
            // A backslash escapes only inside quotes, as in quoted_content, so an escaped quote
            // does not end the quoted part.
            if (escape) escape = false;
            else if (quoted && c == '\\') escape = true;
            else if (c == '"') quoted = !quoted;
            else if (!quoted && c == '<') return true;
        }
        return false;
    }

    // Words (atoms, dots or quoted strings) up to "<"; joined by one space.
    Result<std::string> phrase() {
        std::string out;
        bool space_pending = false;
        while (!at_end() && s_[pos_] != '<') {
            const char c = s_[pos_];
            if (is_wsp(c)) {
                skip_space();
                // A space is queued only after some word, so leading white space adds nothing and
                // any run of white space becomes one space.
                space_pending = !out.empty();
                continue;
            }
            if (space_pending) out.push_back(' ');
            space_pending = false;
            if (c == '"') {
                auto q = quoted_content();
                if (!q) return err(q.error());
                // Quoted words join the next word without a space unless white space stood between
                // them: "a"b gives ab.
                out += q.value();
                continue;
            }
            // Dots are allowed in a name even though they are not atext, as in J. Doe.
            if (!is_atext(static_cast<unsigned char>(c)) && c != '.') return err(unexpected());
            while (!at_end() && (is_atext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) out.push_back(s_[pos_++]);
        }
        return out;
    }

    // The content of a quoted string at the reader, escapes removed.
    Result<std::string> quoted_content() {
        ++pos_;
        std::string out;
        while (!at_end()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c == '\\') {
                // A backslash as the last character leaves the loop and reports the missing
                // closing quote.
                if (at_end()) break;
                out.push_back(s_[pos_++]);
                continue;
            }
            out.push_back(c);
        }
        return err("guillemet fermant manquant");
    }

    // local-part "@" domain, up to `end` (or the end of the text, white space excluded).
    Result<MailAddress> addr_spec(char end) {
        // Inside brackets, white space is allowed around the address. For a bare address the
        // caller has already skipped leading space, and white space ends the address.
        if (end != '\0') skip_space();
        const size_t start = pos_;
        size_t at = std::string_view::npos;
        bool quoted = false, escape = false;
        size_t stop = pos_;
        for (; stop < s_.size(); ++stop) {
            const char c = s_[stop];
            if (escape) {
                escape = false;
                continue;
            }
            if (quoted) {
                if (c == '\\') escape = true;
                else if (c == '"') quoted = false;
                continue;
            }
            if (c == '"') quoted = true;
            else if (c == '@') at = stop;
            else if ((end != '\0' && c == end) || is_wsp(c)) break;
        }
        // An unclosed quote runs to the end of the text and is reported here.
        if (quoted) return err("guillemet fermant manquant");
        const std::string_view whole = s_.substr(start, stop - start);
        pos_ = stop;
        if (end != '\0') skip_space();
        if (whole.empty()) return err("adresse vide");
        if (at == std::string_view::npos) return err("« @ » manquant dans l'adresse « " + std::string(whole) + " »");
        const std::string_view local = s_.substr(start, at - start);
        const std::string_view domain = s_.substr(at + 1, stop - at - 1);
        if (local.empty()) return err("partie locale vide");
        // Validity is checked before length, so a local part that is both too long and invalid
        // gets the invalid-part message.
        if (!valid_local_part(local)) return err("partie locale invalide « " + std::string(local) + " »");
        if (local.size() > kMaxLocalPartBytes)
            return err("partie locale de plus de " + std::to_string(kMaxLocalPartBytes) + " octets");
        if (domain.empty()) return err("domaine vide");
        if (!valid_domain(domain)) return err("domaine invalide « " + std::string(domain) + " »");
        return MailAddress{std::string(local), std::string(domain)};
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

bool valid_local_part(std::string_view local) {
    // A leading quote selects the quoted-string form; anything else must be a dot-atom.
    if (!local.empty() && local.front() == '"') return valid_quoted_local(local);
    return valid_dot_atom(local);
}

bool valid_domain(std::string_view domain) {
    // The 255-byte limit covers the whole domain, a literal included, before either form is
    // checked.
    if (domain.empty() || domain.size() > kMaxDomainBytes) return false;
    if (domain.front() == '[') return valid_domain_literal(domain);
    size_t start = 0;
    for (;;) {
        const size_t dot = domain.find('.', start);
        // Cuts at each dot and checks every label, so the empty label from "x..fr", a leading dot
        // or a trailing dot fails.
        if (!valid_label(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

Result<Mailbox> parse_mailbox(std::string_view text) { return Reader(text).mailbox(); }

Result<std::vector<Mailbox>> parse_mailbox_list(std::string_view text) {
    std::vector<Mailbox> out;
    for (const auto& piece : split_top_level(text, ",")) {
        auto m = parse_mailbox(piece);
        if (!m) return err(m.error());
        out.push_back(std::move(m).value());
    }
    return out;
}

std::vector<std::string> split_recipients_field(std::string_view field) {
    std::vector<std::string> out;
    for (const auto& piece : split_top_level(field, ",;")) {
        const std::string_view entry = text::trim(piece);
        if (!entry.empty()) out.emplace_back(entry);
    }
    return out;
}

}  // namespace vantrel::mime
