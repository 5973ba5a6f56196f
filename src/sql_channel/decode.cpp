/*
 * Copies SQLite result rows into RawRows and writes them out as JSON text. read_row stores each
 * value as a fixed-size Cell, and the bytes of TEXT and BLOB values go into one shared string,
 * found again by offset and length. sqlite_rows writes every row of every result into one array,
 * using row_keys to build each result's object keys once and to_json for the values.
 */
#include "sql_channel/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/text.hpp"

namespace vantrel::sql_channel {

void RawRows::read_row(const db::Statement& statement) {
    // One Cell is pushed per column, so cells_ always holds whole rows, and row r starts at index
    // r times the column count.
    for (int c = 0; c < static_cast<int>(columns_.size()); ++c) {
        Cell cell{};
        cell.type = statement.column_type(c);
        switch (cell.type) {
            case SQLITE_INTEGER: cell.integer = statement.column_int64(c); break;
            case SQLITE_FLOAT: cell.real = statement.column_double(c); break;
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                // The bytes are copied at once; the cell keeps only their start in bytes_ and
                // their count.
                auto bytes = cell.type == SQLITE_TEXT ? statement.column_text(c) : std::string_view(
                    reinterpret_cast<const char*>(statement.column_blob(c).data()), statement.column_blob(c).size());
                cell.offset = bytes_.size();
                cell.length = static_cast<uint32_t>(bytes.size());
                bytes_.append(bytes);
                break;
            }
            // Any other storage class is stored as SQLITE_NULL, which to_json writes as null.
            default: cell.type = SQLITE_NULL;
        }
        cells_.push_back(cell);
    }
}

RawRows::Value RawRows::value(size_t row, size_t column) const {
    // Example: with 3 columns, row 2, column 1 is cell 7.
    const Cell& cell = cells_[row * columns_.size() + column];
    Value v{cell.type, 0, 0, {}};
    if (cell.type == SQLITE_INTEGER) v.integer = cell.integer;
    else if (cell.type == SQLITE_FLOAT) v.real = cell.real;
    else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) v.bytes = std::string_view(bytes_).substr(cell.offset, cell.length);
    return v;
}

namespace {

template <class Number>
void append_number(Number n, std::string& out) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
    // A real keeps the mark of a real, as 5.0.
    if constexpr (std::is_floating_point_v<Number>) {
        // Example: 5.0 prints as "5" and becomes "5.0"; 0.5 and 1e+20 already read as reals and
        // are left alone.
        if (std::memchr(buf, '.', end - buf) == nullptr && std::memchr(buf, 'e', end - buf) == nullptr) out.append(".0");
    }
}

template <class Real>
void append_real(Real n, std::string& out) {
    // JSON has no infinity or NaN, so those give null.
    if (std::isfinite(n)) append_number(n, out);
    else out.append("null");
}

}  // namespace

void append_json_integer(int64_t n, std::string& out) { append_number(n, out); }
void append_json_unsigned(uint64_t n, std::string& out) { append_number(n, out); }
void append_json_real(double n, std::string& out) { append_real(n, out); }
void append_json_real(float n, std::string& out) { append_real(n, out); }

void append_json_bytes(std::string_view bytes, std::string& out) {
    out.push_back('[');
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        // Going through unsigned char keeps bytes above 127 positive: 0xFF gives 255, not -1.
        append_number(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])), out);
    }
    out.push_back(']');
}

std::vector<std::pair<std::string, size_t>> row_keys(const std::vector<std::string>& columns) {
    std::vector<std::pair<std::string, size_t>> keys;
    for (size_t c = 0; c < columns.size(); ++c) {
        // A repeated name finds the key of its first column and moves that key's index to itself.
        // Example: columns a, b, a give keys a→2, then b→1.
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return columns[k.second] == columns[c]; });
        if (it != keys.end()) it->second = c;
        else keys.emplace_back(std::string(), c);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string& name = columns[keys[k].second];
        // Only the first key opens the object; the others start with a comma.
        std::string key = k ? "," : "{";
        append_json_string(text::valid_utf8(name) ? name : text::sanitize_utf8(name), key);
        key.push_back(':');
        keys[k].first = std::move(key);
    }
    return keys;
}

namespace decode::sqlite {

void to_json(const RawRows::Value& value, std::string& out) {
    switch (value.type) {
        case SQLITE_INTEGER: append_json_integer(value.integer, out); return;
        case SQLITE_FLOAT: append_json_real(value.real, out); return;
        case SQLITE_TEXT:
            if (text::valid_utf8(value.bytes)) append_json_string(value.bytes, out);
            else out.append("null");
            return;
        case SQLITE_BLOB: append_json_bytes(value.bytes, out); return;
        default: out.append("null");
    }
}

}  // namespace decode::sqlite

void sqlite_rows(const std::vector<RawRows>& results, std::string& out) {
    // Room for the usual case: the texts, about 12 characters a value and the keys of each row.
    size_t estimate = out.size() + 2;
    for (const auto& result : results) {
        size_t names = 0;
        for (const auto& name : result.columns()) names += name.size() + 4;
        // Each name counts 4 more for quotes, colon and comma, and each row 2 for its braces.
        // Example: columns id and name over 10 rows with 50 text bytes add 50 + 10 × (14 + 24 + 2)
        // = 450.
        estimate += result.byte_count() + result.row_count() * (names + 12 * result.columns().size() + 2);
    }
    out.reserve(estimate);
    out.push_back('[');
    // first_row spans all results, so the rows of several statements join into one flat array.
    bool first_row = true;
    for (const auto& result : results) {
        // The keys are written once per statement.
        const auto keys = row_keys(result.columns());
        const size_t rows = result.row_count();
        for (size_t r = 0; r < rows; ++r) {
            if (!first_row) out.push_back(',');
            first_row = false;
            if (keys.empty()) out.push_back('{');
            for (const auto& [key, column] : keys) {
                out.append(key);
                decode::sqlite::to_json(result.value(r, column), out);
            }
            // The opening brace came with the first key.
            out.push_back('}');
        }
    }
    out.push_back(']');
}

}  // namespace vantrel::sql_channel
