/*
 * Runs one receipted write through a Frame, which pairs a ReceiptedWriter's hooks with a
 * WriteDatabase's functions for a single request. run first judges the request without the
 * database, then takes a connection. on() then holds the whole transaction: scope check, the
 * writer's preparation, BEGIN, schema check and receipt lookup, then either a replay of the stored
 * receipt or the effect with its receipt stored and read back, then a scope recheck and the
 * commit. The context text that check_request sets is the one state the later steps share, so
 * check_request must run before on().
 */
#include "operation_contract/receipted_write.hpp"

#include <algorithm>

#include "config/fault_point.hpp"
#include "db/conn.hpp"
#include "operation_contract/warm_connections.hpp"
#include "spaces/db_path.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::operation_contract {

namespace {
constexpr std::string_view kScopeChanged = "database_scope_changed";

struct StoredRow {
    std::string request_hash;
    std::string kind;
    std::optional<std::string> context_json;
    std::string result_json;
};

Error fail(std::string_view code) { return err(std::string(code)); }

// Only lowercase letters, digits and underscores are allowed, because the table name is pasted
// into SQL text, where a bound parameter cannot stand.
bool plain_identifier(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool is_text(const nlohmann::ordered_json& receipt, const char* member, std::string_view expected) {
    auto it = receipt.find(member);
    return it != receipt.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

class Frame {
public:
    Frame(ReceiptedWriter& writer, std::string_view expected, const WriteRequest& request, const WriteDatabase& database)
        : writer_(writer), traits_(writer.traits()), expected_(expected), request_(request), database_(database) {}

    Result<nlohmann::ordered_json> run() {
        // Only refusals found here get the refused_before_effect prefix; path and opening errors
        // below go out as they are.
        if (auto checked = check_request(); !checked) return Error{refused_before_effect(checked.error())};
        if (!plain_identifier(traits_.receipts_table)) return err(sql_error("receipts table name refused"));

        auto path = database_.resolve_expected();
        if (!path) return Error{path.error()};
        auto connection = database_.open_existing(path.value());
        if (!connection) return Error{connection.error()};
        // The connection goes back to the database layer however the request ends.
        struct Release {
            const WriteDatabase& database;
            const std::filesystem::path& path;
            db::Connection& connection;
            ~Release() {
                if (database.release) database.release(path, std::move(connection));
            }
        } release{database_, path.value(), connection.value()};
        return on(connection.value(), path.value());
    }

    // Everything done on the opened connection; its transaction ends with this call.
    Result<nlohmann::ordered_json> on(db::Connection& conn, const std::filesystem::path& path) {
        // The path is resolved again once the connection is open: a change of active space between
        // resolving and opening refuses with database_scope_changed before anything is written.
        if (auto same = same_scope(path); !same) return Error{same.error()};
        if (auto prepared = writer_.prepare(conn); !prepared) return Error{prepared.error()};
        auto tx = database_.begin_write(conn);
        if (!tx) return Error{tx.error()};
        fault_point::reached("begin");

        if (auto schema = writer_.check_schema(conn); !schema) return Error{schema.error()};
        fault_point::reached("schema_check");
        auto stored = lookup(conn);
        if (!stored) return Error{stored.error()};
        // A stored row for this operation id ends here with nothing applied again; the commit
        // still goes through finish, so a replay reaches the same scope recheck.
        if (stored.value()) {
            auto replayed = replay(*stored.value());
            if (!replayed) return replayed;
            return finish(tx.value(), path, std::move(replayed).value());
        }

        // Errors from here on return with tx uncommitted, so the effect and its receipt row fall
        // together.
        auto effect = writer_.apply(conn);
        if (!effect) return Error{effect.error()};
        fault_point::reached("effect");
        auto receipt = writer_.receipt(conn, request_, expected_, effect.value());
        if (!receipt) return receipt;
        auto stored_receipt = store(conn, receipt.value());
        if (!stored_receipt) return stored_receipt;
        if (auto verified = writer_.verify(conn, effect.value()); !verified) return Error{verified.error()};
        fault_point::reached("read_back");
        // The answer is the receipt as stored and read back, not the one built, so a first run and
        // a replay give the same text.
        return finish(tx.value(), path, std::move(stored_receipt).value());
    }

    // Everything that is judged before the database is opened.
    Result<Unit> check_request() {
        const auto& kinds = traits_.kinds;
        // An empty kinds list accepts any kind; an unlisted kind and an out-of-bounds payload both
        // give invalid_operation.
        bool known_kind = kinds.empty() || std::find(kinds.begin(), kinds.end(), request_.kind) != kinds.end();
        if (!known_kind || !within_bounds(request_, traits_.largest_payload)) return fail(traits_.codes.invalid_operation);
        // The hash is recomputed from the framing, the expected path, the kind and the payload,
        // and must equal the sent hash exactly.
        if (request_hash(traits_.framing, expected_, request_.kind, request_.payloadJson) != request_.requestHash)
            return fail(traits_.codes.hash_mismatch);
        if (auto valid = writer_.validate(request_); !valid) return valid;
        // A context must settle as a local commit, and its compact text is kept in context_json_
        // for the lookup, replay and insert. With no context, ContextRule::Required refuses; other
        // rules go on with context_json_ empty, which stores as NULL.
        if (request_.operationContext) {
            if (!settles_as_local_commit(*request_.operationContext)) return fail(traits_.codes.context_invalid);
            context_json_ = request_.operationContext->to_json_text();
        } else if (traits_.context_rule == ContextRule::Required) {
            return fail(traits_.codes.context_invalid);
        }
        // The writer's own rules come last, after the contract has accepted or skipped the
        // context.
        return writer_.check_context(request_);
    }

private:
    std::string refused_before_effect(const std::string& refusal) const {
        return std::string(traits_.refused_before_effect) + refusal;
    }

    // The expected database must still be the one opened.
    Result<Unit> same_scope(const std::filesystem::path& opened) {
        auto again = database_.resolve_expected();
        if (!again) return Error{again.error()};
        // Paths are compared as filesystem::path values, so any difference in the resolved path
        // counts as a change of scope.
        if (again.value() != opened) return err(std::string(kScopeChanged));
        return Unit{};
    }

    std::string sql_error(std::string_view message) const { return text::fill(traits_.sql_error, {message}); }

    std::string table_sql(std::string_view pattern) const { return text::fill(pattern, {traits_.receipts_table}); }

    Result<std::optional<StoredRow>> lookup(db::Connection& conn) {
        auto stmt = warm_connections::prepare(conn, table_sql("SELECT request_hash,kind,context_json,result_json FROM {} WHERE operation_id=?1"));
        if (!stmt) return Error{sql_error(stmt.error())};
        if (auto b = stmt.value()->bind_text(1, request_.operationId); !b) return Error{sql_error(b.error())};
        auto row = stmt.value()->step();
        if (!row) return Error{sql_error(row.error())};
        // No row gives an empty optional, the sign of a new operation rather than an error.
        if (!row.value()) return std::optional<StoredRow>{};
        auto& s = *stmt.value();
        auto text_at = [&](int i) { return std::string(s.column_text(i)); };
        StoredRow stored{text_at(0), text_at(1), std::nullopt, text_at(3)};
        // context_json is the one nullable column; NULL stays nullopt, so it compares equal to a
        // request without a context.
        if (s.column_type(2) != SQLITE_NULL) stored.context_json = text_at(2);
        return std::optional<StoredRow>{std::move(stored)};
    }

    // The common members name this very request, the outcome is a settled one, and the
    // writer's own members agree with this call.
    bool agrees(const nlohmann::ordered_json& receipt) const {
        auto context = receipt.find("operation_context");
        if (context == receipt.end()) return false;
        // With a context, the receipt's member must serialise to the same compact text; a
        // serialisation failure becomes empty text, which cannot match. Without a context, the
        // member must be present and null.
        const bool same_context =
            context_json_ ? json_record::compact_text(*context).value_or("") == *context_json_ : context->is_null();
        return is_text(receipt, "operation_id", request_.operationId) &&
               is_text(receipt, "request_hash", request_.requestHash) && is_text(receipt, "kind", request_.kind) &&
               same_context && (is_text(receipt, "outcome", "accepted") || is_text(receipt, "outcome", "rejected")) &&
               writer_.receipt_agrees(receipt, expected_);
    }

    // A request already done: the stored receipt, when it is this very request's.
    Result<nlohmann::ordered_json> replay(const StoredRow& row) {
        // The row's columns are matched before the receipt is parsed: the same operation id with
        // another hash, kind or context is another request and is refused as operation_mismatch.
        if (row.request_hash != request_.requestHash || row.kind != request_.kind || row.context_json != context_json_)
            return fail(traits_.codes.operation_mismatch);
        auto receipt = writer_.read_receipt(row.result_json);
        if (!receipt) return fail(traits_.codes.receipt_unreadable);
        // A receipt that reads but disagrees uses receipt_disagrees when the writer sets it, and
        // operation_mismatch otherwise.
        if (!agrees(receipt.value()))
            return fail(traits_.codes.receipt_disagrees.empty() ? traits_.codes.operation_mismatch
                                                                : traits_.codes.receipt_disagrees);
        return receipt;
    }

    // Inserts the receipt row and reads it back: the answer is the receipt as stored.
    Result<nlohmann::ordered_json> store(db::Connection& conn, const nlohmann::ordered_json& receipt) {
        // The row holds the compact form, so the read-back below can compare it byte for byte.
        auto result_json = json_record::compact_text(receipt);
        if (!result_json) return Error{result_json.error()};
        auto stmt = warm_connections::prepare(conn, table_sql(
            "INSERT INTO {}(operation_id,request_hash,kind,context_json,result_json) VALUES(?1,?2,?3,?4,?5)"));
        if (!stmt) return Error{sql_error(stmt.error())};
        auto& s = *stmt.value();
        for (auto bound : {s.bind_text(1, request_.operationId), s.bind_text(2, request_.requestHash),
                           s.bind_text(3, request_.kind),
                           context_json_ ? s.bind_text(4, *context_json_) : s.bind_null(4),
                           s.bind_text(5, result_json.value())})
            if (!bound) return Error{sql_error(bound.error())};
        if (auto ran = s.run(); !ran) return Error{sql_error(ran.error())};
        // Exactly one changed row is required; any other count counts as an unconfirmed receipt.
        if (conn.changes() != 1) return fail(traits_.codes.receipt_unconfirmed);
        fault_point::reached("receipt_insert");

        auto read_back = lookup(conn);
        if (!read_back) return Error{read_back.error()};
        const auto& row = read_back.value();
        // Every column read back must equal what was bound, and the parsed receipt must still
        // agree with the request; any gap gives receipt_unconfirmed, and the transaction is not
        // committed.
        if (!row || row->request_hash != request_.requestHash || row->kind != request_.kind ||
            row->context_json != context_json_ || row->result_json != result_json.value())
            return fail(traits_.codes.receipt_unconfirmed);
        auto stored = writer_.read_receipt(row->result_json);
        if (!stored || !agrees(stored.value())) return fail(traits_.codes.receipt_unconfirmed);
        return stored;
    }

    // The expected database checked once more, then the commit.
    Result<nlohmann::ordered_json> finish(db::Transaction& tx, const std::filesystem::path& opened,
                                          nlohmann::ordered_json answer) {
        if (auto same = same_scope(opened); !same) return Error{same.error()};
        fault_point::reached("scope_recheck");
        // The commit is the last step; a failure here is worded through sql_error like other
        // database failures.
        if (auto done = tx.commit(); !done) return Error{sql_error(done.error())};
        fault_point::reached("commit");
        return answer;
    }

    ReceiptedWriter& writer_;
    const WriterTraits& traits_;
    std::string_view expected_;
    const WriteRequest& request_;
    const WriteDatabase& database_;
    std::optional<std::string> context_json_;
};
}  // namespace

std::string_view outcome_of(const Effect& effect) { return effect.rejected ? "rejected" : "accepted"; }

Result<nlohmann::ordered_json> ReceiptedWriter::receipt(db::Connection&, const WriteRequest& request,
                                                        std::string_view expected_db_path, const Effect& effect) {
    // The default seven-member receipt copies the request's identity and context, the expected
    // path, accepted or rejected, and the effect's result.
    WriteReceipt receipt{request.operationId, request.requestHash,          request.kind,
                         request.operationContext, std::string(expected_db_path), std::string(outcome_of(effect)),
                         effect.result};
    return receipt.to_ordered_json();
}

Result<nlohmann::ordered_json> ReceiptedWriter::read_receipt(std::string_view text) {
    // A stored text is accepted only if WriteReceipt reads it, and it comes back in the form
    // to_ordered_json writes, the same form a new receipt is built in.
    auto receipt = WriteReceipt::from_json_text(text);
    if (!receipt) return Error{receipt.error()};
    return receipt.value().to_ordered_json();
}

bool ReceiptedWriter::receipt_agrees(const nlohmann::ordered_json& receipt, std::string_view expected_db_path) {
    return is_text(receipt, "expected_db_path", expected_db_path);
}

WriteDatabase space_write_database(std::filesystem::path app_data, std::filesystem::path config_dir,
                                   std::string expected, std::optional<std::string> space_filter) {
    WriteDatabase database;
    // The lambdas copy the paths, address and filter, so the WriteDatabase does not depend on the
    // caller's arguments; each call resolves the registered path afresh.
    database.resolve_expected = [=]() {
        return sync_bulk::resolve_registered_db_path_in(app_data, config_dir, expected, space_filter);
    };
    database.open_existing = [](const std::filesystem::path& path) { return warm_connections::take(path); };
    database.release = [](const std::filesystem::path& path, db::Connection connection) {
        warm_connections::give_back(path, std::move(connection));
    };
    database.begin_write = [](db::Connection& conn) { return sync_bulk::begin_write_tx(conn); };
    return database;
}

Result<Unit> check_before_database(ReceiptedWriter& writer, std::string_view expected_db_path,
                                   const WriteRequest& request) {
    // An empty WriteDatabase is enough because check_request never touches the database; calling
    // check_request directly leaves out the refusal prefix that run adds.
    const WriteDatabase untouched;
    return Frame(writer, expected_db_path, request, untouched).check_request();
}

Result<nlohmann::ordered_json> run_receipted_write(ReceiptedWriter& writer, std::string_view expected_db_path,
                                                   const WriteRequest& request, const WriteDatabase& database) {
    return Frame(writer, expected_db_path, request, database).run();
}

}  // namespace vantrel::operation_contract
