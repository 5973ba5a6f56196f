// Fencing of work that spans several commands against a swap of the school database.
//
// When the interface opens a database it asks for an opening stamp (`ready` false), loads the
// database, then asks again with that stamp and keeps the ready stamp it gets back. A fenced
// operation pins the ready stamp: seal, generations, registry and file are checked, a shared
// lease keeps every switch, replacement and quarantine out until the pin is dropped, and the
// holder revalidates the pin before each commit. Switching space, replacing the active
// database and setting a corrupt one aside take exclusive leases (lease.hpp), which void every
// stamp issued before them.
//
// Error codes: "appel_scope_changed" (not the database, folder, registry or generations of the
// stamp; or the location cannot be established) and "appel_scope_busy" (a conflicting lease
// is held). Errors of the space folder computation and of the application-data folder are
// passed through unchanged. Nothing is cached: every call reads the registry and examines the
// file again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "register/appel_context/lease.hpp"
#include "register/appel_context/stamp.hpp"
#include "util/result.hpp"

namespace vantrel::appel_context {

// The folders against which an SQL-channel address is understood: the application data
// (where the registry of spaces lies) and the application configuration folder.
struct Folders {
    std::filesystem::path app_data;
    std::filesystem::path config_dir;
};

// This process's folders. Errors: the application-data folder's error unchanged;
// "appel_scope_changed" when there is no configuration folder.
Result<Folders> process_folders();

// The active space's location, read from the registry without repairing anything. The space
// folder must lie inside the application-data folder (the folder itself counts).
Result<Location> locate(const std::filesystem::path& app_data);

// The active space's location, provided `address` names its database.
Result<Location> location_for_uri(const Folders& folders, std::string_view address);

// "dev:ino" of a regular file (16 lower-case hexadecimal digits each), nothing when the path
// does not exist; a link, a folder or a path that cannot be examined: "appel_scope_changed".
Result<std::optional<std::string>> identity(const std::filesystem::path& path);

// Without `opening`: the opening stamp of the location (any state of the file accepted).
// With it (unready, sealed for this location): the ready stamp, once the file exists and, when
// the opening stamp saw a file, is that same file.
Result<Stamp> opening_stamp(const Location& location, const std::optional<Stamp>& opening);

// A stamp accepted for one operation; dropping it releases its shared lease.
class Pinned {
public:
    const Location& location() const { return location_; }
    const Stamp& stamp() const { return stamp_; }
    // The registry still names the pinned location and the file is still the stamp's.
    Result<Unit> revalidate() const;
    void release() { lease_.release(); }

private:
    friend Result<Pinned> pin(const Folders&, std::string_view, const Stamp&);
    Pinned(Location location, Stamp stamp, Lease lease)
        : location_(std::move(location)), stamp_(std::move(stamp)), lease_(std::move(lease)) {}
    Location location_;
    Stamp stamp_;
    Lease lease_;
};

Result<Pinned> pin(const Folders& folders, std::string_view address, const Stamp& stamp);

// The database-exclusive lease for replacing the active space's database; `space_folder` must
// be that space's folder.
Result<Lease> begin_replacement(const std::filesystem::path& app_data, const std::filesystem::path& space_folder);

// The database-exclusive lease for setting the database of `address` aside, with the opening
// stamp obtained before the failed load. Granting it voids every stamp of the database.
struct Quarantine {
    std::filesystem::path database;
    Lease lease;
};
Result<Quarantine> begin_quarantine(const Folders& folders, std::string_view address, const Stamp& opening);

// The command `appel_db_incarnation`.
std::vector<commands::Command> commands();

}  // namespace vantrel::appel_context
