// The plain header reader: the envelope fields of a header block read from its bytes, for the
// plainly written blocks that make up nearly all mail. Each rule below accepts only forms
// whose reading by the parser is known; anything else answers nothing and the caller parses
// the block, so the two readings never differ.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/mime/header_names.hpp"
#include "formats/mime/mime.hpp"
#include "util/text.hpp"

namespace vantrel::mime {

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

std::string known_header_name(std::string_view name) {
    static constexpr std::string_view kKnown[] = {
        "Subject",          "From",         "To",           "Cc",          "Bcc",
        "Date",             "Reply-To",     "Sender",       "Message-ID",  "In-Reply-To",
        "References",       "Comments",     "Keywords",     "Received",    "Return-Path",
        "MIME-Version",     "Content-Type", "Content-ID",   "Content-Transfer-Encoding",
        "Content-Disposition", "Content-Description", "Content-Language", "Content-Location",
        "List-Archive",     "List-Help",    "List-ID",      "List-Owner",  "List-Post",
        "List-Subscribe",   "List-Unsubscribe",
    };
    for (auto k : kKnown)
        if (same_header_name(k, name)) return std::string(k);
    return std::string(name);
}

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
    return s;
}

// Printable ASCII and tabs only.
bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A raw value (folding kept) with its line ends dropped and its ends trimmed; nothing unless
// it is plain ASCII.
std::optional<std::string> unfolded(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\n') out += c;
    if (!plain_ascii(out)) return std::nullopt;
    return std::string(trim_wsp(out));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool decode_q(std::string_view in, std::string& out) {
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=') {
            if (i + 2 >= in.size()) return false;
            const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c > 0x20 && c < 0x7f && c != '?') {
            out += c;
        } else {
            return false;
        }
    }
    return true;
}

// A whole word "=?utf-8?Q?…?=" (or B, or us-ascii) decoded onto `out`; false when the word is
// not such an encoded word.
bool decode_encoded_word(std::string_view word, std::string& out) {
    if (word.size() < 8 || !text::starts_with(word, "=?") || !text::ends_with(word, "?=")) return false;
    const std::string_view inner = word.substr(2, word.size() - 4);
    const size_t q1 = inner.find('?');
    if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return false;
    const std::string charset = text::to_lower_ascii(inner.substr(0, q1));
    const bool ascii = charset == "us-ascii";
    if (charset != "utf-8" && !ascii) return false;
    const char encoding = inner[q1 + 1];
    const std::string_view payload = inner.substr(q1 + 3);
    if (payload.empty()) return false;
    std::string bytes;
    if (encoding == 'Q' || encoding == 'q') {
        if (!decode_q(payload, bytes)) return false;
    } else if (encoding == 'B' || encoding == 'b') {
        // Padded, with zero bits after the last byte, as a clean encoder writes it.
        auto decoded = text::base64_decode_checked(payload);
        if (!decoded) return false;
        bytes = std::move(decoded).value();
    } else {
        return false;
    }
    // Line ends, controls and (in US-ASCII) 8-bit bytes are left to the parser.
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || (ascii && u >= 0x80)) return false;
    }
    out += bytes;
    return true;
}

// Text of unfolded ASCII with its encoded words decoded: an encoded word stands as a whole
// word, the space between two of them goes, any other space stays.
std::optional<std::string> decoded_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    bool last_encoded = false;
    std::string_view space;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && is_wsp(s[j])) ++j;
        space = s.substr(i, j - i);
        if (j == s.size()) {
            out += space;
            break;
        }
        size_t k = j;
        while (k < s.size() && !is_wsp(s[k])) ++k;
        const std::string_view word = s.substr(j, k - j);
        const bool encoded = word.find("=?") != std::string_view::npos || word.find("?=") != std::string_view::npos;
        if (encoded) {
            std::string decoded;
            if (!decode_encoded_word(word, decoded)) return std::nullopt;
            if (!last_encoded) out += space;
            out += decoded;
            last_encoded = true;
        } else {
            out += space;
            out += word;
            last_encoded = false;
        }
        i = k;
    }
    if (!text::valid_utf8(out)) return std::nullopt;
    return out;
}

bool atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

// Dot-separated runs of atext, none empty.
bool dot_atoms(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || atext(c); });
}

// local@domain with a dotted local part and a domain of letters, digits and hyphens; an
// international (xn--) domain is left to the parser, which writes it decoded.
bool plain_addr_spec(std::string_view s) {
    const size_t at = s.find('@');
    if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    if (!dot_atoms(local) || domain.empty() || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos)
        return false;
    if (!std::all_of(domain.begin(), domain.end(), [](char c) {
            return c == '.' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
        return false;
    return text::to_lower_ascii(domain).find("xn--") == std::string::npos;
}

// One mailbox: "addr", "<addr>", "Phrase <addr>" or "\"Quoted\" <addr>".
std::optional<Address> mailbox(std::string_view item) {
    Address a;
    const size_t lt = item.find('<');
    if (lt == std::string_view::npos) {
        if (!plain_addr_spec(item)) return std::nullopt;
        a.address = std::string(item);
        return a;
    }
    if (item.back() != '>' || item.find('<', lt + 1) != std::string_view::npos ||
        item.find('>') != item.size() - 1)
        return std::nullopt;
    const std::string_view addr = item.substr(lt + 1, item.size() - lt - 2);
    if (!plain_addr_spec(addr)) return std::nullopt;
    a.address = std::string(addr);
    std::string_view phrase = trim_wsp(item.substr(0, lt));
    if (!phrase.empty() && phrase.front() == '"') {
        if (phrase.size() < 2 || phrase.back() != '"') return std::nullopt;
        phrase = trim_wsp(phrase.substr(1, phrase.size() - 2));
        if (phrase.find('"') != std::string_view::npos) return std::nullopt;
    } else if (!std::all_of(phrase.begin(), phrase.end(), [](char c) { return is_wsp(c) || c == '.' || atext(c); })) {
        return std::nullopt;
    }
    if (phrase.empty()) return a;
    auto name = decoded_text(phrase);
    if (!name) return std::nullopt;
    if (!name->empty()) a.name = std::move(*name);
    return a;
}

// A list of mailboxes split on the commas outside quotes; groups, comments, routes and
// escapes are left to the parser.
std::optional<std::vector<Address>> address_list(std::string_view s) {
    std::vector<Address> out;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        const char c = i < s.size() ? s[i] : ',';
        if (c == '"') quoted = !quoted;
        if (c == '\\') return std::nullopt;
        if (quoted) continue;
        if (std::string_view("():;[]").find(c) != std::string_view::npos) return std::nullopt;
        if (c != ',') continue;
        const std::string_view item = trim_wsp(s.substr(start, i - start));
        if (item.empty()) return std::nullopt;
        auto a = mailbox(item);
        if (!a) return std::nullopt;
        out.push_back(std::move(*a));
        start = i + 1;
    }
    if (quoted) return std::nullopt;
    return out;
}

std::optional<unsigned> digits(std::string_view s, size_t min_len, size_t max_len) {
    if (s.size() < min_len || s.size() > max_len) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// "[Ddd, ]D Mon YYYY HH:MM[:SS] ±HHMM[ (Zone)]" as seconds since 1970; other forms (obsolete
// zones, two-digit years, out-of-range fields) are left to the parser.
std::optional<int64_t> plain_date(std::string_view s) {
    std::vector<std::string_view> words;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    static constexpr std::array<std::string_view, 7> kDays = {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"};
    static constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t w = 0;
    if (!words.empty() && std::find(kDays.begin(), kDays.end(), words[0]) != kDays.end()) ++w;
    if (words.size() - w != 5 && words.size() - w != 6) return std::nullopt;
    if (words.size() - w == 6) {
        const std::string_view zone = words[w + 5];
        if (zone.size() < 3 || zone.front() != '(' || zone.back() != ')' ||
            !std::all_of(zone.begin() + 1, zone.end() - 1, [](char c) { return c >= 'A' && c <= 'Z'; }))
            return std::nullopt;
    }
    const auto day = digits(words[w], 1, 2);
    const auto month_at = std::find(kMonthNames.begin(), kMonthNames.end(), words[w + 1]);
    const auto year = digits(words[w + 2], 4, 4);
    const std::string_view clock = words[w + 3], zone = words[w + 4];
    if (!day || month_at == kMonthNames.end() || !year || *year < 1970) return std::nullopt;
    if ((clock.size() != 5 && clock.size() != 8) || clock[2] != ':' || (clock.size() == 8 && clock[5] != ':'))
        return std::nullopt;
    const auto hour = digits(clock.substr(0, 2), 2, 2), minute = digits(clock.substr(3, 2), 2, 2);
    const auto second = clock.size() == 8 ? digits(clock.substr(6, 2), 2, 2) : std::optional<unsigned>(0);
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const auto zone_hours = digits(zone.substr(1, 2), 2, 2), zone_minutes = digits(zone.substr(3, 2), 2, 2);
    if (!hour || !minute || !second || !zone_hours || !zone_minutes || *hour > 23 || *minute > 59 || *second > 59 ||
        *zone_hours > 14 || *zone_minutes > 59)
        return std::nullopt;
    const auto month = static_cast<unsigned>(month_at - kMonthNames.begin()) + 1;
    static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*day < 1 || *day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    const int64_t offset = (static_cast<int64_t>(*zone_hours) * 60 + *zone_minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    return text::days_from_civil(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// "<local@domain>" with dotted atoms on both sides: its inside.
std::optional<std::string> plain_message_id(std::string_view s) {
    if (s.size() < 5 || s.front() != '<' || s.back() != '>') return std::nullopt;
    const std::string_view id = s.substr(1, s.size() - 2);
    const size_t at = id.find('@');
    if (at == std::string_view::npos || !dot_atoms(id.substr(0, at)) || !dot_atoms(id.substr(at + 1)))
        return std::nullopt;
    return std::string(id);
}

// Message ids separated by spaces, each plain.
std::optional<std::vector<std::string>> plain_message_ids(std::string_view s) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < s.size();) {
        while (i < s.size() && is_wsp(s[i])) ++i;
        if (i == s.size()) break;
        size_t j = i;
        while (j < s.size() && !is_wsp(s[j])) ++j;
        auto id = plain_message_id(s.substr(i, j - i));
        if (!id) return std::nullopt;
        ids.push_back(std::move(*id));
        i = j;
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

// A line end inside a mailbox (the parser keeps those in names); ends of lines right after a
// comma, before the first mailbox or after the last one are fine.
bool folded_inside_mailbox(std::string_view raw) {
    const std::string_view value = raw.substr(0, raw.find_last_not_of(" \t\r\n") + 1);
    char last = ',';  // the last character seen that is not white space or a line end
    bool quoted = false;
    for (char c : value) {
        if (c == '\r' || c == '\n') {
            if (quoted || last != ',') return true;
        } else if (!is_wsp(c)) {
            last = c;
            if (c == '"') quoted = !quoted;
        }
    }
    return false;
}

bool named_in(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_header_name(n, name); });
}

struct Field {
    std::string_view name;
    std::string_view raw;  // after the colon, through the line end of its last line
};

// The fields of a block of CRLF lines ended by an empty line; nothing on bare line ends,
// NULs, lines that are neither a field nor its continuation, or bytes past the empty line.
std::optional<std::vector<Field>> fields_of(std::string_view block) {
    std::vector<Field> fields;
    size_t at = 0;
    for (;;) {
        const size_t end = block.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = block.substr(at, end - at);
        if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
            return std::nullopt;
        if (line.empty()) {
            if (end + 2 != block.size()) return std::nullopt;
            return fields;
        }
        if (is_wsp(line.front())) {
            if (fields.empty()) return std::nullopt;
            Field& last = fields.back();
            last.raw = std::string_view(last.raw.data(), block.data() + end + 2 - last.raw.data());
        } else {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) return std::nullopt;
            const std::string_view name = line.substr(0, colon);
            if (!std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
            fields.push_back(Field{name, block.substr(at + colon + 1, end + 2 - (at + colon + 1))});
        }
        at = end + 2;
    }
}

}  // namespace

std::optional<EnvelopeHeaders> read_envelope_headers(std::string_view block, const EnvelopeNames& names) {
    auto fields = fields_of(block);
    if (!fields) return std::nullopt;
    static constexpr std::string_view kOwn[] = {"subject", "from", "to", "cc", "date", "message-id"};
    // A field of interest written twice is left to the parser.
    std::vector<std::string_view> seen;
    EnvelopeHeaders e;
    for (const Field& f : *fields) {
        const bool own = std::any_of(std::begin(kOwn), std::end(kOwn), [&](auto n) { return same_header_name(n, f.name); });
        const bool raw = named_in(names.raw, f.name);
        const bool text = named_in(names.text, f.name);
        if (!own && !raw && !text) continue;
        if (std::any_of(seen.begin(), seen.end(), [&](std::string_view n) { return same_header_name(n, f.name); }))
            return std::nullopt;
        seen.push_back(f.name);
        if (raw) {
            e.named.push_back(Header{known_header_name(f.name), std::string(f.raw), {}, {}});
            continue;
        }
        auto value = unfolded(f.raw);
        if (!value || value->empty()) return std::nullopt;
        if (text) {
            auto decoded = decoded_text(*value);
            if (!decoded) return std::nullopt;
            Header h{known_header_name(f.name), std::string(f.raw), std::string(trim_wsp(*decoded)), {}};
            if (same_header_name(f.name, "references") || same_header_name(f.name, "in-reply-to")) {
                auto ids = plain_message_ids(*value);
                if (!ids) return std::nullopt;
                h.ids = std::move(*ids);
            }
            e.named.push_back(std::move(h));
            continue;
        }
        if (same_header_name(f.name, "subject")) {
            e.subject = decoded_text(*value);
            if (!e.subject) return std::nullopt;
        } else if (same_header_name(f.name, "date")) {
            e.date_unix_seconds = plain_date(*value);
            if (!e.date_unix_seconds) return std::nullopt;
        } else if (same_header_name(f.name, "message-id")) {
            e.message_id = plain_message_id(*value);
            if (!e.message_id) return std::nullopt;
        } else {
            if (folded_inside_mailbox(f.raw)) return std::nullopt;
            auto list = address_list(*value);
            if (!list) return std::nullopt;
            if (same_header_name(f.name, "from")) e.from = std::move(list);
            else if (same_header_name(f.name, "to")) e.to = std::move(list);
            else e.cc = std::move(list);
        }
    }
    return e;
}

}  // namespace vantrel::mime
