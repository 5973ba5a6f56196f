/*
 * Builds SQLite test databases from scripts read out of the source tree and reads them back for
 * checks. Every helper turns a failure into a std::runtime_error carrying the script name or the
 * SQL text, so a test stops at the first broken step. build_database and build_current_database
 * open a file, run their scripts on that one connection and checkpoint the log. scalar, text_of
 * and rows each prepare a query and step it, and examine combines them into an Outcome read on a
 * fresh connection.
 */
#include "support/mail_store_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VANTREL_SOURCE_DIR
#error "VANTREL_SOURCE_DIR must name the source tree"
#endif

namespace vantrel::test_support {

namespace fs = std::filesystem;

namespace {

// Turns a failed Result into an exception labelled with `what`, the script or step name.
void must(const Result<Unit>& r, const std::string& what) {
    if (!r) throw std::runtime_error(what + ": " + r.error());
}

}  // namespace

// VANTREL_SOURCE_DIR is fixed at compile time, so the fixtures are read from the source tree
// rather than from beside the test binary.
fs::path fixtures_dir() { return fs::path(VANTREL_SOURCE_DIR) / "tests/fixtures/migrations"; }

std::string fixture_script(const std::string& name) {
    std::ifstream in(fixtures_dir() / name, std::ios::binary);
    if (!in) throw std::runtime_error("fixture absente : " + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> interface_schema_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(VANTREL_SOURCE_DIR) / "ui/src/core/db/schema"))
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

db::Connection open_plain(const fs::path& file) {
    auto conn = db::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(conn).value();
}

void build_database(const fs::path& file, const std::vector<std::string>& scripts, std::optional<int64_t> mails) {
    fs::create_directories(file.parent_path());
    db::Connection conn = open_plain(file);
    if (mails) {
        // A TEMP table lives only on this connection and is not stored in the file, which is why
        // every script below runs on this same connection.
        must(conn.exec("CREATE TEMP TABLE fixture_size(mails INTEGER)"), "fixture_size");
        must(conn.exec("INSERT INTO fixture_size VALUES (" + std::to_string(*mails) + ")"), "fixture_size");
    }
    for (const auto& script : scripts) must(conn.exec(fixture_script(script)), script);
    // TRUNCATE folds the write-ahead log into the main file and empties the log, so the file can
    // be copied or examined on its own.
    must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

void build_current_database(const fs::path& file) {
    fs::create_directories(file.parent_path());
    db::Connection conn = open_plain(file);
    // The current schema is built in WAL mode, and the checkpoint at the end still leaves the file
    // complete on its own.
    must(conn.exec("PRAGMA journal_mode = WAL"), "WAL");
    for (const auto& schema : interface_schema_files()) {
        std::ifstream in(schema, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        must(conn.exec(text.str()), schema.filename().string());
    }
    must(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

int64_t scalar(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) throw std::runtime_error(sql + ": " + stmt.error());
    auto row = stmt.value().step();
    if (!row) throw std::runtime_error(sql + ": " + row.error());
    // A query that yields no row counts 0.
    return row.value() ? stmt.value().column_int64(0) : 0;
}

std::string text_of(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) throw std::runtime_error(sql + ": " + stmt.error());
    auto row = stmt.value().step();
    if (!row) throw std::runtime_error(sql + ": " + row.error());
    // A query that yields no row gives the empty text.
    return row.value() ? std::string(stmt.value().column_text(0)) : std::string();
}

std::vector<std::string> rows(db::Connection& conn, const std::string& sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) throw std::runtime_error(sql + ": " + stmt.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt.value().step();
        if (!row) throw std::runtime_error(sql + ": " + row.error());
        if (!row.value()) return out;
        std::string line;
        // Example: a row (1, NULL, 'a') becomes "1|∅|a".
        for (int i = 0; i < stmt.value().column_count(); ++i)
            line += (i ? "|" : "") + (stmt.value().column_type(i) == SQLITE_NULL
                                          ? std::string("∅")
                                          : std::string(stmt.value().column_text(i)));
        out.push_back(line);
    }
}

std::array<int64_t, 5> child_rows(db::Connection& conn) {
    return {scalar(conn, "SELECT COUNT(*) FROM attachments"), scalar(conn, "SELECT COUNT(*) FROM mail_absences"),
            scalar(conn, "SELECT COUNT(*) FROM attachment_filings"), scalar(conn, "SELECT COUNT(*) FROM tasks"),
            scalar(conn, "SELECT COUNT(*) FROM events")};
}

Outcome examine(const fs::path& file) {
    db::Connection conn = open_plain(file);
    Outcome out;
    // integrity_check answers the single row "ok" on a sound file; any other first row leaves the
    // flag false.
    out.integrity_ok = text_of(conn, "PRAGMA integrity_check") == "ok";
    // Without a mails table the definition is empty, and both shape flags stay false.
    const std::string definition = text_of(conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name='mails'");
    out.old_shape =
        definition.find("UNIQUE (provider, origin_account_email, origin_mailbox, origin_uid)") != std::string::npos;
    // The new shape is recognised only if the stored CREATE text holds both the new unique key and
    // the identity_key column declared NOT NULL.
    out.new_shape =
        definition.find("UNIQUE (provider, origin_account_email, origin_mailbox, identity_key)") != std::string::npos &&
        definition.find("identity_key TEXT NOT NULL") != std::string::npos;
    // Counting a missing table throws through scalar, so a file lacking mails or any child table
    // ends in an exception rather than an Outcome.
    out.mails = scalar(conn, "SELECT COUNT(*) FROM mails");
    out.children = child_rows(conn);
    return out;
}

}  // namespace vantrel::test_support
