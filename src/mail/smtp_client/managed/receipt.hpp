// The attempt receipt: one row of smtp_attempt_receipts per attempt token, sealed by a proof
// hash over every fact, each new version written over the one it replaces by a compare-and-swap
// on that hash, so that no writer skips a version and a row edited by hand no longer verifies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

// The creation batch of the table and its index (also the interface's schema).
extern const std::string_view kReceiptsSchema;

// The proof hash's domain tag: 31 printable characters and a zero byte.
extern const std::string_view kProofTag;

struct Receipt {
    std::string token;
    int64_t outbox_id = 0;
    std::string client_msg_id;
    std::string school_id;
    std::string account;
    std::string request_hash;
    std::string message_id;
    bool school_account = false;
    std::optional<std::string> sent_scope_json;
    std::optional<std::string> archive_folder;
    std::string sent_payload;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::string smtp_outcome = "unknown";
    std::optional<std::string> failure_kind;
    std::optional<std::string> archive_outcome;
    std::optional<std::string> archive_target;
    std::optional<std::string> archive_mime;  // bytes
    std::string proof_hash;

    bool operator==(const Receipt&) const = default;

    // The 64-hex seal of the other fields, or "smtp_receipt_unavailable".
    Result<std::string> compute_hash() const;
    // The proof text the seal hashes (tag, the 17 facts as JSON, the archive bytes' digest).
    Result<std::string> proof_input() const;
    // The receipt with its proof_hash replaced by compute_hash().
    static Result<Receipt> seal(Receipt receipt);
    bool coherent() const;
};

// Whether `next` may replace `previous`.
bool monotone(const Receipt& previous, const Receipt& next);

// "smtp_schema_missing" when smtp_outbox has no attempt_token column or the table cannot be made.
Result<Unit> ensure_schema(db::Connection& conn);

// The receipt of `token`, nothing when there is none; "smtp_receipt_unavailable" or
// "smtp_receipt_inconsistent".
Result<std::optional<Receipt>> load_receipt(db::Connection& conn, std::string_view token);

// Advances the stored receipt from `previous` to `next` in an immediate transaction.
Result<Unit> write_receipt(db::Connection& conn, const Receipt& previous, const Receipt& next);

// The answer of an attempt replayed from its receipt.
ManagedSendResult from_receipt(const ManagedSendRequest& request, const Receipt& receipt, bool committed);

}  // namespace vantrel::smtp_client::managed
