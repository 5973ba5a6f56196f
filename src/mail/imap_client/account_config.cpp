/*
 * Keeps the mail servers' settings, checking that every host belongs to an allowed academic
 * domain. from_json reads the command's options from a JSON array or object; Registry::set
 * validates both hosts, normalises security, ports, domain and login, and stores the result either
 * as the current config or under the login; current and for_login read it back, falling back to
 * legacy_default when nothing is stored. The registry's three methods all take its mutex. The
 * set_account_config command answers whether the settings were accepted.
 */
#include "mail/imap_client/account_config.hpp"

#include <cstdio>

#include "config/build_settings.hpp"
#include "config/test_peers.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::account_config {

namespace {

using json_record::ShapeError;

// The order matches set_field's cases and the positions of the array form.
constexpr std::string_view kFields[] = {"imapHost", "imapPort", "smtpHost", "smtpPort",
                                        "smtpSecurity", "emailDomain", "login"};

std::string text_field(const nlohmann::json& v) {
    if (!v.is_string()) throw ShapeError{json_record::invalid_type(v, "a string")};
    return v.get<std::string>();
}

// Null gives no port; only integers from 0 to 65535 pass, e.g. 70000 gives "invalid value: integer
// `70000`, expected u16", and a float is a type error.
std::optional<uint16_t> port_field(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_integer() && !v.is_number_unsigned()) throw ShapeError{json_record::invalid_type(v, "u16")};
    // In nlohmann::json unsigned numbers also count as integers, so only signed values are tested
    // for sign, before the unsigned read would wrap them.
    const bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (negative || v.get<uint64_t>() > 65535)
        throw ShapeError{"invalid value: integer `" + v.dump() + "`, expected u16"};
    return static_cast<uint16_t>(v.get<uint64_t>());
}

std::optional<std::string> optional_text(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return text_field(v);
}

// Stores field `index` of the record from `v`.
void set_field(SetAccountConfigOptions& o, size_t index, const nlohmann::json& v) {
    switch (index) {
        case 0: o.imapHost = text_field(v); break;
        case 1: o.imapPort = port_field(v); break;
        case 2: o.smtpHost = text_field(v); break;
        case 3: o.smtpPort = port_field(v); break;
        case 4: o.smtpSecurity = optional_text(v); break;
        case 5: o.emailDomain = text_field(v); break;
        case 6: o.login = optional_text(v); break;
    }
}

bool is_required(size_t index) { return index == 0 || index == 2 || index == 5; }

}  // namespace

// out is reset first so absent object fields keep their defaults. The array form needs all seven
// positions, so a null host there is a type error; in the object form only imapHost, smtpHost and
// emailDomain are required and unknown keys are ignored.
void from_json(const nlohmann::json& j, SetAccountConfigOptions& out) {
    out = SetAccountConfigOptions{};
    if (j.is_array()) {
        if (j.size() != std::size(kFields))
            throw ShapeError{"invalid length " + std::to_string(j.size()) +
                             ", expected struct SetAccountConfigOptions with 7 elements"};
        for (size_t i = 0; i < std::size(kFields); ++i) set_field(out, i, j[i]);
        return;
    }
    if (!j.is_object()) throw ShapeError{json_record::invalid_type(j, "struct SetAccountConfigOptions")};
    for (size_t i = 0; i < std::size(kFields); ++i) {
        auto it = j.find(std::string(kFields[i]));
        if (it == j.end()) {
            if (is_required(i)) throw ShapeError{"missing field `" + std::string(kFields[i]) + "`"};
            continue;
        }
        set_field(out, i, *it);
    }
}

AccountConfig AccountConfig::legacy_default() {
    return AccountConfig{config::settings::kMailDefaultImapHost, 993,         config::settings::kMailDefaultSmtpHost,
                         587,                                    "starttls",  config::settings::kMailDefaultEmailDomain};
}

std::string_view default_smtp_security() { return "starttls"; }

std::string normalize_login(std::string_view login) { return unicode::to_lower(unicode::trim(login)); }

// Trims, drops trailing dots and lower-cases ASCII, then accepts localhost when test peers allow
// it, the ministry domain or any subdomain of it, or a host whose last label is fr, nc, pf or wf
// and whose second-to-last label starts with the academy prefix and is longer than it.
bool is_allowed_academic_host(std::string_view host) {
    std::string h = unicode::trim(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty()) return false;
    h = text::to_lower_ascii(h);
    if (h == "localhost" && test_peers::localhost_allowed()) return true;
    const std::string domain = config::settings::kMailMinistryDomain;
    if (h == domain || text::ends_with(h, "." + domain)) return true;
    // Splits on dots: "mail.x.fr" gives mail, x, fr; a single label such as "fr" is refused.
    std::vector<std::string_view> labels;
    std::string_view rest = h;
    for (;;) {
        const size_t dot = rest.find('.');
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (labels.size() < 2) return false;
    const std::string_view top = labels.back();
    if (top != "fr" && top != "nc" && top != "pf" && top != "wf") return false;
    const std::string_view second = labels[labels.size() - 2];
    const std::string_view prefix = config::settings::kMailAcademyPrefix;
    return second.size() >= 4 && second.size() > prefix.size() && text::starts_with(second, prefix);
}

bool Registry::set(const SetAccountConfigOptions& o) {
    const std::string imap_host = unicode::trim(o.imapHost);
    const std::string smtp_host = unicode::trim(o.smtpHost);
    // Both trimmed hosts must pass; a refusal is logged with both hosts and changes nothing.
    if (!is_allowed_academic_host(imap_host) || !is_allowed_academic_host(smtp_host)) {
        std::fprintf(stderr, "set_account_config refuse : host hors allowlist academique (imap='%s', smtp='%s')\n",
                     imap_host.c_str(), smtp_host.c_str());
        return false;
    }
    AccountConfig config;
    config.imap_host = imap_host;
    config.smtp_host = smtp_host;
    // Only "ssl", in any case and spacing, is kept; every other value, absent included, becomes
    // "starttls".
    config.smtp_security =
        unicode::to_lower(unicode::trim(o.smtpSecurity.value_or(std::string(default_smtp_security())))) == "ssl"
            ? "ssl"
            : "starttls";
    config.email_domain = unicode::to_lower(unicode::trim(o.emailDomain));
    // A missing port or 0 takes the default: 993 for IMAP, 587 for SMTP.
    config.imap_port = o.imapPort.value_or(0) == 0 ? 993 : *o.imapPort;
    config.smtp_port = o.smtpPort.value_or(0) == 0 ? 587 : *o.smtpPort;
    // Logins are trimmed and lower-cased, so " User@X " and "user@x" share an entry; no login or a
    // blank one replaces the current config instead.
    const std::string login = o.login ? normalize_login(*o.login) : std::string();
    std::lock_guard guard(mutex_);
    if (login.empty()) current_ = std::move(config);
    else by_login_[login] = std::move(config);
    return true;
}

AccountConfig Registry::current() const {
    std::lock_guard guard(mutex_);
    return current_ ? *current_ : AccountConfig::legacy_default();
}

AccountConfig Registry::for_login(std::string_view login) const {
    const std::string key = normalize_login(login);
    std::lock_guard guard(mutex_);
    // An empty login or one without its own entry falls back to the current config, then to the
    // built-in default.
    if (!key.empty())
        if (auto it = by_login_.find(key); it != by_login_.end()) return it->second;
    return current_ ? *current_ : AccountConfig::legacy_default();
}

// Never destroyed: watcher threads may still read it while the process exits.
Registry& registry() {
    static Registry& r = *new Registry;
    return r;
}

bool set_account_config(const SetAccountConfigOptions& options, Registry& r) { return r.set(options); }
AccountConfig current(const Registry& r) { return r.current(); }
AccountConfig for_login(std::string_view login, const Registry& r) { return r.for_login(login); }

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"set_account_config", "account_config", commands::Mode::Immediate, nullptr, {"opts"}, "boolean",
                [](CommandCall& call) -> Result<Json> {
                    auto options = call.arg<SetAccountConfigOptions>("opts");
                    return Json(set_account_config(options));
                }},
    };
}

}  // namespace vantrel::account_config
