// The frame of every receipted writer: one immediate transaction per request, answered by a
// receipt stored in that same transaction, so that a request sent again gets the same answer
// without writing twice and another request under a known operation id is refused.
//
// Order of work: bounds → request hash → writer's validation → context → writer's own rules
// (context, then payload) → expected-path check → open the existing database → path check
// again → writer's preparation of the connection → BEGIN IMMEDIATE → writer's schema check →
// receipt replay → effect → writer's receipt, inserted and read back → writer's verification
// → path check once more → commit. A writer supplies its traits, its validation, its effect
// and, if it needs them, its preparation, schema check, verification and receipt shape.
//
// Crash points of the test variants (config/fault_point.hpp), each right after its step:
// "begin", "schema_check", "effect", "receipt_insert", "read_back" (receipt row and writer's
// verification), "scope_recheck", "commit". A replay reaches "begin", "schema_check",
// "scope_recheck" and "commit".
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
    // A stored receipt that reads but disagrees with its row or with this call (another
    // operation id, hash, kind, context or path, an outcome other than accepted or
    // rejected). Empty: answered as `operation_mismatch`.
    std::string_view receipt_disagrees = {};
};

struct WriterTraits {
    std::string_view receipts_table;           // a table of the schema, never outside input
    RequestFraming framing = RequestFraming::LengthFramed;
    std::optional<size_t> largest_payload;     // bytes of `payloadJson`; none: no bound
    std::vector<std::string_view> kinds;       // checked with the bounds when not empty
    ContextRule context_rule = ContextRule::Required;
    WriterCodes codes;
    std::string_view sql_error = "{}";         // how database failures are worded
    // Put before every refusal found before the database is opened, so that the caller knows
    // nothing happened (never before the path and opening errors). Empty: no prefix.
    std::string_view refused_before_effect = {};
};

// What the effect did: committed, or an expected conflict (stale revision, missing row,
// duplicate) that changed nothing; `result` becomes the seven-member receipt's `result`.
struct Effect {
    bool rejected = false;
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
};

// "accepted" or "rejected".
std::string_view outcome_of(const Effect& effect);

class ReceiptedWriter {
public:
    virtual ~ReceiptedWriter() = default;
    virtual const WriterTraits& traits() const = 0;
    // Before the database is touched: the writer's kinds and payload (building its plan).
    virtual Result<Unit> validate(const WriteRequest&) { return Unit{}; }
    // After the contract's check of the context: the writer's own rules on it (and on the
    // payload, for writers whose payload rules come after their context rules).
    virtual Result<Unit> check_context(const WriteRequest&) { return Unit{}; }
    // On the opened connection, before the transaction: what the writer sets up outside any
    // transaction (a receipts table it creates itself).
    virtual Result<Unit> prepare(db::Connection&) { return Unit{}; }
    // Inside the transaction, before the receipt lookup: triggers and pragmas relied on.
    virtual Result<Unit> check_schema(db::Connection&) { return Unit{}; }
    // The change, inside the transaction. Errors roll everything back.
    virtual Result<Effect> apply(db::Connection&) = 0;
    // After the receipt is stored: the effect read back.
    virtual Result<Unit> verify(db::Connection&, const Effect&) { return Unit{}; }

    // The receipt shape. Every shape holds `operation_id`, `request_hash`, `kind`,
    // `operation_context` and `outcome`, which the frame checks against the request; the
    // default is the seven-member WriteReceipt.
    //
    // The receipt of a new effect, members in the writer's order, `outcome` from outcome_of.
    virtual Result<nlohmann::ordered_json> receipt(db::Connection&, const WriteRequest&, std::string_view expected_db_path,
                                                   const Effect&);
    // A stored receipt read strictly: exactly the shape's members, each of its type.
    virtual Result<nlohmann::ordered_json> read_receipt(std::string_view text);
    // Whether the shape's own members agree with this call (WriteReceipt: `expected_db_path`).
    virtual bool receipt_agrees(const nlohmann::ordered_json& receipt, std::string_view expected_db_path);
};

// What the frame needs of the database layer.
struct WriteDatabase {
    // The canonical path of the expected database, which must be the active space's one
    // ("database_scope_changed", "database_missing" otherwise).
    std::function<Result<std::filesystem::path>()> resolve_expected;
    // Opens an existing database file, configured for writing ("database_missing" when absent).
    std::function<Result<db::Connection>(const std::filesystem::path&)> open_existing;
    // Takes the connection back once the request is over, outside any transaction (none: closed).
    std::function<void(const std::filesystem::path&, db::Connection)> release;
    // Begins the immediate write transaction.
    std::function<Result<db::Transaction>(db::Connection&)> begin_write;
};

// The database of the active space through the space connection helper: `expected` (the
// SQL-channel address the interface sent) must name it, and the space must be
// `space_filter` when one is given (the context's `schoolId`). Connections are kept open
// between requests (operation_contract/warm_connections.hpp).
WriteDatabase space_write_database(std::filesystem::path app_data, std::filesystem::path config_dir,
                                   std::string expected, std::optional<std::string> space_filter);

// Everything judged before the database is opened, without the refusal prefix: bounds and
// kinds, request hash, the writer's validation, the context and the writer's own rules.
Result<Unit> check_before_database(ReceiptedWriter& writer, std::string_view expected_db_path,
                                   const WriteRequest& request);

// Runs one receipted write and answers its receipt (new or replayed) as stored, or an error text.
Result<nlohmann::ordered_json> run_receipted_write(ReceiptedWriter& writer, std::string_view expected_db_path,
                                                   const WriteRequest& request, const WriteDatabase& database);

}  // namespace vantrel::operation_contract
