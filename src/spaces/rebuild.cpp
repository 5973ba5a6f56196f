/*
 * Rebuilds a space registry from what lies on disk and moves the historical root database into its
 * own space folder. reconstruire_depuis_le_disque lists the root database as "default" plus each
 * valid folder under the spaces folder, orders them, and marks the most recently written one as
 * active. migrate_default_into_own_dir works under the registry lock and a switch lease, renames
 * the historical items one by one, and rolls them back if any step or the registry save fails.
 */
#include "spaces/rebuild.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "register/appel_context/lease.hpp"
#include "spaces/files.hpp"
#include "spaces/registry_lock.hpp"
#include "spaces/space_summary.hpp"
#include "util/text.hpp"

namespace vantrel::spaces {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Moved in this order, the database file last.
constexpr const char* kHistoricalItems[] = {"attachments", "vantrel.db-shm", "vantrel.db-wal", "vantrel.db"};

// Modification time at nanosecond precision, or nothing when stat fails.
std::optional<Clock::time_point> modified(const fs::path& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool regular_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Found {
    SpaceEntry entry;
    Clock::time_point mtime;
};

// The display name comes from the folder's school metadata, with a fixed fallback that differs for
// "default".
SpaceEntry found_entry(std::string id, std::optional<std::string> dir, const fs::path& folder, const std::string& now) {
    auto name = school_meta_in(folder).school_name;
    std::string fallback = id == "default" ? "Mon école" : "École retrouvée";
    return SpaceEntry{std::move(id), name.value_or(std::move(fallback)), std::move(dir), now, std::nullopt, std::nullopt};
}

// Puts the moved items back, the last moved first; failures are ignored.
void undo_moves(const std::vector<std::pair<fs::path, fs::path>>& moves) {
    // Undoing in reverse restores the database file first, because it was moved last.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) std::rename(it->second.c_str(), it->first.c_str());
}

}  // namespace

// The later of the database and its WAL, since recent writes may sit only in the WAL; example: db
// at 10 s and wal at 12 s gives 12 s. With neither file it gives the clock's epoch, which sorts
// oldest.
Clock::time_point mtime_base(const fs::path& folder) {
    auto db = modified(folder / kDatabaseFile);
    auto wal = modified(folder / (std::string(kDatabaseFile) + "-wal"));
    if (db && wal) return std::max(*db, *wal);
    if (db) return *db;
    if (wal) return *wal;
    return Clock::time_point{};
}

std::optional<Registry> reconstruire_depuis_le_disque(const fs::path& app_data) {
    const std::string now = now_rfc3339();
    std::vector<Found> found;
    const bool historical = regular_file(app_data / kDatabaseFile);
    // The root database becomes "default" with no dir, meaning the application-data folder itself.
    if (historical) found.push_back({found_entry("default", std::nullopt, app_data, now), mtime_base(app_data)});

    std::error_code ec;
    fs::directory_iterator it(app_data / kSpacesFolder, ec), end;
    // An unreadable spaces folder or an iteration error ends the scan quietly with what was found
    // so far.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || !regular_file(it->path() / kDatabaseFile)) continue;
        const std::string name = it->path().filename().string();
        // Names that are not valid UTF-8 are skipped, so every id is valid text.
        if (text::sanitize_utf8(name) != name) continue;
        if (name == "default" && historical) {
            std::fprintf(stderr, "[spaces] reconstruction : une base existe à la racine ET dans %s/%s ; la racine fait foi\n",
                         std::string(kSpacesFolder).c_str(), "default");
            continue;
        }
        std::string dir = text::fill("{}/{}", {kSpacesFolder, name});
        SpaceEntry probe{name, "", dir, "", std::nullopt, std::nullopt};
        // A folder that space_dir rejects for this entry is skipped.
        if (!space_dir(app_data, probe)) continue;
        found.push_back({found_entry(name, dir, it->path(), now), mtime_base(it->path())});
    }
    if (found.empty()) return std::nullopt;

    // "default" first and then ids in byte order, so the registry order does not depend on
    // directory listing order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        const bool ad = a.entry.id == "default", bd = b.entry.id == "default";
        if (ad != bd) return ad;
        return a.entry.id < b.entry.id;
    });
    size_t active = 0;
    // ">=" gives ties to the later entry; example: "default" and "b" both at 10 s make "b" active.
    for (size_t i = 1; i < found.size(); ++i)
        if (found[i].mtime >= found[active].mtime) active = i;
    found[active].entry.last_opened_at = now;

    Registry r;
    r.version = 1;
    r.active = found[active].entry.id;
    for (auto& f : found) r.spaces.push_back(std::move(f.entry));
    return r;
}

// Returns true when files were moved and false when there was no root-level "default" entry or
// nothing to move. The lease from begin_switch is held until return, so the files are not in use
// while they move.
Result<bool> migrate_default_into_own_dir(const fs::path& app_data) {
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto loaded = load_registry(app_data, true);
    if (!loaded) return Error{loaded.error()};
    Registry registry = std::move(loaded).value();
    auto entry = std::find_if(registry.spaces.begin(), registry.spaces.end(),
                              [](const SpaceEntry& e) { return e.id == "default" && !e.dir; });
    if (entry == registry.spaces.end()) return false;

    auto lease = appel_context::begin_switch(app_data);
    if (!lease) return Error{lease.error()};

    const std::string dir = text::fill("{}/{}", {kSpacesFolder, "default"});
    const fs::path target = app_data / kSpacesFolder / "default";
    // The target folder is created even when nothing ends up moving, and it is not removed on
    // failure.
    if (int e = create_dir_all(target)) return err(text::fill("create {}: {}", {dir, text::os_error(e)}));

    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const char* item : kHistoricalItems) {
        const fs::path from = app_data / item, to = target / item;
        if (!exists_no_follow(from)) continue;
        // An item on both sides aborts the migration after undoing earlier moves, so nothing is
        // overwritten.
        if (exists_no_follow(to)) {
            undo_moves(moves);
            return err(text::fill("« {} » existe des deux côtés : migration interrompue, rien n'a été écrasé", {item}));
        }
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            // errno is saved before undo_moves, whose renames may change it.
            const int e = errno;
            undo_moves(moves);
            return err(text::fill("déplacer « {} » : {}", {item, text::os_error(e)}));
        }
        moves.emplace_back(from, to);
    }

    // The registry is updated only after every move succeeded, so a failed move leaves the entry
    // still pointing at the root.
    entry->dir = dir;
    auto written = save_registry(app_data, registry);
    if (!written) {
        // The entry on disk still points at the application-data directory: put the files back
        // there, or the next open would create an empty database in their place.
        undo_moves(moves);
        return Error{written.error()};
    }
    return !moves.empty();
}

}  // namespace vantrel::spaces
