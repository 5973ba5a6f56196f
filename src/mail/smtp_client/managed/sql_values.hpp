// Strict column readers and optional binders of the managed send's statements: a NULL where a
// value is required, or a value of another type, is a read failure, never a default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/sqlite.hpp"

namespace vantrel::smtp_client::managed::sql_values {

// Only TEXT columns pass; an INTEGER or BLOB that SQLite could convert is still a failure.
inline bool text(const db::Statement& s, int i, std::string& out) {
    if (s.column_type(i) != SQLITE_TEXT) return false;
    out = std::string(s.column_text(i));
    return true;
}

// NULL resets out and succeeds; any other non-text type fails and leaves out unchanged.
inline bool optional_text(const db::Statement& s, int i, std::optional<std::string>& out) {
    if (s.column_type(i) == SQLITE_NULL) {
        out.reset();
        return true;
    }
    std::string v;
    if (!text(s, i, v)) return false;
    out = std::move(v);
    return true;
}

inline bool integer(const db::Statement& s, int i, int64_t& out) {
    if (s.column_type(i) != SQLITE_INTEGER) return false;
    out = s.column_int64(i);
    return true;
}

// Any non-zero integer is true; a NULL or a non-integer value is a failure, not false.
inline bool boolean(const db::Statement& s, int i, bool& out) {
    int64_t v = 0;
    if (!integer(s, i, v)) return false;
    out = v != 0;
    return true;
}

inline bool optional_bytes(const db::Statement& s, int i, std::optional<std::string>& out) {
    const int type = s.column_type(i);
    if (type == SQLITE_NULL) {
        out.reset();
        return true;
    }
    if (type != SQLITE_BLOB) return false;
    auto b = s.column_blob(i);
    // A zero-length blob reads as empty text, which stays distinct from the none that NULL gives.
    out = b.empty() ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
}

inline bool put(db::Statement& s, int i, const std::string& v) { return s.bind_text(i, v).ok(); }
inline bool put(db::Statement& s, int i, int64_t v) { return s.bind_int64(i, v).ok(); }
// An absent value binds NULL, which the IS comparisons of the claim statement match against NULL
// columns.
inline bool put(db::Statement& s, int i, const std::optional<std::string>& v) {
    return v ? s.bind_text(i, *v).ok() : s.bind_null(i).ok();
}
// Binds as BLOB, so a value written here reads back through optional_bytes rather than text.
inline bool bind_bytes(db::Statement& s, int i, const std::optional<std::string>& v) {
    if (!v) return s.bind_null(i).ok();
    return s.bind_blob(i, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v->data()), v->size())).ok();
}

}  // namespace vantrel::smtp_client::managed::sql_values
