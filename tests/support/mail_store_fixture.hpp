// School databases of earlier shapes, built on real SQLite files from the SQL scripts of
// tests/fixtures/migrations/, and the checks that the one-off migrations keep their rows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace vantrel::test_support {

std::filesystem::path fixtures_dir();

// The text of a fixture script.
std::string fixture_script(const std::string& name);

// The interface's declarative schema, every file of ui/src/core/db/schema/ in name order.
std::vector<std::filesystem::path> interface_schema_files();

// A fresh database at `file` from the scripts given, in order. With `mails`, the temporary
// table fixture_size holds that number for the row scripts. The write-ahead log is folded
// back into the file, so that the file alone is the database.
void build_database(const std::filesystem::path& file, const std::vector<std::string>& scripts,
                    std::optional<int64_t> mails = std::nullopt);

// A database of the current interface schema.
void build_current_database(const std::filesystem::path& file);

db::Connection open_plain(const std::filesystem::path& file);

// One integer of a query ("" and NULL count 0); throws on a failure.
int64_t scalar(db::Connection& conn, const std::string& sql);
std::string text_of(db::Connection& conn, const std::string& sql);

// Every row of a query as one text per row, columns joined by "|", NULL as "∅"; throws on a
// failure.
std::vector<std::string> rows(db::Connection& conn, const std::string& sql);

// The rows of the tables that a migration must never lose: attachments, absences, filings,
// tasks and events.
std::array<int64_t, 5> child_rows(db::Connection& conn);

// What a killed identity migration left: the old shape with every row, or the new one.
struct Outcome {
    bool integrity_ok = false;
    bool old_shape = false;
    bool new_shape = false;
    int64_t mails = 0;
    std::array<int64_t, 5> children{};
};
Outcome examine(const std::filesystem::path& file);

}  // namespace vantrel::test_support
