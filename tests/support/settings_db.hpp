// A space database with a `settings` table, written with the sqlite3 C API, for the tests of
// the space registry and commands.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::test_support {

// Opens (or creates) the database and runs `sql` there. With `keep_log`, closing does not
// checkpoint: what `sql` wrote stays in the write-ahead log only, as after a crash.
inline void run_sql(const std::filesystem::path& db_path, const std::string& sql, bool keep_log = false) {
    std::filesystem::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    if (keep_log) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string failure = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_exec: " + failure);
}

// A space database holding the given settings (a value of nullopt is stored as NULL).
inline void write_settings_db(const std::filesystem::path& folder,
                              const std::map<std::string, std::optional<std::string>>& settings, bool keep_log = false) {
    std::string sql = "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);";
    for (const auto& [key, value] : settings) {
        char* q = value ? sqlite3_mprintf("INSERT OR REPLACE INTO settings VALUES (%Q, %Q);", key.c_str(), value->c_str())
                        : sqlite3_mprintf("INSERT OR REPLACE INTO settings VALUES (%Q, NULL);", key.c_str());
        sql += q;
        sqlite3_free(q);
    }
    run_sql(folder / "vantrel.db", sql, keep_log);
}

}  // namespace vantrel::test_support
