/*
 * Reads, checks, repairs and atomically writes the space registry, and turns its entries into
 * folders. Every read goes through read_stored, which sorts the file into loaded, missing,
 * unreadable or unparsable. load_registry then either refuses any defect through strict, or,
 * holding RegistryLock, repairs it: a missing file is rebuilt from the disk or replaced by the
 * default registry, and an unparsable one is set aside first. Every store goes through save, which
 * takes the registry lock and, when the active space's id or folder moves, the
 * installation-exclusive lease, before serialize and write_atomic replace the file.
 */
#include "spaces/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "runtime/paths.hpp"
#include "register/appel_context/lease.hpp"
#include "spaces/files.hpp"
#include "spaces/rebuild.hpp"
#include "spaces/registry_lock.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::spaces {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Passed to every command row built by commands() in space_commands.cpp.
blocking::NamedLock COMMAND_LOCK{"spaces::COMMAND_LOCK"};

namespace {

// The one error text for every defect found by a strict read, and for the unreachable end of
// load_registry.
constexpr const char* kScopeChanged = "backup_scope_changed";
// With the bare name, this gives 100 candidate names for each second.
constexpr int kMaxSetAsideCounter = 99;

// --- Reading the file -----------------------------------------------------------------

std::optional<std::string> text_field(const json& object, const char* key, bool required, bool& bad) {
    // A missing required key, or any value that is not a string, sets `bad`. An optional key that
    // is missing or null just gives nothing and leaves `bad` as it was; a required key holding
    // null fails the string test and sets `bad`.
    auto it = object.find(key);
    if (it == object.end() || (!required && it->is_null())) {
        if (required) bad = true;
        return std::nullopt;
    }
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// `bad` only collects errors, so every field is read before the entry is refused. A `name_custom`
// that is present but not a boolean refuses the entry at once; null leaves it absent. Example:
// {"id":"a","name":"b","created_at":"c","dir":null} gives an entry with no `dir`.
std::optional<SpaceEntry> parse_entry(const json& v) {
    if (!v.is_object()) return std::nullopt;
    bool bad = false;
    SpaceEntry e;
    e.id = text_field(v, "id", true, bad).value_or("");
    e.name = text_field(v, "name", true, bad).value_or("");
    e.dir = text_field(v, "dir", false, bad);
    e.created_at = text_field(v, "created_at", true, bad).value_or("");
    e.last_opened_at = text_field(v, "last_opened_at", false, bad);
    if (auto it = v.find("name_custom"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        e.name_custom = it->get<bool>();
    }
    if (bad) return std::nullopt;
    return e;
}

// The outcome of reading "spaces.json".
struct Stored {
    // Only Unreadable fills `error`, and only Loaded fills `registry`.
    enum class Kind { Loaded, Missing, Unreadable, Unparsable } kind;
    Registry registry;
    std::string error;
};

Stored read_stored(const fs::path& app_data) {
    // A read error means Unreadable; a successful read with no content means Missing.
    auto file = read_file(app_data / kRegistryFile);
    if (!file)
        return {Stored::Kind::Unreadable, {}, text::fill("lecture de {} impossible : {}", {kRegistryFile, file.error()})};
    if (!file.value()) return {Stored::Kind::Missing, {}, {}};
    auto parsed = parse(*file.value());
    if (!parsed) return {Stored::Kind::Unparsable, {}, {}};
    return {Stored::Kind::Loaded, std::move(*parsed), {}};
}

bool has_active(const Registry& r) {
    for (const auto& e : r.spaces)
        if (e.id == r.active) return true;
    return false;
}

// A strict read needs a loaded file with version 1 and exactly one entry whose id equals `active`.
// Two entries sharing the active id fail just as none would. The registry is returned as a copy.
Result<Registry> strict(const Stored& stored) {
    if (stored.kind != Stored::Kind::Loaded || stored.registry.version != 1) return err(kScopeChanged);
    size_t count = 0;
    for (const auto& e : stored.registry.spaces)
        if (e.id == stored.registry.active) ++count;
    if (count != 1) return err(kScopeChanged);
    return stored.registry;
}

// Any entry with a `dir`, even an empty one, counts. This decides whether a rebuild of a missing
// registry is kept.
bool has_own_folder(const Registry& r) {
    for (const auto& e : r.spaces)
        if (e.dir) return true;
    return false;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The first free set-aside name: "spaces.json.corrupt-{secs}", then "-1" to "-99".
std::optional<fs::path> set_aside_name(const fs::path& app_data) {
    // A negative clock value, including the -1 failure of std::time, is clamped to 0.
    const long long now = std::max<long long>(0, static_cast<long long>(std::time(nullptr)));
    const std::string base = std::string(kRegistryFile) + ".corrupt-" + std::to_string(now);
    for (int counter = 0; counter <= kMaxSetAsideCounter; ++counter) {
        // Counter 0 tries the bare base; later tries add "-1" and so on, for example
        // "spaces.json.corrupt-{secs}-2".
        fs::path candidate = app_data / (counter == 0 ? base : base + "-" + std::to_string(counter));
        if (!exists_no_follow(candidate)) return candidate;
    }
    return std::nullopt;
}

// Sets an unparsable registry aside and replaces it with one rebuilt from the disk, all under
// the installation-exclusive lease.
Result<Registry> set_aside_and_rebuild(const fs::path& app_data) {
    // The lease is a local, so it is held until the function returns, including the final write.
    auto lease = appel_context::begin_switch(app_data);
    if (!lease) return Error{lease.error()};
    const fs::path current = app_data / kRegistryFile;
    auto target = set_aside_name(app_data);
    if (!target)
        return err(text::fill("registre illisible, impossible de le mettre de côté : {}",
                              {"toutes les copies mises de côté de cette seconde existent déjà"}));
    // When the rename fails, a copy is tried instead; copy_options::none makes it fail on an
    // existing target. The unparsable file then stays in place until save_registry replaces it.
    if (std::rename(current.c_str(), target->c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(current, *target, fs::copy_options::none, ec);
        if (ec)
            return err(text::fill("registre illisible, impossible de le mettre de côté : {}", {text::os_error(ec.value())}));
    }
    // Made valid UTF-8 only for the log line.
    const std::string label = text::sanitize_utf8(target->filename().string());
    Registry registry;
    if (auto rebuilt = reconstruire_depuis_le_disque(app_data)) {
        registry = std::move(*rebuilt);
        log_line(text::fill("[spaces] registre illisible mis de côté ({}) ; reconstruit depuis le disque : {} école(s), "
                            "active = base modifiée le plus récemment",
                            {label, std::to_string(registry.spaces.size())}));
    } else {
        log_line(text::fill("[spaces] registre illisible mis de côté ({}) ; aucune base sur disque, registre par défaut",
                            {label}));
        registry = default_registry();
    }
    // save_registry rather than save, because the lease is already held here.
    auto written = save_registry(app_data, registry);
    if (!written) return Error{written.error()};
    return registry;
}

// Where the active entry of a registry lives: its id and `dir`, or nothing.
std::optional<std::pair<std::string, std::optional<std::string>>> active_location(const Registry& r) {
    for (const auto& e : r.spaces)
        if (e.id == r.active) return std::make_pair(e.id, e.dir);
    return std::nullopt;
}

}  // namespace

// --- Records and their file format ------------------------------------------------------

std::optional<Registry> parse(std::string_view bytes) {
    // Duplicate keys refused, nesting bounded.
    auto read = strict_json::parse(bytes);
    // The root must be an object.
    if (!read || !read->is_object()) return std::nullopt;
    const json& doc = *read;

    Registry r;
    auto version = doc.find("version");
    // Only a non-negative integer that fits in 32 bits is accepted. Negative or fractional numbers
    // and text are refused.
    if (version == doc.end() || !version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX)
        return std::nullopt;
    r.version = static_cast<uint32_t>(version->get<uint64_t>());
    auto active = doc.find("active");
    if (active == doc.end() || !active->is_string()) return std::nullopt;
    r.active = active->get<std::string>();
    auto list = doc.find("spaces");
    // An empty list is refused, so every parsed registry has a front() for active_entry and for
    // load_registry's fallback. `active` itself is not matched against the entries here.
    if (list == doc.end() || !list->is_array() || list->empty()) return std::nullopt;
    for (const auto& v : *list) {
        auto entry = parse_entry(v);
        // One bad entry refuses the whole file.
        if (!entry) return std::nullopt;
        r.spaces.push_back(std::move(*entry));
    }
    return r;
}

namespace {
// A template so that both json and ordered_json get the same object. With ordered_json the keys
// keep this order. `dir` and `last_opened_at` are written as null when absent, while `name_custom`
// is left out.
template <class J>
void entry_object(J& j, const SpaceEntry& e) {
    j = J::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["dir"] = e.dir ? J(*e.dir) : J(nullptr);
    j["created_at"] = e.created_at;
    j["last_opened_at"] = e.last_opened_at ? J(*e.last_opened_at) : J(nullptr);
    if (e.name_custom) j["name_custom"] = *e.name_custom;
}
}  // namespace

void to_json(json& j, const SpaceEntry& e) { entry_object(j, e); }
void to_json(ordered_json& j, const SpaceEntry& e) { entry_object(j, e); }

// ordered_json keeps the file's key order: version, active, spaces.
std::string serialize(const Registry& registry) {
    ordered_json doc = ordered_json::object();
    doc["version"] = registry.version;
    doc["active"] = registry.active;
    ordered_json list = ordered_json::array();
    for (const auto& e : registry.spaces) list.push_back(ordered_json(e));
    doc["spaces"] = std::move(list);
    // Texts that are not valid UTF-8 are written with U+FFFD rather than refused.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// One entry "default" in the data root itself (no `dir`), created and opened now, with
// `name_custom` left out.
Registry default_registry() {
    const std::string now = now_rfc3339();
    return Registry{1, "default", {SpaceEntry{"default", "Mon école", std::nullopt, now, now, std::nullopt}}};
}

// --- Reading and saving ---------------------------------------------------------------------

Result<Registry> load_registry(const fs::path& app_data, bool repair) {
    // Without repair, no lock is taken and nothing is written.
    if (!repair) return strict(read_stored(app_data));
    // Repairing may write the file: held across processes from the read to the write.
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    Stored stored = read_stored(app_data);
    switch (stored.kind) {
        case Stored::Kind::Loaded: {
            Registry r = std::move(stored.registry);
            // An `active` that names no entry falls back to the first entry, only in the returned
            // copy; the file is not rewritten.
            if (!has_active(r)) r.active = r.spaces.front().id;
            return r;
        }
        // A read error is never repaired; its text is returned as it is.
        case Stored::Kind::Unreadable: return err(stored.error);
        case Stored::Kind::Missing: {
            Registry r;
            auto rebuilt = reconstruire_depuis_le_disque(app_data);
            // A rebuild is kept only when some database lies in its own folder. One that found
            // only the data-root database gives way to the default registry.
            if (rebuilt && has_own_folder(*rebuilt)) {
                r = std::move(*rebuilt);
                log_line(text::fill("[spaces] registre absent alors que des écoles existent sur disque : reconstruit ({} "
                                    "école(s))",
                                    {std::to_string(r.spaces.size())}));
            } else {
                r = default_registry();
            }
            // save rather than save_registry: the stored file is missing, so the strict read in
            // save fails, the stored location is nothing, and the lease is taken.
            auto saved = save(app_data, r);
            if (!saved) return Error{saved.error()};
            return r;
        }
        case Stored::Kind::Unparsable: return set_aside_and_rebuild(app_data);
    }
    // Reached only by a Kind value outside the enumeration.
    return err(kScopeChanged);
}

Result<Unit> save(const fs::path& app_data, const Registry& registry) {
    auto created = create_app_data(app_data);
    // The folder is created first so that its own error text is reported.
    if (!created) return created;
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto next = active_location(registry);
    std::optional<std::pair<std::string, std::optional<std::string>>> stored;
    // Only a strictly valid stored file gives a location. Any defect leaves it empty, which
    // differs from every new location and forces the lease. Example: switching from "default" to
    // "x" changes the id and takes the lease; a rename keeps both id and `dir` and does not.
    if (auto current = strict(read_stored(app_data))) stored = active_location(current.value());
    // Kept until return, so the lease covers the write.
    std::optional<appel_context::Lease> lease;
    if (next != stored) {
        auto granted = appel_context::begin_switch(app_data);
        if (!granted) return Error{granted.error()};
        lease.emplace(std::move(granted).value());
    }
    return save_registry(app_data, registry);
}

Result<Unit> save_registry(const fs::path& app_data, const Registry& registry) {
    return write_atomic(app_data / kRegistryFile, serialize(registry));
}

Result<Unit> create_app_data(const fs::path& app_data) {
    if (int e = create_dir_all(app_data, 0700)) return err(text::fill("create app_data: {}", {text::os_error(e)}));
    return Unit{};
}

// --- Files ------------------------------------------------------------------------------

Result<Unit> write_atomic(const fs::path& target, std::string_view bytes, std::optional<unsigned> mode) {
    // The file name must be non-empty and already valid UTF-8; sanitizing must leave it unchanged.
    const std::string name = target.filename().string();
    if (name.empty() || text::sanitize_utf8(name) != name) return err("chemin de destination invalide");
    // The temporary file is a sibling in the same folder, so the final rename stays within one
    // filesystem.
    const fs::path tmp = target.parent_path() / (name + ".tmp");
    // A temporary file left by an earlier failure is replaced here (O_TRUNC); one of this write
    // never outlives a failure.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return err(text::fill("create {}.tmp: {}", {name, text::os_error(errno)}));
    // Closes the descriptor if it is still open and removes the temporary file. The message names
    // "{name}.tmp", except for the rename step, which names the target.
    auto fail = [&](const char* step, int e) -> Result<Unit> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return err(text::fill("{} {}: {}", {step, name + (std::string_view(step) == "rename" ? "" : ".tmp"), text::os_error(e)}));
    };
    // The mode is set before any byte is written, so the target never appears with other
    // permissions.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return fail("chmod", errno);
    size_t done = 0;
    // Retries after EINTR and loops over short writes until every byte is written.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write", errno);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("sync", errno);
    // `fd` is cleared before the check so that `fail` does not close it again. A close error is
    // reported as "sync".
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("sync", errno);
    // POSIX rename replaces an existing target in one step.
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
    // The rename itself reaches the disk with the folder.
    if (int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return Unit{};
}

Result<fs::path> space_dir(const fs::path& app_data, const SpaceEntry& entry) {
    // No `dir`, or one holding only spaces, means the data root itself.
    if (!entry.dir) return app_data;
    const std::string_view dir = text::trim(*entry.dir);
    if (dir.empty()) return app_data;
    const fs::path relative{std::string(dir)};
    // Anything that plain_relative_path refuses is an error naming the space's id.
    if (!plain_relative_path(relative)) return err(text::fill("espace « {} » : chemin invalide", {entry.id}));
    fs::path folder = app_data;
    // Empty components (as from a trailing slash) and "." are dropped. Example: "spaces/abc/"
    // gives app_data/spaces/abc.
    for (const auto& part : relative)
        if (!part.empty() && part != ".") folder /= part;
    return folder;
}

// The caller must pass a registry with at least one entry; parsed registries always have one.
const SpaceEntry& active_entry(const Registry& registry) {
    for (const auto& e : registry.spaces)
        if (e.id == registry.active) return e;
    return registry.spaces.front();
}

Result<fs::path> active_dir() {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    // Loads with repair, so resolving the folder may rewrite the registry.
    auto registry = load_registry(app_data.value(), true);
    if (!registry) return Error{registry.error()};
    return space_dir(app_data.value(), active_entry(registry.value()));
}

Result<fs::path> attachments_dir() {
    auto folder = spaces::active_dir();
    if (!folder) return Error{folder.error()};
    fs::path dir = folder.value() / "attachments";
    // Created with create_dir_all's default mode.
    if (int e = spaces::create_dir_all(dir)) return err(text::fill("create attachments dir: {}", {text::os_error(e)}));
    return dir;
}

// --- Ids and times ---------------------------------------------------------------------

std::string new_space_id() {
    unsigned char bytes[16];
    // When no random bytes are available, this throws instead of returning a weaker id.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("aléa indisponible");
    // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to 10 (the
    // variant), as RFC 4122 does for random UUIDs.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // The 32 hex digits are split 8-4-4-4-12, which gives 36 characters with the hyphens.
    return text::fill("{}-{}-{}-{}-{}", {std::string_view(hex).substr(0, 8), std::string_view(hex).substr(8, 4),
                                         std::string_view(hex).substr(12, 4), std::string_view(hex).substr(16, 4),
                                         std::string_view(hex).substr(20, 12)});
}

std::string now_rfc3339() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = base;
    const long nanos = ts.tv_nsec;
    char fraction[32];
    // Picks the fewest digits that lose nothing. Example: 120000000 ns is a multiple of 1000000
    // and gives ".120"; 123456000 ns gives ".123456"; 0 adds no fraction at all.
    if (nanos == 0) fraction[0] = '\0';
    else if (nanos % 1000000 == 0) std::snprintf(fraction, sizeof fraction, ".%03ld", nanos / 1000000);
    else if (nanos % 1000 == 0) std::snprintf(fraction, sizeof fraction, ".%06ld", nanos / 1000);
    else std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
    return out + fraction + "+00:00";
}

}  // namespace vantrel::spaces
