/*
 * Puts a copy of the build-made schema database in place for a test and runs the sqlite3
 * command-line tool on it. install_school_db stages the copy beside the target, switches it to
 * write-ahead-log mode, then renames it over the target.
 */
#include "support/school_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "util/subprocess.hpp"

#ifndef VANTREL_SCHOOL_SCHEMA_DB
#error "VANTREL_SCHOOL_SCHEMA_DB names the school database the build made with the interface's schema"
#endif

namespace vantrel::test_support {

namespace fs = std::filesystem;

namespace {

// sqlite's message is copied before it is freed; a null message gives an empty failure text.
void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string failure = message ? message : "";
    sqlite3_free(message);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_exec: " + failure);
}

}  // namespace

const fs::path& school_schema_template() {
    static const fs::path made = VANTREL_SCHOOL_SCHEMA_DB;
    return made;
}

void install_school_db(const fs::path& db) {
    fs::create_directories(db.parent_path());
    // A new file renamed over the old one, never the old one overwritten where it is.
    const fs::path fresh = db.string() + ".nouveau";
    // `overwrite_existing` replaces a staging file left over from an earlier run.
    fs::copy_file(school_schema_template(), fresh, fs::copy_options::overwrite_existing);
    sqlite3* handle = nullptr;
    if (sqlite3_open(fresh.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    exec(handle, "PRAGMA journal_mode=WAL");
    sqlite3_close(handle);
    // The old file's log and shared-memory companions are removed before the rename, so they are
    // never read against the new contents.
    for (const char* companion : {"-wal", "-shm"}) fs::remove(db.string() + companion);
    fs::rename(fresh, db);
}

std::string sqlite_cli(const fs::path& db, const std::string& sql) {
    // Failure throws with the tool's standard error; the run is limited to 60 seconds.
    auto run = subprocess::run("sqlite3", {db.string(), sql}, std::chrono::seconds(60));
    if (!run.succeeded()) throw std::runtime_error("sqlite3: " + run.err);
    return run.out;
}

std::string sqlite_dump(const fs::path& db) { return sqlite_cli(db, ".dump"); }

}  // namespace vantrel::test_support
