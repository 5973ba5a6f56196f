// School databases with the interface's real schema for the native tests: the build makes one
// file with the interface's own ensureSchema (ui/scripts, through build/vantrel-sql) whenever
// the schema changes, and every test gets a copy of it.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test_support {

// The schema-current file the build made.
const std::filesystem::path& school_schema_template();

// A copy of that file renamed to `db` (its folder created), in write-ahead-log mode.
void install_school_db(const std::filesystem::path& db);

// `sqlite3 FILE .dump`, the text the sqlite3 tool prints.
std::string sqlite_dump(const std::filesystem::path& db);

// `sqlite3 FILE SQL`: what the tool prints (throws when it fails).
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql);

}  // namespace vantrel::test_support
