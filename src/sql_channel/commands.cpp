#include "sql_channel/commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "bridge/arguments.hpp"
#include "runtime/paths.hpp"
#include "config/app_config.hpp"
#include "sql_channel/error.hpp"

namespace vantrel::sql_channel {

namespace fs = std::filesystem;

namespace {

// --- Arguments ---------------------------------------------------------------------------

using bridge::argument_error;
using bridge::missing_field;

const OJson* member(const OJson& args, const char* key) { return bridge::present_argument(args, key); }
OJson* member(OJson& args, const char* key) { return const_cast<OJson*>(bridge::present_argument(std::as_const(args), key)); }

Result<std::string> text_arg(const OJson& args, std::string_view command, const char* key) {
    const OJson* value = member(args, key);
    if (!value) return err(argument_error(command, key, missing_field(key)));
    if (!value->is_string()) return err(argument_error(command, key, "invalid type: expected a string"));
    return value->get<std::string>();
}

// The member `values`: a JSON array.
template <class J>
Result<J*> values_member(J& args, std::string_view command) {
    J* value = member(args, "values");
    if (!value) return err(argument_error(command, "values", missing_field("values")));
    if (!value->is_array()) return err(argument_error(command, "values", "invalid type: expected a sequence"));
    return value;
}

Result<std::vector<Argument>> values_arg(const OJson& args, std::string_view command) {
    auto value = values_member(args, command);
    if (!value) return Error{value.error()};
    return to_arguments(*value.value());
}

Result<bool> flag_arg(const OJson& args, std::string_view command, const char* key) {
    const OJson* value = member(args, key);
    if (!value) return false;
    if (!value->is_boolean()) return err(argument_error(command, key, "invalid type: expected a boolean"));
    return value->get<bool>();
}

// A statement's arguments: the database, its text and its values.
struct StatementArgs {
    std::string db;
    std::string query;
    std::vector<Argument> values;
};

Result<StatementArgs> statement_args(const OJson& args, std::string_view command) {
    auto db = text_arg(args, command, "db");
    if (!db) return Error{db.error()};
    auto query = text_arg(args, command, "query");
    if (!query) return Error{query.error()};
    auto values = values_arg(args, command);
    if (!values) return Error{values.error()};
    return StatementArgs{std::move(db.value()), std::move(query.value()), std::move(values.value())};
}

// --- Opening a database ------------------------------------------------------------------

// The application configuration folder, created when missing.
Result<fs::path> configuration_folder() {
    auto folder = paths::base_dir("$APPCONFIG");
    if (!folder) return err("app_config_dir: dossier personnel introuvable");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return err(text::fill("app_config_dir: {}", {ec.message()}));
    return *folder;
}

// A new database file, in write-ahead-log mode. Its folder must exist.
Result<Unit> create_database(const fs::path& file) {
    auto conn = db::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) return Error{conn.error()};
    return conn.value().exec("PRAGMA journal_mode = WAL");
}

Result<std::shared_ptr<DbPool>> open_sqlite(std::string_view path) {
    auto folder = configuration_folder();
    if (!folder) return Error{folder.error()};
    const fs::path file = folder.value() / fs::path(path);
    std::error_code ec;
    if (!fs::exists(file, ec)) {  // a path that cannot be examined counts as missing
        if (auto created = create_database(file); !created) return Error{created.error()};
    }
    auto pool = open_sqlite_pool(file);
    if (!pool) return Error{pool.error()};
    return std::make_shared<DbPool>(std::move(pool.value()));
}

// A server database, created when the server does not have it yet.
Result<std::shared_ptr<DbPool>> open_mysql(std::string_view address, std::string_view rest) {
    auto parsed = parse_mysql_address(rest);
    if (!parsed) return err(error::invalid_db_url(address));
    if (!mysql_database_exists(*parsed)) {
        if (auto created = create_mysql_database(*parsed); !created) return Error{created.error()};
    }
    auto pool = open_mysql_pool(*parsed);
    if (!pool) return Error{pool.error()};
    return std::make_shared<DbPool>(std::move(pool.value()));
}

Result<std::vector<TransactionStep>> steps_arg(OJson& args, std::string_view command) {
    // The statements' texts and values are moved out of the arguments, not copied: a
    // transaction may carry a whole table.
    OJson* value = member(args, "statements");
    if (!value) return err(argument_error(command, "statements", missing_field("statements")));
    if (!value->is_array()) return err(argument_error(command, "statements", "invalid type: expected a sequence"));
    std::vector<TransactionStep> steps;
    steps.reserve(value->size());
    for (OJson& item : *value) {
        if (!item.is_object()) return err(argument_error(command, "statements", "invalid type: expected a map"));
        auto query = text_arg(item, command, "query");
        if (!query) return Error{query.error()};
        auto values = values_member(item, command);
        if (!values) return Error{values.error()};
        auto skippable = flag_arg(item, command, "skippable");
        if (!skippable) return Error{skippable.error()};
        steps.push_back({std::move(query.value()), take_arguments(*values.value()), skippable.value()});
    }
    return steps;
}

// A whole number of at least zero.
bool is_u64(const OJson& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The handle of a held transaction: the member `transaction`, as "begin" answered it.
Result<uint64_t> handle_arg(const OJson& args, std::string_view command) {
    const OJson* value = member(args, "transaction");
    if (!value) return err(argument_error(command, "transaction", missing_field("transaction")));
    if (!is_u64(*value)) return err(argument_error(command, "transaction", "invalid type: expected u64"));
    return value->get<uint64_t>();
}

// Per statement [rows affected, last insert id], or the error text of a skipped one.
JsonText outcomes_text(const std::vector<Result<ExecuteOutcome>>& outcomes) {
    JsonText answer = "[";
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (i) answer.push_back(',');
        const auto& outcome = outcomes[i];
        if (!outcome) {
            append_json_string(outcome.error(), answer);
            continue;
        }
        answer.append(text::fill("[{},{}]", {std::to_string(outcome.value().rows_affected), outcome.value().last_insert_id_text()}));
    }
    answer.push_back(']');
    return answer;
}

OJson timing_record(double command_ms, double registry_ms, const FetchTiming& fetch, double decode_ms) {
    OJson record = OJson::object();
    record["schema"] = 1;
    record["engine_version"] = config::current().version_text;
    record["command_ms"] = command_ms;
    record["registry_ms"] = registry_ms;
    record["pool_ms"] = fetch.pool_ms;
    record["read_ms"] = fetch.read_ms;
    record["decode_ms"] = decode_ms;
    return record;
}

}  // namespace

Result<JsonText> load(DbInstances& registry, const OJson& args) {
    auto address = text_arg(args, "load", "db");
    if (!address) return Error{address.error()};
    const std::string& name = address.value();

    const size_t colon = name.find(':');
    // A NUL would cut the path short: the file opened would not be the one named.
    if (colon == std::string::npos || name.find('\0') != std::string::npos) return err(error::invalid_db_url(name));
    const std::string_view kind = std::string_view(name).substr(0, colon);
    const std::string_view rest = std::string_view(name).substr(colon + 1);

    Result<std::shared_ptr<DbPool>> pool = err(error::invalid_db_url(name));
    if (kind == "sqlite") pool = open_sqlite(rest);
    else if (kind == "mysql") pool = open_mysql(name, rest);
    if (!pool) return Error{pool.error()};

    registry.put(name, std::move(pool.value()));
    JsonText answer;
    append_json_string(name, answer);
    return answer;
}

Result<JsonText> execute(DbInstances& registry, const OJson& args) {
    auto parsed = statement_args(args, "execute");
    if (!parsed) return Error{parsed.error()};
    const StatementArgs& a = parsed.value();

    auto shared = registry.read();
    auto pool = registry.find(a.db);
    if (!pool) return err(error::database_not_loaded(a.db));
    auto outcome = pool->execute(a.query, a.values);
    if (!outcome) return Error{outcome.error()};
    return text::fill("[{},{}]", {std::to_string(outcome.value().rows_affected), outcome.value().last_insert_id_text()});
}

Result<JsonText> transaction(DbInstances& registry, OJson& args) {
    auto db = text_arg(args, "transaction", "db");
    if (!db) return Error{db.error()};
    auto steps = steps_arg(args, "transaction");
    if (!steps) return Error{steps.error()};

    auto shared = registry.read();
    auto pool = registry.find(db.value());
    if (!pool) return err(error::database_not_loaded(db.value()));
    auto outcomes = pool->transaction(steps.value());
    if (!outcomes) return Error{outcomes.error()};
    return outcomes_text(outcomes.value());
}

Result<JsonText> begin(DbInstances& registry, const OJson& args) {
    auto db = text_arg(args, "begin", "db");
    if (!db) return Error{db.error()};
    std::chrono::milliseconds idle = kHeldIdleTimeout;
    if (const OJson* asked = member(args, "idleTimeoutMs")) {
        if (!is_u64(*asked)) return err(argument_error("begin", "idleTimeoutMs", "invalid type: expected u64"));
        idle = std::chrono::milliseconds(std::min<uint64_t>(asked->get<uint64_t>(), kHeldIdleTimeout.count()));
    }
    std::shared_ptr<DbPool> pool;
    {
        auto shared = registry.read();
        pool = registry.find(db.value());
    }
    if (!pool) return err(error::database_not_loaded(db.value()));
    auto handle = registry.held().begin(db.value(), pool, idle);
    if (!handle) return Error{handle.error()};
    return std::to_string(handle.value());
}

Result<JsonText> steps(DbInstances& registry, OJson& args) {
    auto handle = handle_arg(args, "steps");
    if (!handle) return Error{handle.error()};
    std::optional<uint64_t> seq;
    if (const OJson* given = member(args, "seq")) {
        if (!is_u64(*given)) return err(argument_error("steps", "seq", "invalid type: expected u64"));
        seq = given->get<uint64_t>();
    }
    auto steps = steps_arg(args, "steps");
    if (!steps) return Error{steps.error()};
    return held_steps(registry, handle.value(), steps.value(), seq);
}

Result<JsonText> held_steps(DbInstances& registry, uint64_t transaction, const std::vector<TransactionStep>& steps,
                            std::optional<uint64_t> seq) {
    auto outcomes = registry.held().steps(transaction, steps, seq);
    if (!outcomes) return Error{outcomes.error()};
    return outcomes_text(outcomes.value());
}

Result<JsonText> end_held(DbInstances& registry, const OJson& args, std::string_view command) {
    auto handle = handle_arg(args, command);
    if (!handle) return Error{handle.error()};
    auto ended = command == "commit" ? registry.held().commit(handle.value()) : registry.held().rollback(handle.value());
    if (!ended) return Error{ended.error()};
    return JsonText("true");
}

Result<JsonText> select(DbInstances& registry, const OJson& args) {
    auto parsed = statement_args(args, "select");
    if (!parsed) return Error{parsed.error()};
    auto diagnostics = flag_arg(args, "select", "diagnostics");
    if (!diagnostics) return Error{diagnostics.error()};
    const StatementArgs& a = parsed.value();

    const auto t0 = Clock::now();
    auto shared = registry.read();
    const double registry_ms = elapsed_ms(t0);
    auto pool = registry.find(a.db);
    if (!pool) return err(error::database_not_loaded(a.db));

    if (pool->is_mysql()) {
        // The server's rows carry no timing: the diagnostics ask answers them bare.
        JsonText rows;
        if (auto fetched = pool->mysql_query(a.query, a.values, rows); !fetched) return Error{fetched.error()};
        return rows;
    }

    FetchTiming fetch;
    auto raw = pool->sqlite_query(a.query, a.values, &fetch);
    if (!raw) return Error{raw.error()};
    const auto t3 = Clock::now();
    JsonText rows;
    if (diagnostics.value()) rows.append("{\"rows\":");
    sqlite_rows(raw.value(), rows);
    if (!diagnostics.value()) return rows;
    const double decode_ms = elapsed_ms(t3);

    rows.append(",\"diagnostic\":");
    rows.append(timing_record(elapsed_ms(t0), registry_ms, fetch, decode_ms).dump());
    rows.push_back('}');
    return rows;
}

Result<JsonText> close(DbInstances& registry, const OJson& args) {
    std::optional<std::string> only;
    if (member(args, "db")) {
        auto db = text_arg(args, "close", "db");
        if (!db) return Error{db.error()};
        only = std::move(db.value());
    }
    auto shared = registry.read();
    const std::vector<std::string> names = only ? std::vector<std::string>{*only} : registry.names();
    for (const auto& name : names) {
        auto pool = registry.find(name);
        if (!pool) return err(error::database_not_loaded(name));
        // A transaction held on it would keep its connection lent, and the close waiting.
        registry.held().release(name);
        pool->close();
    }
    return JsonText("true");
}

std::optional<Result<JsonText>> run_command(DbInstances& registry, std::string_view name, OJson args) {
    if (name == "load") return load(registry, args);
    if (name == "execute") return execute(registry, args);
    if (name == "select") return select(registry, args);
    if (name == "close") return close(registry, args);
    if (name == "transaction") return transaction(registry, args);
    if (name == "begin") return begin(registry, args);
    if (name == "steps") return steps(registry, args);
    if (name == "commit" || name == "rollback") return end_held(registry, args, name);
    return std::nullopt;
}

void close_every_pool(DbInstances& registry) { (void)close(registry, OJson::object()); }

}  // namespace vantrel::sql_channel
