// Rows read from SQLite and their JSON form. A value is converted by its storage class,
// whatever the column's declared type: INTEGER and REAL give numbers (a non-finite REAL gives
// null), TEXT a string (null when it is not valid UTF-8), BLOB an array of its bytes.
//
// The rows are copied off the statement into one compact buffer, so that the connection can
// go back to its pool before they are converted, and then written straight as JSON text.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "util/text.hpp"

namespace vantrel::sql_channel {

// The rows of one statement: its column names and its values, row after row.
class RawRows {
public:
    explicit RawRows(std::vector<std::string> columns) : columns_(std::move(columns)) {}

    // Copies the current row of `statement`.
    void read_row(const db::Statement& statement);

    const std::vector<std::string>& columns() const { return columns_; }
    // Bytes of texts and blobs held.
    size_t byte_count() const { return bytes_.size(); }
    size_t row_count() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }

    // One value: its storage class and its content.
    struct Value {
        int type;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
        int64_t integer;
        double real;
        std::string_view bytes;  // TEXT and BLOB
    };
    Value value(size_t row, size_t column) const;

private:
    struct Cell {
        int32_t type;
        uint32_t length;
        union {
            int64_t integer;
            double real;
            uint64_t offset;
        };
    };
    std::vector<std::string> columns_;
    std::deque<Cell> cells_;  // grows without moving what it holds
    std::string bytes_;  // every TEXT and BLOB, back to back
};

namespace decode::sqlite {
// Appends the JSON form of `value` to `out`.
void to_json(const RawRows::Value& value, std::string& out);
}

using text::append_json_string;
// Appends a number; a real keeps the mark of a real (5.0) and a non-finite one gives null.
void append_json_integer(int64_t n, std::string& out);
void append_json_unsigned(uint64_t n, std::string& out);
void append_json_real(double n, std::string& out);
void append_json_real(float n, std::string& out);
// Appends the array of the numbers of the bytes (0 to 255), in byte order.
void append_json_bytes(std::string_view bytes, std::string& out);

// The keys of the row objects of one result: each distinct column name once, at the place of
// its first column, with the index of the last column of that name as the one whose value it
// takes; each key already written as JSON ("{" or "," before the name, ":" after it).
std::vector<std::pair<std::string, size_t>> row_keys(const std::vector<std::string>& columns);

// Appends the JSON array of the rows, each an object in column order; of two columns of one
// name, the object keeps the place of the first and the value of the last.
void sqlite_rows(const std::vector<RawRows>& results, std::string& out);

}  // namespace vantrel::sql_channel
