#include "mail/smtp_client/transport.hpp"

#include "mail/smtp_client/classify.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {

bool is_implicit_tls(std::string_view security) { return text::to_lower_ascii(security) == "ssl"; }

Expected<Transport, SmtpError> configure(const std::string& host, uint16_t port, bool ssl, std::string login,
                                         std::string password) {
    auto client = SmtpClient::build(host, ssl ? Security::ImplicitTls : Security::StartTls);
    if (!client) return fail(std::move(client).error());
    client.value().set_port(port);
    client.value().set_credentials(std::move(login), std::move(password));
    return Transport{std::move(client.value()), port, ssl};
}

std::optional<std::string> long_recipient_error(const SmtpError& error, const std::vector<std::string>& recipients) {
    const std::string kind = classify_smtp_error(error);
    if (kind != "permanent" && kind != "transient") return std::nullopt;
    for (const auto& to : recipients) {
        const auto at = to.rfind('@');
        const size_t local = at == std::string::npos ? to.size() : at;
        if (local > 64)
            return text::fill("SMTP_LONG_RECIPIENT({}): {}", {std::to_string(error.code.value_or(0)), error.display()});
    }
    return std::nullopt;
}

}  // namespace vantrel::smtp_client
