/*
 * Supplies what the one-off migrations share: finding the active database, opening a connection,
 * stripping "--" comments, reading sqlite_master and rebuilding a table in place. A migration
 * opens its connection with open_connection and reads the stored text with table_definition. It
 * derives a new CREATE TABLE from that text and hands it to rebuild_table, which copies the rows,
 * swaps the tables and re-creates the table's own indexes and triggers. rebuild_table opens no
 * transaction of its own, so the caller's transaction frames all of it. migration_command turns a
 * blocking entry point, such as one built on on_active_database, into a command row.
 */
#include "commands/migration_frame.hpp"

#include <sys/stat.h>

#include "spaces/db_path.hpp"
#include "util/text.hpp"

namespace vantrel::migration_frame {

namespace fs = std::filesystem;

namespace {

// Legacy ALTER TABLE for the life of one rebuild: the rename neither checks nor rewrites the
// other triggers and views, so one that names a table gone long ago cannot refuse it.
class LegacyAlter {
public:
    explicit LegacyAlter(db::Connection& conn) : conn_(conn) {}
    Result<Unit> enable() { return conn_.exec("PRAGMA legacy_alter_table = ON"); }
    ~LegacyAlter() { (void)conn_.exec("PRAGMA legacy_alter_table = OFF"); }

private:
    db::Connection& conn_;
};

}  // namespace

// Example: a"b becomes "a""b". rebuild_table uses it to build its column list.
std::string quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

Result<std::optional<fs::path>> active_database_file() {
    auto file = sync_bulk::resolve_db_path();
    if (!file) return Error{file.error()};
    struct stat st {};
    // Any stat failure answers nothing, not only a missing file; nothing is created here.
    if (::stat(file.value().c_str(), &st) != 0) return std::optional<fs::path>();
    return std::optional<fs::path>(file.value());
}

Result<bool> on_active_database(Result<bool> (*run)(const fs::path&)) {
    auto file = active_database_file();
    if (!file) return Error{file.error()};
    // A missing file answers false before `run` can open the database, and opening it would create
    // it.
    if (!file.value()) return false;
    return run(*file.value());
}

Result<db::Connection> open_connection(const fs::path& file, std::chrono::milliseconds busy, bool pragmas) {
    auto conn =
        db::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!conn) return err(text::fill("open db: {}", {conn.error()}));
    if (auto set = conn.value().set_busy_timeout(busy); !set) return err(text::fill("busy_timeout: {}", {set.error()}));
    if (pragmas) {
        // foreign_keys = OFF is set here, before any transaction begins. With it, dropping the old
        // table in rebuild_table neither cascades into child rows nor fails.
        if (auto ran = conn.value().exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = OFF;"); !ran)
            return err(text::fill("PRAGMA: {}", {ran.error()}));
    }
    return conn;
}

std::string strip_sql_comments(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    bool in_string = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (in_string) {
            out += c;
            // A doubled quote closes the string and reopens it. So 'it''s' stays one string, and a
            // "--" inside it survives.
            if (c == '\'') in_string = false;
        } else if (c == '\'') {
            out += c;
            in_string = true;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const size_t end = sql.find('\n', i + 2);
            // A comment with no line feed after it ends the output; nothing after it is kept.
            if (end == std::string_view::npos) break;
            out += '\n';
            // The loop stops on the line feed, and its ++i then steps past it, so the line feed is
            // not copied a second time.
            i = end;
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::optional<std::string>> table_definition(db::Connection& conn, std::string_view table) {
    auto stmt = conn.prepare(text::fill("SELECT sql FROM sqlite_master WHERE type='table' AND name='{}'", {table}));
    if (!stmt) return Error{stmt.error()};
    auto row = stmt.value().step();
    if (!row) return Error{row.error()};
    // No row and a NULL sql column both answer nothing.
    if (!row.value() || stmt.value().column_type(0) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(std::string(stmt.value().column_text(0)));
}

Result<bool> table_exists(db::Connection& conn, std::string_view table) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!stmt) return Error{stmt.error()};
    if (auto bound = stmt.value().bind_text(1, table); !bound) return Error{bound.error()};
    return stmt.value().step();
}

Result<std::vector<SchemaObject>> schema_objects(db::Connection& conn, std::string_view query) {
    auto stmt = conn.prepare(query);
    if (!stmt) return Error{stmt.error()};
    std::vector<SchemaObject> out;
    for (;;) {
        auto row = stmt.value().step();
        if (!row) return Error{row.error()};
        if (!row.value()) return out;
        // The query must give the name in column 0 and the text in column 1.
        out.push_back({std::string(stmt.value().column_text(0)), std::string(stmt.value().column_text(1))});
    }
}

Result<Unit> restore_objects(db::Connection& conn, const std::vector<SchemaObject>& objects, std::string_view pattern) {
    // Stops at the first failure; objects already re-created stay in the caller's transaction.
    for (const auto& object : objects)
        if (auto ran = conn.exec(object.sql + ";"); !ran) return err(text::fill(pattern, {object.name, ran.error()}));
    return Unit{};
}

Result<Unit> rebuild_table(db::Connection& conn, std::string_view table, const std::string& rebuild_ddl) {
    const std::string name(table);
    std::string columns;
    {
        // Column names come from the old table in declaration order, quoted. The same list feeds
        // both sides of the copy, so the new definition must keep every one of these names.
        auto stmt = conn.prepare(text::fill("SELECT name FROM pragma_table_info('{}')", {table}));
        if (!stmt) return err(text::fill("read {} columns: {}", {table, stmt.error()}));
        for (;;) {
            auto row = stmt.value().step();
            if (!row) return err(text::fill("read {} columns: {}", {table, row.error()}));
            if (!row.value()) break;
            if (!columns.empty()) columns += ", ";
            columns += quoted_identifier(stmt.value().column_text(0));
        }
    }
    if (columns.empty()) return err(text::fill("rebuild {}: table sans colonne", {table}));
    // These are read before the drop, because dropping the table removes its indexes and triggers.
    // "sql IS NOT NULL" leaves out the automatic indexes of UNIQUE and PRIMARY KEY constraints,
    // which the new definition creates again.
    auto own = schema_objects(conn, text::fill("SELECT name, sql FROM sqlite_master\n"
                                               "WHERE tbl_name = '{}' AND type IN ('index','trigger')\n"
                                               "AND sql IS NOT NULL",
                                               {table}));
    if (!own) return err(text::fill("read {} objects: {}", {table, own.error()}));

    LegacyAlter legacy(conn);
    if (auto on = legacy.enable(); !on) return err(text::fill("rebuild {}: {}", {table, on.error()}));
    // The leading DROP clears a "_rebuild" table left behind by an earlier failed run. Table names
    // go into this batch unquoted.
    const std::string batch = "DROP TABLE IF EXISTS " + name + "_rebuild;\n" + rebuild_ddl + ";\n" + "INSERT INTO " +
                              name + "_rebuild (" + columns + ") SELECT " + columns + " FROM " + name + ";\n" +
                              "DROP TABLE " + name + ";\n" + "ALTER TABLE " + name + "_rebuild RENAME TO " + name + ";";
    if (auto ran = conn.exec(batch); !ran) return err(text::fill("rebuild {}: {}", {table, ran.error()}));
    // Indexes and triggers are re-created only after the rename, so they attach to the table under
    // its old name.
    return restore_objects(conn, own.value(), "restore {}: {}");
}

commands::Command migration_command(std::string_view name, std::string_view owner, Result<bool> (*blocking)()) {
    return commands::Command{name,
                             owner,
                             commands::Mode::Async,
                             nullptr,
                             {},
                             "boolean",
                             [blocking](commands::CommandCall& call) -> Result<commands::Json> {
                                 // The handler passes the blocking function to call.work and
                                 // answers with its boolean.
                                 return call.work([blocking] { return blocking(); });
                             }};
}

}  // namespace vantrel::migration_frame
