/*
 * Decides which database file native writers may open. resolve_db_path simply joins the active
 * space's folder with the database name. resolve_registered_db_path_in rechecks a previously
 * opened path against the registry: the file must still exist as a regular file, and exactly one
 * space, the active one, must name it.
 */
#include "spaces/db_path.hpp"

#include <sys/stat.h>

#include "spaces/registry.hpp"

namespace vantrel::sync_bulk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScopeChanged = "database_scope_changed";
constexpr const char* kMissing = "database_missing";

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

// Errors of active_dir are passed on unchanged.
Result<fs::path> resolve_db_path() {
    auto folder = spaces::active_dir();
    if (!folder) return Error{folder.error()};
    return folder.value() / spaces::kDatabaseFile;
}

Result<fs::path> resolve_registered_db_path_in(const fs::path& app_data, const fs::path& config_dir,
                                               std::string_view expected,
                                               const std::optional<std::string>& space_filter) {
    // When opened_database_path cannot map `expected`, the error is reported as a scope change
    // rather than as a missing file.
    auto file = opened_database_path(expected, config_dir);
    if (!file) return err(kScopeChanged);
    auto target = canonical_or_none(file.value());
    struct stat st;
    // Canonical form resolves links and "..", so the comparison below is by real file; a vanished
    // or non-regular target is "database_missing".
    if (!target || ::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err(kMissing);
    auto registry = spaces::load_registry(app_data, true);
    if (!registry) return err(kScopeChanged);

    // Only the active space may be written: a request prepared for a school that has since
    // been switched away from must not reach its database.
    const spaces::SpaceEntry& active = spaces::active_entry(registry.value());
    size_t matches = 0;
    bool active_matches = false;
    for (const auto& entry : registry.value().spaces) {
        if (space_filter && entry.id != *space_filter) continue;
        auto folder = spaces::space_dir(app_data, entry);
        if (!folder) continue;
        auto db = canonical_or_none(folder.value() / spaces::kDatabaseFile);
        // With two spaces naming the same file, matches reaches 2 and the request fails even if
        // one of them is active.
        if (!db || *db != *target) continue;
        ++matches;
        // Compared by address, so only the very entry returned by active_entry counts as active.
        if (&entry == &active) active_matches = true;
    }
    if (matches != 1 || !active_matches) return err(kScopeChanged);
    return *target;
}

}  // namespace vantrel::sync_bulk
