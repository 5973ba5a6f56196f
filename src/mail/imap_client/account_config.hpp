// Which IMAP and SMTP servers serve a mail account. The interface registers the director's and
// the school's configurations at each start (nothing is kept on disk); every mail operation
// reads them back. Only servers of the education administration are accepted.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::account_config {

struct AccountConfig {
    std::string imap_host;      // trimmed, case kept
    uint16_t imap_port = 993;   // implicit TLS
    std::string smtp_host;      // trimmed, case kept
    uint16_t smtp_port = 587;
    std::string smtp_security;  // "ssl" or "starttls"
    std::string email_domain;   // trimmed, lower-cased

    // The build's default servers, used while nothing registered applies.
    static AccountConfig legacy_default();
    bool operator==(const AccountConfig&) const = default;
};

// The argument `opts` of set_account_config (an object, or an array of the seven values in
// this order). Keys not listed are ignored.
struct SetAccountConfigOptions {
    std::string imapHost;
    std::optional<uint16_t> imapPort;
    std::string smtpHost;
    std::optional<uint16_t> smtpPort;
    std::optional<std::string> smtpSecurity;
    std::string emailDomain;
    std::optional<std::string> login;
};

// Throws json_record::ShapeError ("missing field `imapHost`", "invalid type: …", …).
void from_json(const nlohmann::json& j, SetAccountConfigOptions& out);

// The configurations registered in this process: one without a login, and one per login.
class Registry {
public:
    bool set(const SetAccountConfigOptions& options);
    AccountConfig current() const;
    AccountConfig for_login(std::string_view login) const;

private:
    mutable std::mutex mutex_;
    std::optional<AccountConfig> current_;
    std::unordered_map<std::string, AccountConfig> by_login_;
};

// The process-wide registry.
Registry& registry();

// Registers the configuration (for the login when one is given, else as the current one).
// False, with a line on standard error and nothing changed, when a host is not allowed.
bool set_account_config(const SetAccountConfigOptions& options, Registry& r = registry());

// The configuration registered without a login, else the default.
AccountConfig current(const Registry& r = registry());
// The configuration of the login, else current().
AccountConfig for_login(std::string_view login, const Registry& r = registry());

// A host of the ministry's education domain, or of a regional academy ("ac-x.fr", under the
// fr, nc, pf and wf top-level domains). A host with a port or a path never passes.
bool is_allowed_academic_host(std::string_view host);

std::string_view default_smtp_security();

// A login as it keys process-wide maps: trimmed, then lower-cased (full Unicode).
std::string normalize_login(std::string_view login);

// The command set_account_config.
std::vector<commands::Command> commands();

}  // namespace vantrel::account_config
