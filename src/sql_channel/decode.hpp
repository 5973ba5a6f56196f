// Values read from SQLite and their JSON form. A value is converted by its storage class,
// whatever the column's declared type: INTEGER and REAL give numbers (a non-finite REAL gives
// null), TEXT a string (null when it is not valid UTF-8), BLOB an array of its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace vantrel::sql_channel {

// One value as SQLite returned it, copied off the statement.
struct RawValue {
    int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // TEXT and BLOB

    static RawValue read(const db::Statement& statement, int column);
};

// The rows of one statement: its column names and its values, row after row.
struct RawRows {
    std::vector<std::string> columns;
    std::vector<RawValue> values;  // columns.size() values per row
    size_t row_count() const { return columns.empty() ? 0 : values.size() / columns.size(); }
};

namespace decode::sqlite {
nlohmann::ordered_json to_json(const RawValue& value);
}

// Each row as a JSON object in column order; of two columns of one name, the object keeps
// the place of the first and the value of the last.
nlohmann::ordered_json sqlite_rows(const std::vector<RawRows>& results);

}  // namespace vantrel::sql_channel
