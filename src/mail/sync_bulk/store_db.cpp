/*
 * Chooses and opens the database a command may write. With an expected address, the file is
 * resolved through the space registry and only an existing one is opened; otherwise the active
 * space's database is used. When the fence carries a stamp, the stamp is pinned before the
 * connection opens and checked again in commit, so COMMIT runs only while the pin still holds.
 * read_fence builds the fence from a command's arguments, and begin_transaction picks the kind of
 * BEGIN.
 */
#include "mail/sync_bulk/store_db.hpp"

#include "bridge/commands.hpp"
#include "runtime/paths.hpp"
#include "spaces/db_path.hpp"
#include "mail/sync_bulk/sql.hpp"

namespace vantrel::sync_bulk {

namespace fs = std::filesystem;

namespace {

// This error word is used when the config folder cannot be resolved while an expected address is
// being checked.
constexpr const char* kScopeChanged = "database_scope_changed";

struct Folders {
    fs::path app_data;
    fs::path config_dir;
};

// A failure to find app data passes on its own error; only a missing config folder becomes the
// given word, so open and pin report that same lack differently.
Result<Folders> folders_or(std::string_view without_config) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    auto config = paths::base_dir("$APPCONFIG");
    if (!config) return err(std::string(without_config));
    return Folders{app_data.value(), *config};
}

// The SQL-channel address the stamp is pinned for: the one the interface sent, else the active
// space's database.
Result<std::string> pinned_address(const Fence& fence) {
    // The address the interface sent is used as it is; otherwise it is "sqlite:" followed by the
    // active database path.
    if (fence.expected_db_path) return *fence.expected_db_path;
    auto file = resolve_db_path();
    if (!file) return Error{file.error()};
    return "sqlite:" + file.value().string();
}

// Precondition: fence.incarnation holds a value, because it is dereferenced below.
Result<appel_context::Pinned> pin_for(const Fence& fence) {
    auto folders = folders_or("appel_scope_changed");
    if (!folders) return Error{folders.error()};
    auto address = pinned_address(fence);
    if (!address) return Error{address.error()};
    return appel_context::pin({folders.value().app_data, folders.value().config_dir}, address.value(),
                              *fence.incarnation);
}

}  // namespace

Fence read_fence(const commands::CommandCall& call) {
    return Fence{call.optional_arg<std::string>("expectedDbPath"),
                 call.optional_arg<appel_context::Stamp>("incarnation")};
}

// An immediate begin keeps begin_write_tx's own error wording; only a failed deferred begin is
// labelled here.
Result<db::Transaction> begin_transaction(db::Connection& conn, Begin begin) {
    if (begin == Begin::Immediate) return begin_write_tx(conn);
    auto deferred = db::Transaction::deferred(conn);
    if (!deferred) return err(labelled("begin tx", deferred.error()));
    return deferred;
}

Result<StoreDb> StoreDb::open(const Fence& fence) {
    // The address is checked first: a request for another school is told so, whatever its stamp.
    fs::path file;
    if (fence.expected_db_path) {
        auto folders = folders_or(kScopeChanged);
        if (!folders) return Error{folders.error()};
        auto registered = resolve_registered_db_path_in(folders.value().app_data, folders.value().config_dir,
                                                        *fence.expected_db_path, std::nullopt);
        if (!registered) return Error{registered.error()};
        file = registered.value();
    } else {
        auto active = resolve_db_path();
        if (!active) return Error{active.error()};
        file = active.value();
    }
    // Pinning before the connection opens means a stale stamp fails before any file is opened.
    std::optional<appel_context::Pinned> pin;
    if (fence.incarnation) {
        auto pinned = pin_for(fence);
        if (!pinned) return Error{pinned.error()};
        pin.emplace(std::move(pinned).value());
    }
    auto conn = fence.expected_db_path ? open_existing_conn(file) : open_conn(file);
    if (!conn) return Error{conn.error()};
    return StoreDb(std::move(conn).value(), file, fence, std::move(pin));
}

Result<Unit> StoreDb::revalidate() const {
    // With a stamp but no pin, as after unpin without a successful repin, the commit is refused as
    // a scope change.
    if (!fence_.incarnation) return Unit{};
    if (!pin_) return err("appel_scope_changed");
    return pin_->revalidate();
}

void StoreDb::unpin() { pin_.reset(); }

Result<Unit> StoreDb::repin() {
    // Nothing happens without a stamp or while a pin is held, so calling repin twice does no harm.
    if (!fence_.incarnation || pin_) return Unit{};
    auto pinned = pin_for(fence_);
    if (!pinned) return Error{pinned.error()};
    pin_.emplace(std::move(pinned).value());
    return Unit{};
}

Result<Unit> StoreDb::commit(db::Transaction& tx, std::string_view commit_label) {
    // When revalidation fails, COMMIT is never executed and the transaction stays uncommitted.
    if (auto valid = revalidate(); !valid) return valid;
    if (auto done = tx.commit(); !done) return err(labelled(commit_label, done.error()));
    return Unit{};
}

}  // namespace vantrel::sync_bulk
