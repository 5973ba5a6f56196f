#include "support/school_db.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "util/subprocess.hpp"

#if !defined(VANTREL_NODE) || !defined(VANTREL_SQL_DRIVER) || !defined(VANTREL_ENSURE_SCHEMA)
#error "VANTREL_NODE, VANTREL_SQL_DRIVER and VANTREL_ENSURE_SCHEMA name node, build/vantrel-sql and the schema script"
#endif

namespace vantrel::test_support {

namespace fs = std::filesystem;

namespace {

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string failure = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_exec: " + failure);
}

fs::path make_template() {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-schema-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path made = dir / "made.db";
    ::setenv("VANTREL_SQL", VANTREL_SQL_DRIVER, 1);
    auto run = subprocess::run(VANTREL_NODE, {VANTREL_ENSURE_SCHEMA, made.string()}, std::chrono::seconds(120));
    if (!run.succeeded()) throw std::runtime_error("ensure-schema: " + run.err);
    // One self-contained file, without its write-ahead log.
    const fs::path copy = dir / "school.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(made.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    exec(db, "VACUUM INTO '" + copy.string() + "'");
    sqlite3_close(db);
    return copy;
}

}  // namespace

const fs::path& school_schema_template() {
    static const fs::path made = make_template();
    return made;
}

void install_school_db(const fs::path& db) {
    fs::create_directories(db.parent_path());
    fs::copy_file(school_schema_template(), db, fs::copy_options::overwrite_existing);
    sqlite3* handle = nullptr;
    if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    exec(handle, "PRAGMA journal_mode=WAL");
    sqlite3_close(handle);
}

std::string sqlite_cli(const fs::path& db, const std::string& sql) {
    auto run = subprocess::run("sqlite3", {db.string(), sql}, std::chrono::seconds(60));
    if (!run.succeeded()) throw std::runtime_error("sqlite3: " + run.err);
    return run.out;
}

std::string sqlite_dump(const fs::path& db) { return sqlite_cli(db, ".dump"); }

}  // namespace vantrel::test_support
