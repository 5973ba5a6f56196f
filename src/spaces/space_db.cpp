#include "spaces/space_db.hpp"

#include <sqlite3.h>

#include "db/library.hpp"

namespace vantrel::spaces {

namespace {

// A file name as the path of an SQLite URI: only the characters that would end the path or
// start an escape are encoded.
std::string uri_path(const std::string& path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::optional<ReadOnlyDb> ReadOnlyDb::open(const std::filesystem::path& path, Reading reading) {
    std::string uri = "file:" + uri_path(path.string()) + (reading == Reading::Snapshot ? "?mode=ro&immutable=1" : "?mode=ro");
    db::configure_library();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return ReadOnlyDb(db);
}

ReadOnlyDb::~ReadOnlyDb() {
    if (db_) sqlite3_close(db_);
}

SettingValue ReadOnlyDb::setting(const std::string& key) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1 LIMIT 1", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return {};
    }
    SettingValue out;
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) {
        out.kind = SettingValue::Kind::Missing;
    } else if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        out.text.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        out.kind = SettingValue::Kind::Text;
    }
    sqlite3_finalize(stmt);
    return out;
}

}  // namespace vantrel::spaces
