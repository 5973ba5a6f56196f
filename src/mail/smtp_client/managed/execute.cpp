/*
 * Runs the managed send of one request at most once per attempt token. execute_in validates the
 * request, opens the space database, and answers a token with a pending ledger entry from that
 * entry. It then flushes this database's other ledger entries and answers a repeated request from
 * its recorded receipt through replay. A fresh attempt is prepared, guarded by InFlight against
 * concurrent runs in this or another process, and reserved with an opening receipt. Only then does
 * depart submit, seal and write the closing receipt, file the Sent copy and project onto the
 * outbox. run_call dispatches a ManagedCall to a send or a reconciliation and returns compact
 * JSON.
 */
#include "mail/smtp_client/managed/execute.hpp"

#include <cstdio>

#include "config/fault_point.hpp"
#include "db/conn.hpp"
#include "mail/smtp_client/managed/in_flight.hpp"
#include "mail/smtp_client/managed/outbox.hpp"
#include "mail/smtp_client/managed/projection.hpp"
#include "mail/smtp_client/managed/reservation.hpp"
#include "mail/smtp_client/managed/scope.hpp"
#include "mail/smtp_client/managed/validation.hpp"
#include "mail/smtp_client/prepare.hpp"
#include "runtime/paths.hpp"
#include "spaces/db_path.hpp"
#include "util/json_record.hpp"

namespace vantrel::smtp_client::managed {

namespace fs = std::filesystem;
using operation_contract::EffectOutcome;

namespace {

// A projection that fails is treated like one that changed nothing: both give false.
bool projected(db::Connection& conn, const Receipt& receipt) {
    auto p = project(conn, receipt, false);
    return p && p.value();
}

// Steps after the reservation: the network, the verdict, the closing receipt, the copy and
// the projection.
Result<ManagedSendResult> depart(db::Connection& conn, const fs::path& path, const ManagedSendRequest& request,
                                 Transport& transport, const PreparedMail& prepared, const Receipt& opening) {
    const SubmitOutcome submission = transport.submit(request.message, prepared);
    fault_point::reached("managed_submitted");
    const EffectOutcome verdict = settled(request, submission.outcome);
    const std::string verdict_text(operation_contract::outcome_text(verdict));

    ManagedSendResult answer = base_result(request);
    answer.reserved = true;
    answer.message_id = prepared.message_id;
    answer.smtp_outcome = verdict_text;
    // Error details are copied only when the submission was not accepted. smtp_outcome carries the
    // settled verdict instead.
    if (submission.outcome != SubmitOutcome::Case::Accepted) {
        answer.error = submission.failure.error;
        answer.error_kind = submission.failure.error_kind;
        answer.smtp_diagnostic = submission.failure.smtp_diagnostic;
    }

    Receipt closing = opening;
    auto now = sqlite_now(conn);
    // If the database clock cannot be read, completed_at falls back to started_at, so the receipt
    // is still marked complete.
    closing.completed_at = now ? now.value() : opening.started_at;
    closing.smtp_outcome = verdict_text;
    const bool accepted = verdict == EffectOutcome::Accepted;
    // An accepted verdict clears failure_kind, sets archive_outcome to "not_attempted" and keeps
    // the archive bytes in the receipt for a later copy. Any other verdict keeps none of these.
    closing.failure_kind = accepted ? std::nullopt : answer.error_kind;
    closing.archive_outcome = accepted ? std::optional<std::string>("not_attempted") : std::nullopt;
    closing.archive_mime = accepted ? std::optional<std::string>(prepared.archive.bytes) : std::nullopt;
    auto sealed = Receipt::seal(std::move(closing));
    // A receipt that cannot be sealed returns an error before any write, so the opening receipt
    // stays the latest.
    if (!sealed) return Error{sealed.error()};
    Receipt latest = std::move(sealed).value();
    answer.archive_outcome = latest.archive_outcome;

    // The write is tried twice. If both tries fail, only an accepted verdict is kept in the
    // ledger, so a later call on this database can write it. receipt_committed stays false.
    if (!write_receipt(conn, opening, latest) && !write_receipt(conn, opening, latest)) {
        std::fprintf(stderr, "[smtp_send_managed] reçu de résultat non confirmé\n");
        if (accepted) ledger_append(Unrecorded{path, opening, latest});
        return answer;
    }
    answer.receipt_committed = true;
    if (accepted) {
        // The copy is filed only after the closing receipt is committed. Its returned receipt
        // replaces latest, so the projection sees the archive outcome.
        latest = archive_copy(conn, request, transport, latest, answer);
        answer.archive_outcome = latest.archive_outcome;
    }
    // A failed projection is only logged, and outbox_projected keeps its default.
    auto p = project(conn, latest, false);
    if (p) {
        answer.outbox_projected = p.value();
    } else {
        std::fprintf(stderr, "[smtp_send_managed] projection de résultat non confirmée\n");
    }
    return answer;
}

}  // namespace

// Answers from the stored receipt marked as committed. An opening receipt with no completed_at
// whose attempt is still held, here or in a live process, is not projected, so a row still being
// sent is left alone.
ManagedSendResult replay(db::Connection& conn, const fs::path& path, const ManagedSendRequest& request,
                         const Receipt& receipt) {
    ManagedSendResult answer = from_receipt(request, receipt, true);
    if (!receipt.completed_at && in_flight(path, receipt.token)) return answer;
    answer.outbox_projected = projected(conn, receipt);
    return answer;
}

Result<ManagedSendResult> execute_in(const fs::path& app_data, const fs::path& config_dir, const ManagedSendRequest& request,
                                     Transport& transport) {
    auto payload = validate(request);
    if (!payload) return refused(request, payload.error());
    auto space = open_space_db(app_data, config_dir, request.expected_db_path, request.school_id);
    if (!space) return Error{space.error()};
    db::Connection& conn = space.value().conn;
    const fs::path& path = space.value().path;
    const std::string hash = request_hash(request);

    // A ledger entry is an accepted verdict not yet in the database. The same token with a
    // different hash is a conflict. Otherwise only this token is flushed, and committed is true
    // only if it was written now. The answer comes from the ledger receipt either way.
    if (auto entry = ledger_entry(path, request.attempt_token)) {
        if (entry->request_hash != hash) return err("smtp_attempt_conflict");
        const bool committed = !flush_ledger(conn, path, request.attempt_token).empty();
        ManagedSendResult answer = from_receipt(request, *entry, committed);
        if (committed) answer.outbox_projected = projected(conn, *entry);
        return answer;
    }
    // Pending entries of other tokens on this database are written and projected before going on;
    // their results are ignored.
    for (const Receipt& written : flush_ledger(conn, path, std::nullopt)) (void)projected(conn, written);

    auto earlier = recorded(conn, request, hash);
    if (!earlier) return Error{earlier.error()};
    // A request already recorded is answered from its receipt without a new submission.
    if (earlier.value()) return replay(conn, path, request, *earlier.value());

    // A mail that cannot be prepared is answered as not attempted, with no guard taken and nothing
    // reserved.
    auto prepared = prepare_smtp_mail(request.message);
    if (!prepared) {
        ManagedSendResult answer = base_result(request);
        answer.smtp_outcome = "not_attempted";
        answer.error = prepared.error().error;
        answer.error_kind = prepared.error().error_kind;
        return answer;
    }
    // The guard lives until execute_in returns, so it covers the reservation, the submission, the
    // receipt writes and the copy. A concurrent call with the same token gets
    // smtp_attempt_in_flight.
    auto guard = InFlight::hold(path, request.attempt_token);
    if (!guard) return err("smtp_attempt_in_flight");
    fault_point::reached("managed_held");

    // The reservation ends in a refusal, a replay of a receipt stored meanwhile, or Reserved with
    // the opening receipt that depart starts from.
    auto departure = reserve_departure(conn, request, hash, prepared.value().message_id, payload.value());
    if (auto* refusal = std::get_if<Refusal>(&departure)) return refused(request, refusal->code);
    if (auto* again = std::get_if<Replay>(&departure)) return replay(conn, path, request, again->stored);
    fault_point::reached("managed_reserved");
    return depart(conn, path, request, transport, prepared.value(), std::get<Reserved>(departure).opening);
}

namespace {

Result<Json> run_call(const ManagedCall& call) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    auto config_dir = paths::base_dir("$APPCONFIG");
    // A missing config directory is reported as database_scope_changed, not as its own error.
    if (!config_dir) return err("database_scope_changed");
    nlohmann::ordered_json answer;
    if (const auto* send = std::get_if<ManagedSendRequest>(&call.call)) {
        // A fresh Network per call, so a resolved password never outlives the call that resolved
        // it.
        Network network;
        auto result = execute_in(app_data.value(), *config_dir, *send, network);
        if (!result) return Error{result.error()};
        answer = to_json(result.value());
    } else {
        auto result = reconcile_in(app_data.value(), *config_dir, std::get<ReconcileRequest>(call.call));
        if (!result) return Error{result.error()};
        answer = to_json(result.value());
    }
    auto text = json_record::compact_text(answer);
    // A result that cannot be turned into compact text is reported as smtp_result_unavailable.
    if (!text) return err("smtp_result_unavailable");
    return bridge::json_text(text.value());
}

}  // namespace

std::vector<commands::Command> commands() {
    // An async command that reads the argument "request" as a ManagedCall and runs run_call inside
    // call.work.
    return {commands::Command{"smtp_send_managed", "smtp_client", commands::Mode::Async, nullptr, {"request"},
                              "ManagedSendResult | ReconcileResult", [](commands::CommandCall& call) -> Result<Json> {
                                  auto request = call.arg<ManagedCall>("request");
                                  return call.work([&] { return run_call(request); });
                              }}};
}

}  // namespace vantrel::smtp_client::managed
