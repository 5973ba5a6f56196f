/*
 * Helpers over db::Statement that bind values by position, run statements and read one integer.
 * run_changes and execute answer the connection's change count after a run, and query_integer
 * takes the first column of the first row. Each helper stops at the first failing step and passes
 * that error on.
 */
#include "mail/sync_bulk/sql.hpp"

#include "util/text.hpp"

namespace vantrel::sync_bulk {

std::string labelled(std::string_view label, std::string_view error) { return text::fill("{}: {}", {label, error}); }

Result<Unit> bind_values(db::Statement& stmt, std::initializer_list<SqlValue> values) {
    // The reset lets one prepared statement be bound and run again for each row.
    stmt.reset();
    int index = 0;
    for (const auto& value : values) {
        // SQLite parameters start at 1, so the first value binds ?1.
        ++index;
        Result<Unit> bound = Unit{};
        if (std::holds_alternative<std::nullptr_t>(value)) bound = stmt.bind_null(index);
        else if (auto* n = std::get_if<int64_t>(&value)) bound = stmt.bind_int64(index, *n);
        else bound = stmt.bind_text(index, std::get<std::string_view>(value));
        // Binding stops at the first failure; the values before it stay bound.
        if (!bound) return bound;
    }
    return Unit{};
}

Result<int64_t> run_changes(db::Connection& conn, db::Statement& stmt, std::initializer_list<SqlValue> values) {
    if (auto bound = bind_values(stmt, values); !bound) return Error{bound.error()};
    if (auto ran = stmt.run(); !ran) return Error{ran.error()};
    // changes() reports the most recent statement on this connection, so it is read right after
    // this run.
    return conn.changes();
}

Result<int64_t> execute(db::Connection& conn, std::string_view sql, std::initializer_list<SqlValue> values) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return Error{stmt.error()};
    return run_changes(conn, stmt.value(), values);
}

Result<std::optional<int64_t>> query_integer(db::Connection& conn, std::string_view sql,
                                             std::initializer_list<SqlValue> values) {
    // No row gives nothing; a row gives its column 0 read as an int64.
    return first_row(conn, sql, values, [](const db::Statement& s) { return s.column_int64(0); });
}

}  // namespace vantrel::sync_bulk
