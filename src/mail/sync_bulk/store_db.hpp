// The school database a mail-store command writes, and the fence that keeps it from writing
// another school's.
//
// Without fence, a command works on the active space's "vantrel.db" (created when missing).
// With `expectedDbPath` (the SQL-channel address of the database the interface has open), the
// file must be the active space's registered database ("database_scope_changed") and must
// exist ("database_missing"); nothing is created. With `incarnation` (the ready stamp the
// interface holds for that database), the command pins the stamp for its work and
// revalidates the pin just before COMMIT ("appel_scope_changed", "appel_scope_busy"): a
// switch of space, a restore or a quarantine in between makes the batch roll back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/commands.hpp"
#include "db/conn.hpp"
#include "register/appel_context/appel_context.hpp"
#include "util/result.hpp"

namespace vantrel::sync_bulk {

struct Fence {
    std::optional<std::string> expected_db_path;
    std::optional<appel_context::Stamp> incarnation;
};

// The two optional fencing arguments of a command, "expectedDbPath" and "incarnation".
Fence read_fence(const commands::CommandCall& call);

enum class Begin { Immediate, Deferred };

// "BEGIN IMMEDIATE" ("begin tx: {}"), or a deferred "BEGIN" worded the same.
Result<db::Transaction> begin_transaction(db::Connection& conn, Begin begin);

// An open connection to the database of one command, with the pin of its fence while held.
class StoreDb {
public:
    // Resolves and opens the database under the fence (pinning the stamp first).
    static Result<StoreDb> open(const Fence& fence);

    db::Connection& conn() { return conn_; }
    const std::filesystem::path& file() const { return file_; }

    // The pin is still good (nothing to check without a stamp).
    Result<Unit> revalidate() const;
    // Drops the pin while long work runs outside the database; `repin` takes it again from
    // the same stamp, refused when anything was switched meanwhile.
    void unpin();
    Result<Unit> repin();

    // Revalidates, then executes "COMMIT"; its failure is worded by `commit_label`.
    Result<Unit> commit(db::Transaction& tx, std::string_view commit_label = "commit");

private:
    StoreDb(db::Connection conn, std::filesystem::path file, Fence fence, std::optional<appel_context::Pinned> pin)
        : conn_(std::move(conn)), file_(std::move(file)), fence_(std::move(fence)), pin_(std::move(pin)) {}
    db::Connection conn_;
    std::filesystem::path file_;
    Fence fence_;
    std::optional<appel_context::Pinned> pin_;
};

// Opens the database under the fence, begins its transaction ("BEGIN IMMEDIATE", or a plain
// deferred one whose failure is "begin tx: {}"), runs `work(connection)` and commits; any
// failure rolls everything back.
template <class Work>
auto in_transaction(const Fence& fence, Begin begin, Work work) -> decltype(work(std::declval<db::Connection&>())) {
    auto db = StoreDb::open(fence);
    if (!db) return Error{db.error()};
    auto tx = begin_transaction(db.value().conn(), begin);
    if (!tx) return Error{tx.error()};
    auto answer = work(db.value().conn());
    if (!answer) return answer;
    if (auto done = db.value().commit(tx.value()); !done) return Error{done.error()};
    return answer;
}

}  // namespace vantrel::sync_bulk
