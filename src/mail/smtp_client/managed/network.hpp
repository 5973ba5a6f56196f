// The network step of the managed send behind one interface, and its implementation for the
// command: the password resolved once and kept for the Sent copy of the same call, the
// account's SMTP transport, the submission, and the sorting of its failure into "not
// attempted", "rejected" or "unknown".
#pragma once

#include <optional>
#include <string>

#include "mail/smtp_client/prepare.hpp"
#include "mail/smtp_client/records.hpp"

namespace vantrel::smtp_client::managed {

struct SubmitOutcome {
    enum class Case { Accepted, NotAttempted, Rejected, Unknown };
    Case outcome = Case::Unknown;
    SendResult failure;  // the three failure cases
};

// How a failure of send_with is settled: a transport that could not be built, or a failure of
// kind "tls", "auth", "connect" or an internal client error, was never handed to the server;
// "permanent" and "transient" are the server's refusal; anything else is undecided.
SubmitOutcome::Case classify_failure(const SendResult& failure);

class Transport {
public:
    virtual ~Transport() = default;
    virtual SubmitOutcome submit(const SendMailOptions& options, const PreparedMail& prepared) = 0;
    // The password the submission resolved, for the Sent copy; nothing before.
    virtual std::optional<std::string> password() const = 0;
};

// One per command call.
class Network final : public Transport {
public:
    SubmitOutcome submit(const SendMailOptions& options, const PreparedMail& prepared) override;
    std::optional<std::string> password() const override { return password_; }

private:
    std::optional<std::string> password_;
};

}  // namespace vantrel::smtp_client::managed
