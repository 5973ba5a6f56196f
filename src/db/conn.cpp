/*
 * Opens and configures the native commands' SQLite connections, and maps interface addresses to
 * database files. open_conn and open_existing_conn both go through open_with. It sets the library
 * options, opens the raw handle, hands it to Connection::adopt and then runs configure_connection.
 * When configuration fails, the Connection is dropped and its destructor closes the handle.
 * begin_write_tx and opened_database_path stand alone and share no state with the rest.
 */
#include "db/conn.hpp"
#include "db/library.hpp"

#include <sys/stat.h>

#include <thread>

#include "util/text.hpp"

namespace vantrel::sync_bulk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Run as one batch by configure_connection, which retries the whole batch when it fails as busy or
// locked.
constexpr const char* kConfiguration = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;";
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr const char* kMissing = "database_missing";

std::string message_of(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// With existing_only, every open failure becomes database_missing, not only an absent file.
Result<Connection> open_with(const fs::path& path, int flags, bool existing_only) {
    db::configure_library();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = message_of(raw, rc);
        sqlite3_close_v2(raw);  // a half-opened handle
        if (existing_only) return err(kMissing);
        return err(text::fill("open db: {}", {message}));
    }
    Connection connection = Connection::adopt(raw);
    auto configured = configure_connection(connection);
    if (!configured) return Error{configured.error()};
    return connection;
}

// Masks off the extended bits that adopt turns on, so SQLITE_BUSY_SNAPSHOT (517) & 0xff gives
// SQLITE_BUSY (5).
bool is_busy(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

Result<Connection> open_conn(const fs::path& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, false);
}

Result<Connection> open_existing_conn(const fs::path& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, true);
}

Result<Unit> configure_connection(Connection& connection) {
    sqlite3* db = connection.get();
    const auto start = Clock::now();
    auto remaining = [&] {
        auto left = kBusyBudget - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return std::max(left, std::chrono::milliseconds(0));
    };
    // Before each try the busy handler waits only for what is left of the 20 s budget, so a try
    // begun at 19.6 s waits at most 400 ms. After success the full 20 s is set for later
    // statements.
    for (;;) {
        if (int rc = sqlite3_busy_timeout(db, static_cast<int>(remaining().count())); rc != SQLITE_OK)
            return err(text::fill("busy_timeout: {}", {message_of(db, rc)}));
        const int rc = sqlite3_exec(db, kConfiguration, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            if (int t = sqlite3_busy_timeout(db, static_cast<int>(kBusyBudget.count())); t != SQLITE_OK)
                return err(text::fill("busy_timeout: {}", {message_of(db, t)}));
            return Unit{};
        }
        // Whole seconds truncate: at 19.9 s elapsed, 19 < 20 and another try follows; at 20.0 s
        // the busy error is returned.
        const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        if (!is_busy(rc) || whole_seconds >= std::chrono::duration_cast<std::chrono::seconds>(kBusyBudget))
            return err(text::fill("PRAGMA WAL/sync/fk: {}", {message_of(db, rc)}));
        // Pauses 10 ms, or less when the budget is nearly spent.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(remaining(), kRetryPause));
    }
}

Result<WriteTx> begin_write_tx(Connection& connection) {
    auto begun = WriteTx::immediate(connection);
    if (!begun) return err(text::fill("begin tx: {}", {begun.error()}));
    return begun;
}

// With base /s, "sqlite:vantrel.db" gives /s/vantrel.db and "sqlite:/x/a.db" gives /x/a.db, while
// "sqlite:a.db", "sqlite:" and "file:/x" all fail.
Result<fs::path> opened_database_path(std::string_view address, const fs::path& base) {
    constexpr std::string_view scheme = "sqlite:";
    if (!address.starts_with(scheme)) return err("backup_scope_changed");
    const std::string_view rest = address.substr(scheme.size());
    if (rest == kDatabaseFile) return base / kDatabaseFile;
    const fs::path path{std::string(rest)};
    if (!rest.empty() && path.is_absolute()) return path;
    return err("backup_scope_changed");
}

}  // namespace vantrel::sync_bulk
