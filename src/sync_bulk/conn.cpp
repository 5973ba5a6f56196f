/*
 * Opens SQLite connections for bulk sync and configures them for WAL and foreign keys, retrying
 * while the database is busy. It also starts immediate write transactions and decides which
 * database file a request may write. That decision goes through opened_database_path, which turns
 * a "sqlite:" address into a path, and then resolve_registered_db_path_in. The file is accepted
 * only when exactly one registered space leads to it and that space is the active one. Failures
 * come back as fixed codes such as "database_scope_changed" and "database_missing", or as text
 * prefixed with the step that failed.
 */
#include "sync_bulk/conn.hpp"

#include <sys/stat.h>

#include <thread>

#include "spaces/registry.hpp"
#include "util/text.hpp"

namespace vantrel::sync_bulk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kConfiguration = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;";
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr const char* kScopeChanged = "database_scope_changed";
constexpr const char* kMissing = "database_missing";

// When an open could not even allocate a handle, the message comes from the result code alone.
std::string message_of(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

Result<Connection> open_with(const fs::path& path, int flags, bool existing_only) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = message_of(raw, rc);
        sqlite3_close_v2(raw);  // a half-opened handle
        // Without the create flag, every open failure is answered as a missing database, whatever
        // its cause.
        if (existing_only) return err(kMissing);
        return err(text::fill("open db: {}", {message}));
    }
    Connection connection = Connection::adopt(raw);
    auto configured = configure_connection(connection);
    if (!configured) return Error{configured.error()};
    return connection;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    // Any error, such as a missing file, gives nothing instead of an exception.
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool is_busy(int rc) {
    // Extended codes keep their primary code in the low byte, so SQLITE_BUSY_SNAPSHOT also counts
    // as busy.
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

Result<Connection> open_conn(const fs::path& path) {
    // NOMUTEX opens the handle in multi-thread mode: only one thread may use it at a time.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, false);
}

Result<Connection> open_existing_conn(const fs::path& path) {
    // Without SQLITE_OPEN_CREATE, a missing file fails instead of being created.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, true);
}

Result<Unit> configure_connection(Connection& connection) {
    sqlite3* db = connection.get();
    const auto start = Clock::now();
    auto remaining = [&] {
        auto left = kBusyBudget - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // Clamped at zero: once the budget is spent, the busy timeout is set to 0, which turns off
        // waiting.
        return std::max(left, std::chrono::milliseconds(0));
    };
    for (;;) {
        if (int rc = sqlite3_busy_timeout(db, static_cast<int>(remaining().count())); rc != SQLITE_OK)
            return err(text::fill("busy_timeout: {}", {message_of(db, rc)}));
        const int rc = sqlite3_exec(db, kConfiguration, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            // On success the full budget is set again for the statements the connection runs
            // later.
            if (int t = sqlite3_busy_timeout(db, static_cast<int>(kBusyBudget.count())); t != SQLITE_OK)
                return err(text::fill("busy_timeout: {}", {message_of(db, t)}));
            return Unit{};
        }
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        // Elapsed time is compared in whole seconds: with a 5 s budget, 4.9 s elapsed counts as 4,
        // so one more attempt is made.
        if (!is_busy(rc) || whole_seconds >= std::chrono::duration_cast<std::chrono::seconds>(kBusyBudget))
            return err(text::fill("PRAGMA WAL/sync/fk: {}", {message_of(db, rc)}));
        // The pause never runs past the remaining budget.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(remaining(), kRetryPause));
    }
}

Result<WriteTx> begin_write_tx(Connection& connection) {
    // IMMEDIATE takes the write lock when the transaction begins; a failure comes back prefixed
    // with "begin tx: ".
    auto begun = WriteTx::immediate(connection);
    if (!begun) return err(text::fill("begin tx: {}", {begun.error()}));
    return begun;
}

Result<fs::path> resolve_db_path() {
    auto folder = spaces::active_dir();
    if (!folder) return Error{folder.error()};
    return folder.value() / spaces::kDatabaseFile;
}

Result<fs::path> opened_database_path(std::string_view address, const fs::path& base) {
    constexpr std::string_view scheme = "sqlite:";
    // Example: "sqlite:/data/a.db" gives /data/a.db, and "sqlite:" followed by the database file
    // name is taken under `base`. "sqlite:sub/a.db" and an empty rest are refused.
    if (!address.starts_with(scheme)) return err("backup_scope_changed");
    const std::string_view rest = address.substr(scheme.size());
    if (rest == spaces::kDatabaseFile) return base / spaces::kDatabaseFile;
    const fs::path path{std::string(rest)};
    if (!rest.empty() && path.is_absolute()) return path;
    return err("backup_scope_changed");
}

Result<fs::path> resolve_registered_db_path_in(const fs::path& app_data, const fs::path& config_dir,
                                               std::string_view expected,
                                               const std::optional<std::string>& space_filter) {
    auto file = opened_database_path(expected, config_dir);
    if (!file) return err(kScopeChanged);
    auto target = canonical_or_none(file.value());
    struct stat st;
    // The target must be a regular file once links are followed; a directory or a broken path
    // counts as "database_missing".
    if (!target || ::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err(kMissing);
    auto registry = spaces::load_registry(app_data, true);
    if (!registry) return err(kScopeChanged);

    // Only the active space may be written: a request prepared for a school that has since
    // been switched away from must not reach its database.
    const spaces::SpaceEntry& active = spaces::active_entry(registry.value());
    // Two spaces whose folders lead to the same file give two matches, and the request is refused.
    size_t matches = 0;
    bool active_matches = false;
    for (const auto& entry : registry.value().spaces) {
        // With a filter only that space is counted, so a filter naming a space other than the
        // active one is always refused.
        if (space_filter && entry.id != *space_filter) continue;
        auto folder = spaces::space_dir(app_data, entry);
        if (!folder) continue;
        auto db = canonical_or_none(folder.value() / spaces::kDatabaseFile);
        if (!db || *db != *target) continue;
        ++matches;
        // Compared by address: the active entry counts only when it is this very element of the
        // list.
        if (&entry == &active) active_matches = true;
    }
    if (matches != 1 || !active_matches) return err(kScopeChanged);
    return *target;
}

}  // namespace vantrel::sync_bulk
