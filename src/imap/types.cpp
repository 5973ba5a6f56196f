/*
 * Implements the response records declared in the header. Flags and name attributes are matched
 * against fixed tables. INTERNALDATE text is converted to and from a DateTime, and each Fetch
 * accessor returns its first attribute of a given kind. One flag table serves both directions, so
 * Flag::from, text and debug agree on spellings. Dates are parsed into a UTC instant plus the
 * offset they were written with, and are formatted back in that offset through a days-to-civil
 * conversion.
 */
#include "imap/types.hpp"

#include <array>
#include <cstdio>

#include "util/text.hpp"

namespace vantrel::imap {

namespace {

struct SystemFlag {
    std::string_view text;
    Flag::Kind kind;
    std::string_view name;
};

// Searched front to back, by text when parsing and by kind when printing. Custom has no row, so
// text() and debug() fall through to the stored custom text for it.
constexpr std::array<SystemFlag, 7> kSystemFlags{{
    {"\\Seen", Flag::Kind::Seen, "Seen"},
    {"\\Answered", Flag::Kind::Answered, "Answered"},
    {"\\Flagged", Flag::Kind::Flagged, "Flagged"},
    {"\\Deleted", Flag::Kind::Deleted, "Deleted"},
    {"\\Draft", Flag::Kind::Draft, "Draft"},
    {"\\Recent", Flag::Kind::Recent, "Recent"},
    {"\\*", Flag::Kind::MayCreate, "MayCreate"},
}};

// Index m-1 gives the month name; parsing matches it without regard to case, and formatting writes
// it as shown.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Converts a day count since 1970-01-01 into a Gregorian date. Years are counted from March inside
// 400-year eras, so the leap day falls at the end of each counted year. Trace for z=0: the
// March-based count gives year 1969, day 306 of it and mp=10, so d=1 and m=1; the last step moves
// January into the next year, giving 1970-01-01. Negative z is handled by the floored era
// division.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads exactly count ASCII digits from position at; on false, out may already hold a partial
// value.
bool digits(std::string_view s, size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// The result has an empty custom string, so two system flags compare equal by kind alone.
std::optional<Flag> Flag::system(std::string_view text) {
    for (const auto& f : kSystemFlags)
        if (f.text == text) return Flag{f.kind, {}};
    return std::nullopt;
}

Flag Flag::from(std::string_view text) {
    if (auto f = system(text)) return *f;
    return make_custom(std::string(text));
}

std::string Flag::text() const {
    for (const auto& f : kSystemFlags)
        if (f.kind == kind) return std::string(f.text);
    return custom;
}

std::string Flag::debug() const {
    for (const auto& f : kSystemFlags)
        if (f.kind == kind) return std::string(f.name);
    return "Custom(" + text::quoted_literal(custom) + ")";
}

// Compares a lowercased copy, but the Custom branch keeps the server's spelling: "\NoSelect"
// becomes NoSelect, while "\HasChildren" stays Custom as sent.
NameAttribute NameAttribute::system(std::string_view text) {
    const std::string lower = text::to_lower_ascii(text);
    if (lower == "\\noinferiors") return {Kind::NoInferiors, {}};
    if (lower == "\\noselect") return {Kind::NoSelect, {}};
    if (lower == "\\marked") return {Kind::Marked, {}};
    if (lower == "\\unmarked") return {Kind::Unmarked, {}};
    return {Kind::Custom, std::string(text)};
}

std::optional<DateTime> parse_internal_date(std::string_view s) {
    // day: one or two digits, possibly after a blank
    size_t i = 0;
    // Only one leading blank is skipped, which admits a space-padded day such as " 7-Jul-1996".
    if (i < s.size() && s[i] == ' ') ++i;
    int day = 0;
    // Two digits are tried first, so "17" is not read as 1 with a stray 7.
    if (digits(s, i, 2, day)) i += 2;
    else if (digits(s, i, 1, day)) i += 1;
    else return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    if (i + 3 > s.size()) return std::nullopt;
    const std::string month_text = text::to_lower_ascii(s.substr(i, 3));
    unsigned month = 0;
    for (unsigned m = 0; m < kMonths.size(); ++m)
        if (text::to_lower_ascii(kMonths[m]) == month_text) month = m + 1;
    if (month == 0) return std::nullopt;
    i += 3;
    int year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
    // The year must be exactly four digits after the dash; afterwards i rests on the blank before
    // the time.
    if (i >= s.size() || s[i] != '-' || !digits(s, i + 1, 4, year)) return std::nullopt;
    i += 5;
    // The time is fixed HH:MM:SS after the blank; each bounds test before a ':' keeps that index
    // in range.
    if (i >= s.size() || s[i] != ' ' || !digits(s, i + 1, 2, hour) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, minute) || i + 6 >= s.size() || s[i + 6] != ':' || !digits(s, i + 7, 2, second))
        return std::nullopt;
    i += 9;
    // The zone must be exactly the last six characters, " +HHMM" or " -HHMM"; any trailing text
    // rejects the whole date.
    if (i + 6 != s.size() || s[i] != ' ' || (s[i + 1] != '+' && s[i + 1] != '-') || !digits(s, i + 2, 2, zh) ||
        !digits(s, i + 4, 2, zm))
        return std::nullopt;
    // February is listed with 29 days so the table admits the leap day; the next check rejects it
    // again in non-leap years.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return std::nullopt;
    // A second of 60 is accepted (a leap second); zone hours are limited only by their two digits.
    if (hour > 23 || minute > 59 || second > 60 || zm > 59) return std::nullopt;
    const int32_t offset = (s[i + 1] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
    // This is the wall time treated as UTC, and subtracting the offset gives the instant. For
    // -0700, 02:44:25 local becomes 09:44:25 UTC.
    const int64_t local = text::days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                          minute * 60 + second;
    return DateTime{local - offset, offset};
}

std::string format_internal_date(const DateTime& date) {
    const int64_t local = date.unix_seconds + date.offset_seconds;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    // Division truncates toward zero, so before 1970 the remainder is negative; borrowing a day
    // keeps secs in 0..86399. Example: local -1 gives days -1 and secs 86399, which is 1969-12-31
    // 23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    const int32_t off = date.offset_seconds;
    // The sign is printed on its own, and hours and minutes come from the magnitude, so -19800
    // prints "-0530".
    const int32_t abs_off = off < 0 ? -off : off;
    char out[64];
    std::snprintf(out, sizeof out, "%02u-%s-%04lld %02lld:%02lld:%02lld %c%02d%02d", d,
                  std::string(kMonths[m - 1]).c_str(), static_cast<long long>(y), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60), off < 0 ? '-' : '+',
                  abs_off / 3600, abs_off / 60 % 60);
    return out;
}

// Only attributes carrying data count. A BODY[] item is a BodySection with no section path, and
// the first match in attribute order wins.
std::optional<std::string_view> Fetch::body() const {
    for (const auto& a : attributes) {
        if (!a.data) continue;
        if (a.kind == Attribute::Kind::Rfc822) return a.data;
        if (a.kind == Attribute::Kind::BodySection && !a.section) return a.data;
    }
    return std::nullopt;
}

std::optional<std::string_view> Fetch::header() const {
    static const SectionPath kHeader = SectionPath::full(MessageSection::Header);
    for (const auto& a : attributes) {
        if (!a.data) continue;
        if (a.kind == Attribute::Kind::Rfc822Header) return a.data;
        if (a.kind == Attribute::Kind::BodySection && a.section && *a.section == kHeader) return a.data;
    }
    return std::nullopt;
}

std::optional<std::string_view> Fetch::section(const SectionPath& path) const {
    for (const auto& a : attributes)
        if (a.kind == Attribute::Kind::BodySection && a.data && a.section && *a.section == path) return a.data;
    return std::nullopt;
}

// The first Envelope attribute is returned even when its pointer is empty. The object stays owned
// by the attribute, so the pointer is valid only while this Fetch lives.
const Envelope* Fetch::envelope() const {
    for (const auto& a : attributes)
        if (a.kind == Attribute::Kind::Envelope) return a.envelope.get();
    return nullptr;
}

const BodyStructure* Fetch::bodystructure() const {
    for (const auto& a : attributes)
        if (a.kind == Attribute::Kind::BodyStructure) return a.body.get();
    return nullptr;
}

// Only the first INTERNALDATE is tried; if it does not parse, the result is nothing even when a
// later one would.
std::optional<DateTime> Fetch::internal_date() const {
    for (const auto& a : attributes)
        if (a.kind == Attribute::Kind::InternalDate) return parse_internal_date(a.text);
    return std::nullopt;
}

bool Fetch::has_flags() const {
    for (const auto& a : attributes)
        if (a.kind == Attribute::Kind::Flags) return true;
    return false;
}

// The first occurrence keeps its position, and a repeated capability is dropped.
void Capabilities::add(Capability c) {
    if (!has(c)) items_.push_back(c);
}

bool Capabilities::has(const Capability& c) const {
    for (const auto& item : items_)
        if (item == c) return true;
    return false;
}

// "AUTH=" alone is too short and falls through to the atom lookup, so an empty mechanism is never
// matched as Auth. Example: "auth=PLAIN" looks up Auth with "PLAIN".
bool Capabilities::has_str(std::string_view name) const {
    if (text::to_lower_ascii(name) == "imap4rev1") return has(Capability{Capability::Kind::Imap4rev1, {}});
    if (name.size() >= 6 && text::to_lower_ascii(name.substr(0, 5)) == "auth=")
        return has(Capability{Capability::Kind::Auth, name.substr(5)});
    return has(Capability{Capability::Kind::Atom, name});
}

}  // namespace vantrel::imap
