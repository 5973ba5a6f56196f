// The frame of every receipted writer: one immediate transaction per request, answered by a
// receipt stored in that same transaction, so that a request sent again gets the same answer
// without writing twice and another request under a known operation id is refused.
//
// Order of work: bounds → request hash → writer's validation → context → expected-path check
// → open the existing database → path check again → BEGIN IMMEDIATE → writer's schema check
// → receipt replay → effect → receipt insert and read-back → writer's verification → path
// check once more → commit. A writer supplies its traits, its validation, its effect (with
// the `result` of its receipt) and, if it needs them, its schema check and verification.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "operation_contract/write_request.hpp"

namespace vantrel::operation_contract {

struct WriterCodes {
    std::string_view invalid_operation;    // bounds, and the writer's kinds when it lists them
    std::string_view hash_mismatch;        // request hash not recomputed byte for byte
    std::string_view context_invalid;      // context that does not settle as a local commit
    std::string_view operation_mismatch;   // another request under a known operation id
    std::string_view receipt_unreadable;   // stored receipt that does not read as one
    std::string_view receipt_unconfirmed;  // receipt row not read back as written
};

struct WriterTraits {
    std::string_view receipts_table;           // a table of the schema, never outside input
    RequestFraming framing = RequestFraming::LengthFramed;
    std::optional<size_t> largest_payload;     // bytes of `payloadJson`; none: no bound
    std::vector<std::string_view> kinds;       // checked with the bounds when not empty
    ContextRule context_rule = ContextRule::Required;
    WriterCodes codes;
    std::string_view sql_error = "{}";         // how database failures are worded
};

// What the effect did: committed, or an expected conflict (stale revision, missing row,
// duplicate) that changed nothing; `result` becomes the receipt's `result`.
struct Effect {
    bool rejected = false;
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
};

class ReceiptedWriter {
public:
    virtual ~ReceiptedWriter() = default;
    virtual const WriterTraits& traits() const = 0;
    // Before the database is touched: the writer's kinds and payload (building its plan).
    virtual Result<Unit> validate(const WriteRequest&) { return Unit{}; }
    // After the contract's check of the context: the writer's own rules on it.
    virtual Result<Unit> check_context(const WriteRequest&) { return Unit{}; }
    // Inside the transaction, before the receipt lookup: triggers and pragmas relied on.
    virtual Result<Unit> check_schema(db::Connection&) { return Unit{}; }
    // The change, inside the transaction. Errors roll everything back.
    virtual Result<Effect> apply(db::Connection&) = 0;
    // After the receipt is stored: the effect read back.
    virtual Result<Unit> verify(db::Connection&, const Effect&) { return Unit{}; }
};

// What the frame needs of the database layer.
struct WriteDatabase {
    // The canonical path of the expected database, which must be the active space's one
    // ("database_scope_changed", "database_missing" otherwise).
    std::function<Result<std::filesystem::path>()> resolve_expected;
    // Opens an existing database file, configured for writing ("database_missing" when absent).
    std::function<Result<db::Connection>(const std::filesystem::path&)> open_existing;
    // Begins the immediate write transaction.
    std::function<Result<db::Transaction>(db::Connection&)> begin_write;
};

// The database of the active space through the space connection helper: `expected` (the
// SQL-channel address the interface sent) must name it, and the space must be
// `space_filter` when one is given (the context's `schoolId`).
WriteDatabase space_write_database(std::filesystem::path app_data, std::filesystem::path config_dir,
                                   std::string expected, std::optional<std::string> space_filter);

// Runs one receipted write and answers its receipt (new or replayed), or an error text.
Result<WriteReceipt> run_receipted_write(ReceiptedWriter& writer, std::string_view expected_db_path,
                                         const WriteRequest& request, const WriteDatabase& database);

}  // namespace vantrel::operation_contract
