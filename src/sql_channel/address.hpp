// The address of a MySQL server database, "mysql://user:password@host[:port]/database" in URL
// syntax (user, password and database percent-decoded; port 3306 when absent), and the rule
// that keeps its password out of every text: an address shown anywhere shows "***" in place
// of the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::sql_channel {

struct MysqlAddress {
    std::string user;
    std::string password;
    std::string host;  // an IPv6 address without its brackets
    unsigned port = 3306;
    std::string database;
};

// `rest` is the address after "mysql:". Nothing when it is not of the form above (no "//", no
// host, a port that is no number from 1 to 65535, no database, a query or fragment, a NUL).
std::optional<MysqlAddress> parse_mysql_address(std::string_view rest);

// The address as it may be shown: a "mysql:" address with its password replaced by "***"
// (everything that may be one, when the address does not read as one); any other unchanged.
std::string shown_address(std::string_view address);

// `text` with every occurrence of `secret` replaced by "***" (unchanged for an empty secret).
std::string without_secret(std::string text, std::string_view secret);

}  // namespace vantrel::sql_channel
