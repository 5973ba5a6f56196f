/*
 * Finds the active space's database from the registry and checks addresses, file identities, seals
 * and leases against it. locate underlies every other step, and location_for_uri adds the check
 * that an address names that database. opening_stamp, pin, begin_replacement and begin_quarantine
 * each get a lease from admit and then locate again through same_location. This catches a switch
 * that finished before the lease was granted. Most failures are reported as appel_scope_changed;
 * errors of the application-data folder, of the space folder computation and of admit pass
 * through.
 */
#include "register/appel_context/appel_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "db/conn.hpp"
#include "runtime/paths.hpp"
#include "spaces/registry.hpp"

namespace vantrel::appel_context {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChanged = "appel_scope_changed";

// fs::canonical resolves links and requires the path to exist, so a missing folder gives nothing.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, so "/a/bc" is not inside "/a/b". Equal paths count as
    // inside.
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Zero-padded to 16 digits: 0x2a gives "000000000000002a". The 17th byte holds the terminator.
std::string hex16(unsigned long long n) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", n);
    return buffer;
}

// The location is established again and must not have moved since `location`.
Result<Unit> same_location(const Location& location) {
    // The whole Location is compared: installation, database path and active entry id.
    auto again = locate(location.installation);
    if (!again) return Error{again.error()};
    if (again.value() != location) return err(kChanged);
    return Unit{};
}

}  // namespace

Result<Folders> process_folders() {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    auto config = paths::base_dir("$APPCONFIG");
    // A missing configuration folder becomes appel_scope_changed, while an application-data error
    // passes through unchanged.
    if (!config) return err(kChanged);
    return Folders{app_data.value(), *config};
}

Result<Location> locate(const fs::path& app_data) {
    auto installation = canonical_or_none(app_data);
    if (!installation) return err(kChanged);
    auto registry = spaces::load_registry(*installation, false);
    if (!registry) return err(kChanged);
    auto folder = spaces::space_dir(*installation, spaces::active_entry(registry.value()));
    if (!folder) return Error{folder.error()};
    auto space = canonical_or_none(folder.value());
    // The canonical space folder must lie within the canonical installation folder, so links
    // cannot move the database outside it.
    if (!space || !lies_inside(*space, *installation)) return err(kChanged);
    return Location{installation->string(), (*space / sync_bulk::kDatabaseFile).string(),
                    spaces::active_entry(registry.value()).id};
}

Result<Location> location_for_uri(const Folders& folders, std::string_view address) {
    auto location = locate(folders.app_data);
    if (!location) return location;
    auto file = sync_bulk::opened_database_path(address, folders.config_dir);
    // The address must resolve to a file named kDatabaseFile whose canonical parent is the active
    // space folder.
    if (!file || file.value().filename() != sync_bulk::kDatabaseFile) return err(kChanged);
    auto parent = canonical_or_none(file.value().parent_path());
    if (!parent || *parent != fs::path(location.value().database).parent_path()) return err(kChanged);
    return location;
}

Result<std::optional<std::string>> identity(const fs::path& path) {
    struct stat seen {};
    // lstat does not follow links, so a link at the path fails the S_ISREG test. A missing path
    // (ENOENT) answers nothing.
    if (::lstat(path.c_str(), &seen) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return err(kChanged);
    }
    if (!S_ISREG(seen.st_mode)) return err(kChanged);
    // O_NOFOLLOW refuses a link put in place after lstat, and O_NONBLOCK keeps a FIFO from
    // blocking the open. The identity comes from fstat of the opened descriptor, not from the
    // earlier lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return err(kChanged);
    struct stat opened {};
    const bool read = ::fstat(fd, &opened) == 0;
    ::close(fd);
    if (!read || !S_ISREG(opened.st_mode)) return err(kChanged);
    return std::optional<std::string>(hex16(opened.st_dev) + ":" + hex16(opened.st_ino));
}

Result<Stamp> opening_stamp(const Location& location, const std::optional<Stamp>& opening) {
    // A given opening stamp must still be unready and sealed for this exact location.
    if (opening && (opening->ready || !sealed_for(location, *opening))) return err(kChanged);
    auto lease = admit(location, LeaseMode::SharedDatabase, opening ? &*opening : nullptr);
    if (!lease) return Error{lease.error()};
    // This check comes after the lease, so a switch that completed before admission is still
    // detected.
    if (auto same = same_location(location); !same) return Error{same.error()};
    auto file = identity(location.database);
    if (!file) return Error{file.error()};
    // With an opening stamp, the file must exist now. If the opening stamp recorded a file, this
    // must be the same dev:ino.
    if (opening && (!file.value() || (opening->file && *opening->file != *file.value()))) return err(kChanged);
    // The stamp is ready exactly when an opening stamp was given. The seal starts empty and is
    // computed over the other fields.
    Stamp stamp{lease.value().active(), lease.value().base(), file.value(), opening.has_value(), ""};
    auto sealed = seal(location, stamp);
    if (!sealed) return err(kChanged);
    stamp.seal = std::move(*sealed);
    return stamp;
}

Result<Unit> Pinned::revalidate() const {
    if (auto same = same_location(location_); !same) return same;
    auto file = identity(location_.database);
    if (!file) return Error{file.error()};
    if (file.value() != stamp_.file) return err(kChanged);
    return Unit{};
}

Result<Pinned> pin(const Folders& folders, std::string_view address, const Stamp& stamp) {
    auto location = location_for_uri(folders, address);
    if (!location) return Error{location.error()};
    // Only a ready stamp that names a file and is sealed for the address's location can be pinned.
    if (!stamp.ready || !stamp.file || !sealed_for(location.value(), stamp)) return err(kChanged);
    auto lease = admit(location.value(), LeaseMode::SharedDatabase, &stamp);
    if (!lease) return Error{lease.error()};
    Pinned pinned(std::move(location).value(), stamp, std::move(lease).value());
    // If revalidation fails, pinned is destroyed here and its shared lease is released with it.
    if (auto valid = pinned.revalidate(); !valid) return Error{valid.error()};  // the lease goes with `pinned`
    return pinned;
}

Result<Lease> begin_replacement(const fs::path& app_data, const fs::path& space_folder) {
    auto location = locate(app_data);
    if (!location) return Error{location.error()};
    auto folder = canonical_or_none(space_folder);
    // The canonical folder's database path must equal the located database exactly as text.
    if (!folder || (*folder / sync_bulk::kDatabaseFile).string() != location.value().database) return err(kChanged);
    auto lease = admit(location.value(), LeaseMode::ExclusiveDatabase, nullptr);
    // admit's error, such as appel_scope_busy, is returned unchanged.
    if (!lease) return lease;
    if (auto same = same_location(location.value()); !same) return Error{same.error()};
    return lease;
}

Result<Quarantine> begin_quarantine(const Folders& folders, std::string_view address, const Stamp& opening) {
    auto location = location_for_uri(folders, address);
    if (!location) return Error{location.error()};
    if (opening.ready || !sealed_for(location.value(), opening)) return err(kChanged);
    auto lease = admit(location.value(), LeaseMode::ExclusiveDatabase, &opening);
    if (!lease) return Error{lease.error()};
    if (auto same = same_location(location.value()); !same) return Error{same.error()};
    // When the opening stamp saw no file, any current state of the file is accepted.
    if (opening.file) {
        auto file = identity(location.value().database);
        if (!file) return Error{file.error()};
        if (file.value() != opening.file) return err(kChanged);
    }
    return Quarantine{location.value().database, std::move(lease).value()};
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    return {
        Command{"appel_db_incarnation",
                "appel_context",
                commands::Mode::Async,
                nullptr,
                {"expectedDbPath", "opening"},
                "Stamp",
                [](CommandCall& call) -> Result<Json> {
                    const auto address = call.arg<std::string>("expectedDbPath");
                    const auto opening = call.optional_arg<Stamp>("opening");
                    // The location is resolved on each call, inside call.work.
                    return call.work([&]() -> Result<Stamp> {
                        auto folders = process_folders();
                        if (!folders) return Error{folders.error()};
                        auto location = location_for_uri(folders.value(), address);
                        if (!location) return Error{location.error()};
                        return opening_stamp(location.value(), opening);
                    });
                }},
    };
}

}  // namespace vantrel::appel_context
