/*
 * Fits the contact writer's checks and its effect into the receipted-write frame. A Writer carries
 * the frame's settings and the checked payload: validate fills it, then check_context reads its
 * scope key and apply reads its plan. validate runs only the checks that need no database.
 * execute_in picks the school's database and runs the whole receipted write. contact_write_atomic
 * calls that and answers the stored receipt as compact JSON text.
 */
#include "register/contact_write/writer.hpp"

#include "bridge/router.hpp"
#include "operation_contract/receipted_write.hpp"
#include "register/contact_write/effect.hpp"
#include "register/contact_write/rows.hpp"
#include "runtime/paths.hpp"
#include "util/json_record.hpp"

namespace vantrel::contact_write {

namespace {

using namespace operation_contract;

// The frame's settings for this writer; receipt_disagrees reports the same code as
// receipt_unreadable.
WriterTraits traits() {
    return WriterTraits{.receipts_table = "contact_write_receipts",
                        .framing = RequestFraming::LengthFramed,
                        .largest_payload = kLargestPayload,
                        .kinds = std::vector<std::string_view>(kKinds.begin(), kKinds.end()),
                        .context_rule = ContextRule::Required,
                        .codes = {.invalid_operation = "contact_write_invalid_operation",
                                  .hash_mismatch = "contact_write_hash_mismatch",
                                  .context_invalid = "contact_write_context_invalid",
                                  .operation_mismatch = "contact_write_operation_mismatch",
                                  .receipt_unreadable = "contact_write_receipt_unreadable",
                                  .receipt_unconfirmed = "contact_write_receipt_unconfirmed",
                                  .receipt_disagrees = "contact_write_receipt_unreadable"},
                        .sql_error = "contact_write_sql: {}"};
}

// Call order matters: checked_ stays default-built until validate succeeds, and check_context and
// apply read it.
class Writer final : public ReceiptedWriter {
public:
    const WriterTraits& traits() const override { return traits_; }
    const Plan& plan() const { return checked_.plan; }

    // On failure checked_ keeps what it held and check_payload's error is passed on.
    Result<Unit> validate(const WriteRequest& request) override {
        auto checked = check_payload(request);
        if (!checked) return Error{checked.error()};
        checked_ = std::move(checked).value();
        return Unit{};
    }

    Result<Unit> check_context(const WriteRequest& request) override {
        // Dereferences the operation context without a check, so it relies on the context being
        // present here.
        return contact_write::check_context(*request.operationContext, request.operationId, checked_.scope_key);
    }

    // The receipts table is made outside any transaction, never together with a change.
    Result<Unit> prepare(db::Connection& conn) override {
        // kReceiptsTable uses IF NOT EXISTS, so an existing table is left as it is.
        if (auto made = conn.exec(kReceiptsTable); !made) return sql_failure(made.error());
        return Unit{};
    }

    Result<Effect> apply(db::Connection& conn) override {
        auto result = effect(conn, checked_.plan);
        if (!result) return Error{result.error()};
        // The effect counts as rejected only when it is an object with a reason member; any other
        // value is a completed change.
        const bool rejection = result.value().is_object() && result.value().contains("reason");
        // Objects of the result keep the ascending byte order of their member names.
        return Effect{.rejected = rejection, .result = nlohmann::ordered_json(result.value())};
    }

private:
    WriterTraits traits_ = contact_write::traits();
    CheckedPayload checked_;
};

Result<commands::Json> write(std::string_view expected_db_path, const WriteRequest& request) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    auto config_dir = paths::base_dir("$APPCONFIG");
    // A missing $APPCONFIG folder is reported as database_scope_changed, not as the lookup's own
    // error.
    if (!config_dir) return err("database_scope_changed");
    auto receipt = execute_in(app_data.value(), *config_dir, expected_db_path, request);
    if (!receipt) return Error{receipt.error()};
    auto text = json_record::compact_text(receipt.value());
    if (!text) return Error{text.error()};
    return bridge::json_text(text.value());
}

}  // namespace

Result<Plan> validate(std::string_view expected_db_path, const WriteRequest& request) {
    Writer writer;
    if (auto checked = check_before_database(writer, expected_db_path, request); !checked) return Error{checked.error()};
    return writer.plan();
}

Result<nlohmann::ordered_json> execute_in(const std::filesystem::path& app_data, const std::filesystem::path& config_dir,
                                          std::string_view expected_db_path, const WriteRequest& request) {
    Writer writer;
    // Without a context no school is passed and the database is chosen without one.
    const auto school = request.operationContext ? request.operationContext->schoolId : std::nullopt;
    const auto database = space_write_database(app_data, config_dir, std::string(expected_db_path), school);
    return run_receipted_write(writer, expected_db_path, request, database);
}

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    return {commands::Command{"contact_write_atomic", "contact_write", commands::Mode::Async, nullptr,
                              {"expectedDbPath", "request"}, "ContactWriteReceipt",
                              [](CommandCall& call) -> Result<commands::Json> {
                                  auto expected = call.arg<std::string>("expectedDbPath");
                                  auto request = call.arg<WriteRequest>("request");
                                  // The work captures expected and request by reference, so they
                                  // must outlive the call to work.
                                  return call.work([&] { return write(expected, request); });
                              }}};
}

}  // namespace vantrel::contact_write
