// Statements of the mail store: values bound by position, runs that answer the rows they
// changed, and database failures worded "{label}: {message}".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

// One bound value: NULL, an integer or a text.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string_view>;

inline SqlValue nullable(const std::optional<std::string>& text) {
    return text ? SqlValue(std::string_view(*text)) : SqlValue(nullptr);
}

// "{label}: {error}".
std::string labelled(std::string_view label, std::string_view error);

// Binds ?1, ?2, … in order on a statement made ready to run again.
Result<Unit> bind_values(db::Statement& stmt, std::initializer_list<SqlValue> values);

// Runs the statement to its end with these values; answers the rows it changed.
Result<int64_t> run_changes(db::Connection& conn, db::Statement& stmt, std::initializer_list<SqlValue> values);

// Prepares, binds and runs one statement; answers the rows it changed.
Result<int64_t> execute(db::Connection& conn, std::string_view sql, std::initializer_list<SqlValue> values);

// `read(statement)` on the first row of a query; nothing when there is no row.
template <class Read>
auto first_row(db::Connection& conn, std::string_view sql, std::initializer_list<SqlValue> values, Read read)
    -> Result<std::optional<decltype(read(std::declval<const db::Statement&>()))>> {
    using Row = decltype(read(std::declval<const db::Statement&>()));
    auto stmt = conn.prepare(sql);
    if (!stmt) return Error{stmt.error()};
    if (auto bound = bind_values(stmt.value(), values); !bound) return Error{bound.error()};
    auto row = stmt.value().step();
    if (!row) return Error{row.error()};
    if (!row.value()) return std::optional<Row>();
    return std::optional<Row>(read(stmt.value()));
}

// The first column of the first row as an integer; nothing when there is no row.
Result<std::optional<int64_t>> query_integer(db::Connection& conn, std::string_view sql,
                                             std::initializer_list<SqlValue> values);

}  // namespace vantrel::sync_bulk
