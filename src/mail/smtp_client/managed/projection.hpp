// The receipt is the truth of a managed send, the smtp_outbox row its projection: the lookup
// of a repeated request's receipt, the verdict through the operation contract, the projection
// of a receipt onto its row, and the reconciliation of a space after interruptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "mail/smtp_client/managed/network.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "operation_contract/settlement.hpp"
#include "util/result.hpp"

namespace vantrel::smtp_client::managed {

inline constexpr std::string_view kUnconfirmedMessage =
    "Envoi non confirmé par le serveur — vérifiez le dossier Envoyés avant de renvoyer";
inline constexpr std::string_view kRefusedMessage = "Envoi refusé par le serveur ou non tenté — vous pouvez le renvoyer";

// The registered database of a call, opened, with the receipts table ensured.
struct SpaceDb {
    std::filesystem::path path;
    db::Connection conn;
};
Result<SpaceDb> open_space_db(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                              std::string_view expected_db_path, const std::string& school_id);

// The receipt of the request's token, nothing, or "smtp_attempt_conflict",
// "smtp_receipt_inconsistent", "smtp_receipt_unavailable", "smtp_archive_scope_changed".
Result<std::optional<Receipt>> recorded(db::Connection& conn, const ManagedSendRequest& request,
                                        const std::string& request_hash);

// The verdict the operation contract settles for the submission ("unknown" when it refuses).
operation_contract::EffectOutcome settled(const ManagedSendRequest& request, SubmitOutcome::Case submission);

// Whether the row now reflects the receipt; `stale`: a refused or unattempted verdict may close
// the row.
Result<bool> project(db::Connection& conn, const Receipt& receipt, bool stale);

// The client_msg_id of each row claimed without a receipt that was closed as unconfirmed.
Result<std::vector<std::string>> project_unreceipted(db::Connection& conn, const std::filesystem::path& path);

struct ReconcileResult {
    uint64_t projected = 0;
    uint64_t flushed = 0;
    std::vector<Json> failed;
};
Json to_json(const ReconcileResult& r);

Json failed_entry(const std::string& client_msg_id, const std::string& error_kind, std::string_view error);

Result<ReconcileResult> reconcile_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                     const ReconcileRequest& request);

}  // namespace vantrel::smtp_client::managed
