// Mail addresses of outgoing messages: the mailbox grammar the message builder accepts (a
// display name followed by an address in angle brackets, or a bare address) and the split of
// a recipient field into its entries. Strict where a lenient reader would lose a recipient:
// "a@x.fr; b@y.fr" is not one mailbox list, and a word without "@" is no address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vantrel::mime {

// A local part and a domain, each as written (a quoted local part keeps its quotes and
// escapes, a domain literal its brackets).
struct MailAddress {
    std::string local;
    std::string domain;
    std::string text() const { return local + "@" + domain; }
    bool operator==(const MailAddress&) const = default;
};

struct Mailbox {
    std::optional<std::string> name;  // unquoted and unescaped; none when absent or empty
    MailAddress address;
    bool operator==(const Mailbox&) const = default;
};

inline constexpr size_t kMaxLocalPartBytes = 64;
inline constexpr size_t kMaxDomainBytes = 255;

// One mailbox. White space around it is ignored; the local part is a dot-atom or a quoted
// string of at most 64 bytes; the domain a name of labels or an address literal. Error: a
// French description of what does not fit.
Result<Mailbox> parse_mailbox(std::string_view text);
// Mailboxes separated by commas (commas inside quotes or angle brackets do not separate);
// every element must be a mailbox, an empty one included.
Result<std::vector<Mailbox>> parse_mailbox_list(std::string_view text);

// Whether `domain` is a domain as parse_mailbox reads it.
bool valid_domain(std::string_view domain);
// Whether `local` is a dot-atom, or a quoted string whose every double quote inside is
// preceded by a backslash and every backslash followed by a character from space to "~";
// any length.
bool valid_local_part(std::string_view local);

// The entries of a recipient field: split at "," and ";" outside double quotes and angle
// brackets (a backslash inside quotes escapes the next character); quotes and backslashes
// stay; each entry trimmed of white space, empty ones dropped.
std::vector<std::string> split_recipients_field(std::string_view field);

}  // namespace vantrel::mime
