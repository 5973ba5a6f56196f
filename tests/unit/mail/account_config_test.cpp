// The account registry: the allow rule for mail servers, the decoding of set_account_config's
// argument, and what each lookup answers.
#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "mail/imap_client/account_config.hpp"

namespace vantrel::account_config {
namespace {

// Runs the same from_json that decodes set_account_config's argument into fresh options. Its
// exceptions reach the caller.
SetAccountConfigOptions decode(const nlohmann::json& j) {
    SetAccountConfigOptions o;
    from_json(j, o);
    return o;
}

// Answers the ShapeError text, or "" when decoding succeeds. Exceptions of other types are not
// caught here.
std::string decode_error(const nlohmann::json& j) {
    try {
        decode(j);
    } catch (const json_record::ShapeError& e) {
        return e.text;
    }
    return "";
}

// A registration with fixed email domain "ac-test.fr". Ports and SMTP security are left unset so
// the registry's defaults apply.
SetAccountConfigOptions options(std::string imap, std::string smtp, std::optional<std::string> login = {}) {
    SetAccountConfigOptions o;
    o.imapHost = std::move(imap);
    o.smtpHost = std::move(smtp);
    o.emailDomain = "ac-test.fr";
    o.login = std::move(login);
    return o;
}

// The rows show that hosts are trimmed, lowercased and freed of trailing dots before the check.
// The build's ministry domain and names below it pass. Names ending in an "ac-<name>" label under
// .fr, .nc, .pf or .wf pass. A port, a path, a bare "ac-" label, another top level or a name that
// merely ends with the domain's text is refused.
TEST(AccountConfigAllowRule, Hosts) {
    const std::string ministry = config::settings::kMailMinistryDomain;
    const std::pair<std::string, bool> cases[] = {
        {ministry, true},
        {"IMAP." + ministry, true},
        {" Messagerie." + text::to_lower_ascii(ministry) + ".. ", true},
        {"x" + ministry, false},  // not below the domain
        {ministry + ":993", false},
        {"imap.ac-lyon.fr", true},
        {"imap.AC-LYON.FR.", true},
        {"ac-x.nc", true},
        {"ac-x.pf", true},
        {"ac-x.wf", true},
        {"ac-x.de", false},
        {"ac-.fr", false},         // the prefix alone
        {"imap.ac-lyon.fr:993", false},
        {"imap.ac-lyon.fr/path", false},
        {"acx-lyon.fr", false},
        {"fr", false},
        {"", false},
        {" . ", false},
        {"example.org", false},
        {"localhost", true},       // the unit tests link the test variant's seam
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(is_allowed_academic_host(host), allowed) << host;
}

TEST(AccountConfigOptions, Decoding) {
    // Keys the options do not know are ignored, and absent optional fields stay empty.
    auto o = decode({{"imapHost", "h"}, {"smtpHost", "s"}, {"emailDomain", "d"}, {"other", 1}});
    EXPECT_FALSE(o.imapPort);
    EXPECT_FALSE(o.login);
    // The array form is positional: IMAP host, IMAP port, SMTP host, SMTP port, SMTP security,
    // email domain, login.
    o = decode(nlohmann::json::array({"h", 143, "s", 465, "ssl", "d", "me"}));
    EXPECT_EQ(o.imapPort, 143);
    EXPECT_EQ(o.login, "me");
    // An explicit null is read like an absent field.
    o = decode({{"imapHost", "h"}, {"smtpHost", "s"}, {"emailDomain", "d"}, {"login", nullptr}, {"imapPort", nullptr}});
    EXPECT_FALSE(o.login);

    // Each error names the field or the value and the expected type. Ports must fit in 0..65535,
    // and a port given as a string is refused rather than converted.
    const std::pair<nlohmann::json, std::string> errors[] = {
        {{{"smtpHost", "s"}, {"emailDomain", "d"}}, "missing field `imapHost`"},
        {{{"imapHost", "h"}, {"smtpHost", "s"}}, "missing field `emailDomain`"},
        {{{"imapHost", 5}, {"smtpHost", "s"}, {"emailDomain", "d"}}, "invalid type: integer `5`, expected a string"},
        {{{"imapHost", "h"}, {"imapPort", 70000}, {"smtpHost", "s"}, {"emailDomain", "d"}},
         "invalid value: integer `70000`, expected u16"},
        {{{"imapHost", "h"}, {"smtpPort", -1}, {"smtpHost", "s"}, {"emailDomain", "d"}},
         "invalid value: integer `-1`, expected u16"},
        {{{"imapHost", "h"}, {"smtpPort", "587"}, {"smtpHost", "s"}, {"emailDomain", "d"}},
         "invalid type: string \"587\", expected u16"},
        {nlohmann::json::array({"h", 993}), "invalid length 2, expected struct SetAccountConfigOptions with 7 elements"},
        {"text", "invalid type: string \"text\", expected struct SetAccountConfigOptions"},
    };
    for (const auto& [j, text] : errors) EXPECT_EQ(decode_error(j), text) << j.dump();
}

TEST(AccountConfigRegistry, StoredValues) {
    struct Case {
        std::optional<std::string> security;
        std::optional<uint16_t> imap_port, smtp_port;
        std::string stored_security;
        uint16_t stored_imap, stored_smtp;
    };
    // Security is trimmed and lowercased, and "ssl" stays "ssl". "tls" and "starttls" are both
    // stored as "starttls", and blank or absent security falls back to it. A port of 0 or no port
    // gives 993 for IMAP and 587 for SMTP.
    const Case cases[] = {
        {"SSL", {}, {}, "ssl", 993, 587},       {" ssl ", 0, 0, "ssl", 993, 587},
        {"tls", 143, 465, "starttls", 143, 465}, {"STARTTLS", {}, {}, "starttls", 993, 587},
        {"", {}, {}, "starttls", 993, 587},      {std::nullopt, {}, {}, "starttls", 993, 587},
    };
    for (const auto& c : cases) {
        Registry r;
        // The IMAP host is stored only trimmed, keeping its case and trailing dot, while the email
        // domain is stored trimmed and lowercased.
        auto o = options(" imap.AC-Lyon.fr. ", "smtp.ac-lyon.fr");
        o.smtpSecurity = c.security;
        o.imapPort = c.imap_port;
        o.smtpPort = c.smtp_port;
        o.emailDomain = "  AC-Lyon.FR ";
        ASSERT_TRUE(set_account_config(o, r));
        const auto stored = current(r);
        EXPECT_EQ(stored.smtp_security, c.stored_security);
        EXPECT_EQ(stored.imap_port, c.stored_imap);
        EXPECT_EQ(stored.smtp_port, c.stored_smtp);
        EXPECT_EQ(stored.imap_host, "imap.AC-Lyon.fr.");
        EXPECT_EQ(stored.email_domain, "ac-lyon.fr");
    }
}

TEST(AccountConfigRegistry, LoginsAndFallbacks) {
    Registry r;
    // An empty registry answers the build's default both as the current account and for any login.
    EXPECT_EQ(current(r), AccountConfig::legacy_default());
    EXPECT_EQ(for_login("anyone", r), AccountConfig::legacy_default());

    // The login is trimmed and lowercased when stored. Lookups normalise the same way, so the
    // padded upper-case login at the next lookups finds it.
    ASSERT_TRUE(set_account_config(options("imap.ac-a.fr", "smtp.ac-a.fr", " Directrice@AC-A.fr "), r));
    // A registration without a login becomes the current one but leaves the entry kept for the
    // earlier login.
    ASSERT_TRUE(set_account_config(options("imap.ac-b.fr", "smtp.ac-b.fr"), r));
    EXPECT_EQ(for_login("directrice@ac-a.fr", r).imap_host, "imap.ac-a.fr");
    EXPECT_EQ(for_login("  DIRECTRICE@ac-a.FR", r).imap_host, "imap.ac-a.fr");
    EXPECT_EQ(for_login("ecole@ac-b.fr", r).imap_host, "imap.ac-b.fr");
    EXPECT_EQ(current(r).imap_host, "imap.ac-b.fr");

    // Whitespace only, empty and absent logins all count as no login: only the current account
    // changes.
    for (std::optional<std::string> blank : {std::optional<std::string>("   "), std::optional<std::string>(""),
                                             std::optional<std::string>()}) {
        ASSERT_TRUE(set_account_config(options("imap.ac-c.fr", "smtp.ac-c.fr", blank), r));
        EXPECT_EQ(current(r).imap_host, "imap.ac-c.fr");
        EXPECT_EQ(for_login("directrice@ac-a.fr", r).imap_host, "imap.ac-a.fr");
    }

    // One refused host refuses the whole registration.
    EXPECT_FALSE(set_account_config(options("imap.ac-d.fr", "smtp.example.org"), r));
    // A refused registration that carries a login does not replace that login's earlier entry, and
    // the current account stays as it was.
    EXPECT_FALSE(set_account_config(options("evil.example.org", "smtp.ac-d.fr", "directrice@ac-a.fr"), r));
    EXPECT_EQ(current(r).imap_host, "imap.ac-c.fr");
    EXPECT_EQ(for_login("directrice@ac-a.fr", r).imap_host, "imap.ac-a.fr");
}

// The default must be usable as is: fixed ports and security, the build's IMAP host, and both
// hosts passing the allow rule.
TEST(AccountConfigRegistry, TheDefaultIsTheBuildsAndAllowed) {
    const auto d = AccountConfig::legacy_default();
    EXPECT_EQ(d.imap_port, 993);
    EXPECT_EQ(d.smtp_port, 587);
    EXPECT_EQ(d.smtp_security, "starttls");
    EXPECT_EQ(d.imap_host, config::settings::kMailDefaultImapHost);
    EXPECT_TRUE(is_allowed_academic_host(d.imap_host));
    EXPECT_TRUE(is_allowed_academic_host(d.smtp_host));
    EXPECT_EQ(default_smtp_security(), "starttls");
}

}  // namespace
}  // namespace vantrel::account_config
