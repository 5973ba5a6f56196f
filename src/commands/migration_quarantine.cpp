#include "commands/migration_quarantine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "db/conn.hpp"
#include "util/text.hpp"

namespace vantrel::migration_quarantine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};
constexpr int kMostMarks = 99;

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Renames without ever replacing `to`: 0, or the system error number. Where the file system
// refuses the flag, a hard link then the removal of the old name does the same.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

std::string aside_name(std::string_view file, const std::string& mark) {
    return text::fill("{}.corrupt-{}", {file, mark});
}

// The marks to try, in order: the seconds, then the seconds with "-1" to "-99". A mark is
// tried only when none of the four names it gives is taken.
std::string mark_of(long long seconds, int counter) {
    return counter == 0 ? std::to_string(seconds)
                        : text::fill("{}-{}", {std::to_string(seconds), std::to_string(counter)});
}

bool mark_free(const fs::path& folder, const std::string& mark) {
    const std::string db(sync_bulk::kDatabaseFile);
    if (exists_no_follow(folder / aside_name(db, mark))) return false;
    for (const char* suffix : kCompanions)
        if (exists_no_follow(folder / aside_name(db + suffix, mark))) return false;
    return true;
}

}  // namespace

Result<std::string> quarantine_corrupt_db(const appel_context::Folders& folders, std::string_view address,
                                          const appel_context::Stamp& opening) {
    auto quarantine = appel_context::begin_quarantine(folders, address, opening);
    if (!quarantine) return Error{quarantine.error()};
    const fs::path database = quarantine.value().database;
    if (!database.has_parent_path()) return err("appel_scope_changed");
    if (!exists_no_follow(database)) return std::string();

    const fs::path folder = database.parent_path();
    const std::string db(sync_bulk::kDatabaseFile);
    const long long seconds = std::max<long long>(0, static_cast<long long>(std::time(nullptr)));
    std::string mark;
    for (int counter = 0; counter <= kMostMarks && mark.empty(); ++counter) {
        const std::string candidate = mark_of(seconds, counter);
        if (!mark_free(folder, candidate)) continue;
        const int e = rename_no_replace(database, folder / aside_name(db, candidate));
        if (e == EEXIST) continue;  // taken meanwhile: the next mark
        if (e != 0) return err(text::fill("rename {}: {}", {db, text::os_error(e)}));
        mark = candidate;
    }
    if (mark.empty())
        return err(text::fill("rename {}: {}", {db, "toutes les copies mises de côté de cette seconde existent déjà"}));

    // A companion that cannot follow is removed: left beside a new database, SQLite would read
    // it as that database's own.
    for (const char* suffix : kCompanions) {
        const fs::path companion = folder / (db + suffix);
        if (!exists_no_follow(companion)) continue;
        if (rename_no_replace(companion, folder / aside_name(db + suffix, mark)) != 0) ::unlink(companion.c_str());
    }
    return aside_name(db, mark);
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"quarantine_corrupt_db",
                "migration_quarantine",
                commands::Mode::Async,
                nullptr,
                {"expectedDbPath", "opening"},
                "string",
                [](CommandCall& call) -> Result<Json> {
                    const auto address = call.arg<std::string>("expectedDbPath");
                    const auto opening = call.arg<appel_context::Stamp>("opening");
                    return call.work([&]() -> Result<std::string> {
                        auto folders = appel_context::process_folders();
                        if (!folders) return Error{folders.error()};
                        return quarantine_corrupt_db(folders.value(), address, opening);
                    });
                }},
    };
}

}  // namespace vantrel::migration_quarantine
