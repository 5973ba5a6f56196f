#include "sql_channel/decode.hpp"

#include <cmath>

#include "util/text.hpp"

namespace vantrel::sql_channel {

using OJson = nlohmann::ordered_json;

RawValue RawValue::read(const db::Statement& statement, int column) {
    RawValue value;
    value.type = statement.column_type(column);
    switch (value.type) {
        case SQLITE_INTEGER: value.integer = statement.column_int64(column); break;
        case SQLITE_FLOAT: value.real = statement.column_double(column); break;
        case SQLITE_TEXT: value.bytes = statement.column_text(column); break;
        case SQLITE_BLOB: {
            auto blob = statement.column_blob(column);
            value.bytes.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
            break;
        }
        default: value.type = SQLITE_NULL;
    }
    return value;
}

namespace decode::sqlite {

OJson to_json(const RawValue& value) {
    switch (value.type) {
        case SQLITE_INTEGER: return value.integer;
        case SQLITE_FLOAT: return std::isfinite(value.real) ? OJson(value.real) : OJson();
        case SQLITE_TEXT: return text::valid_utf8(value.bytes) ? OJson(value.bytes) : OJson();
        case SQLITE_BLOB: {
            OJson bytes = OJson::array();
            bytes.get_ref<OJson::array_t&>().reserve(value.bytes.size());
            for (unsigned char b : value.bytes) bytes.push_back(b);
            return bytes;
        }
        default: return nullptr;
    }
}

}  // namespace decode::sqlite

OJson sqlite_rows(const std::vector<RawRows>& results) {
    OJson rows = OJson::array();
    auto& list = rows.get_ref<OJson::array_t&>();
    size_t total = 0;
    for (const auto& result : results) total += result.row_count();
    list.reserve(total);
    for (const auto& result : results) {
        const size_t width = result.columns.size();
        for (size_t start = 0; start + width <= result.values.size() && width > 0; start += width) {
            OJson row = OJson::object();
            for (size_t c = 0; c < width; ++c) row[result.columns[c]] = decode::sqlite::to_json(result.values[start + c]);
            list.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace vantrel::sql_channel
