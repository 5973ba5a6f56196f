/*
 * Implements the space commands on top of the registry: list, create, rename, switch, delete,
 * mail-account conflict, and the active database and backup paths. They are registered as async
 * rows that all share COMMAND_LOCK. Each changing function takes RegistryLock, loads the registry
 * with repair, edits it in memory and stores it with save, so one lock covers the whole
 * read-modify-write. save takes that same lock again, which works because it is re-entrant. The
 * "_in" functions receive the application-data directory; commands() resolves it through
 * with_app_data inside call.work.
 */
#include "spaces/space_commands.hpp"

#include <cerrno>

#include "runtime/paths.hpp"
#include "spaces/files.hpp"
#include "spaces/install_id.hpp"
#include "spaces/registry_lock.hpp"
#include "spaces/space_summary.hpp"
#include "spaces/trash.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace vantrel::spaces {

namespace fs = std::filesystem;
using commands::Command;
using commands::CommandCall;
using commands::Json;

namespace {

constexpr const char* kNameRequired = "Le nom de l'espace est requis";
constexpr size_t kMaxNameChars = 200;

// The name as stored: trimmed, not empty, without control characters, at most 200 characters.
Result<std::string> checked_name(const std::string& name) {
    // Works on UTF-8 bytes. C0 controls and DEL are refused, as is any 0xC2 whose next byte is
    // below 0xA0. Only bytes that are not continuation bytes (10xxxxxx) are counted: "École" is 6
    // bytes but counts as 5.
    const std::string trimmed(text::trim(name));
    if (trimmed.empty()) return err(kNameRequired);
    size_t chars = 0;
    for (size_t i = 0; i < trimmed.size(); ++i) {
        const auto byte = static_cast<unsigned char>(trimmed[i]);
        if (byte < 0x20 || byte == 0x7F) return err("Le nom de l'espace ne peut pas contenir de caractère de contrôle");
        // C1 controls (U+0080 to U+009F) are written 0xC2 0x80..0x9F.
        if (byte == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) < 0xA0)
            return err("Le nom de l'espace ne peut pas contenir de caractère de contrôle");
        if ((byte & 0xC0) != 0x80) ++chars;
    }
    if (chars > kMaxNameChars)
        return err(text::fill("Le nom de l'espace est trop long ({} caractères au plus)", {std::to_string(kMaxNameChars)}));
    return trimmed;
}

// Every command loads with repair, so a missing or unparsable registry is rewritten on the way.
Result<Registry> load(const fs::path& app_data) { return load_registry(app_data, true); }

// The pointer points into the registry's vector and is valid only until that vector changes.
SpaceEntry* find_entry(Registry& r, const std::string& id) {
    for (auto& e : r.spaces)
        if (e.id == id) return &e;
    return nullptr;
}

Error unknown_space(const std::string& id) { return err(text::fill("espace inconnu : {}", {id})); }

// Runs `work` with this process's application-data directory.
template <class F>
auto with_app_data(F work) -> decltype(work(fs::path())) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    return work(app_data.value());
}

// Whether `inner` is `outer` or lies inside it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares whole components, with `outer` as the prefix. Example: "/a/b/c" is within "/a/b",
    // but "/a/bc" is not, and neither is "/a".
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// weakly_canonical resolves the part that exists; on error, only a lexical normalization is used.
fs::path canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// A school's folder goes to the Trash only when it holds no other school and no root of the
// application's data: a damaged or restored registry may name the active school's folder, the
// spaces root or the data root itself as this entry's.
Result<Unit> overlapping_folder(const fs::path& app_data, const Registry& r, const SpaceEntry& entry,
                                const fs::path& folder) {
    const fs::path mine = canonical_of(folder);
    const fs::path root = canonical_of(app_data);
    const fs::path spaces_root = canonical_of(app_data / kSpacesFolder);
    // Refused when the data root, or the spaces root, would lie inside this folder.
    if (within(root, mine)) return err("Refus : le dossier de cet espace contient toutes les données de l'application");
    if (within(spaces_root, mine)) return err("Refus : le dossier de cet espace contient les dossiers de toutes les écoles");
    for (const auto& other : r.spaces) {
        // Skips this entry by address, not by id.
        if (&other == &entry) continue;
        auto other_folder = space_dir(app_data, other);
        // Entries whose path is invalid cannot overlap and are skipped.
        if (!other_folder) continue;
        const fs::path theirs = canonical_of(other_folder.value());
        // A school registered on a root (the historical school still in the data root, or a
        // damaged entry) is checked as that root above.
        if (within(spaces_root, theirs)) continue;
        // Checks both directions: either folder inside the other refuses.
        if (within(theirs, mine) || within(mine, theirs))
            return err(text::fill("Refus : le dossier de cet espace recouvre celui de l'école « {} »", {other.name}));
    }
    return Unit{};
}

// Maps errno to the coarse label used in backups_dir_in's message.
std::string error_kind(int code) {
    switch (code) {
        case ENOENT: return "not_found";
        case EACCES:
        case EPERM: return "permission_denied";
        case EEXIST: return "already_exists";
        case ENOTDIR: return "not_a_directory";
        case EINVAL: return "invalid_input";
        default: return "other";
    }
}

// "uuid" for a 36-character hyphenated hexadecimal id, "default", or "other".
std::string id_shape(std::string_view id) {
    // Describes the id's form for the error message without repeating it. isxdigit also accepts
    // upper-case digits.
    if (id == "default") return "default";
    if (id.size() != 36) return "other";
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return "other";
    }
    return "uuid";
}

}  // namespace

void to_json(Json& j, const SpaceInfo& s) {
    j = Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["dir"] = s.dir ? Json(*s.dir) : Json(nullptr);
    j["is_active"] = s.is_active;
    j["created_at"] = s.created_at;
    j["last_opened_at"] = s.last_opened_at ? Json(*s.last_opened_at) : Json(nullptr);
    j["db_size"] = s.db_size;
    j["school_name"] = s.school_name ? Json(*s.school_name) : Json(nullptr);
    j["configured"] = s.configured ? Json(*s.configured) : Json(nullptr);
}

std::vector<SpaceInfo> list_in(const fs::path& app_data, const Registry& registry) {
    std::vector<SpaceInfo> out;
    for (const auto& e : registry.spaces) {
        // Defaults are a size of 0 and no school name or setup state. They stay when space_dir
        // refuses the entry.
        SpaceInfo info{e.id, e.name, e.dir, e.id == registry.active, e.created_at, e.last_opened_at, 0, std::nullopt,
                       std::nullopt};
        if (auto folder = space_dir(app_data, e)) {
            // The active space may be open in the interface: read it with its live log.
            auto meta = school_meta_in(folder.value(), info.is_active ? Reading::Live : Reading::Snapshot);
            info.db_size = db_size(folder.value());
            // With `name_custom` set, the database's school name is left out.
            info.school_name = e.name_custom.value_or(false) ? std::nullopt : meta.school_name;
            info.configured = meta.configured;
        }
        out.push_back(std::move(info));
    }
    return out;
}

Result<std::vector<SpaceInfo>> spaces_list_in(const fs::path& app_data) {
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    return list_in(app_data, registry.value());
}

// The name is checked before the lock is taken, so a bad name costs no locking.
Result<SpaceEntry> spaces_create_in(const fs::path& app_data, const std::string& name, bool name_custom) {
    auto checked = checked_name(name);
    if (!checked) return Error{checked.error()};
    const std::string& trimmed = checked.value();
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    const std::string id = new_space_id();
    const std::string dir = std::string(kSpacesFolder) + "/" + id;
    // The id is fresh and random, so the folder "spaces/{id}" is expected to be new. It is created
    // with create_dir_all's default mode.
    if (int e = create_dir_all(app_data / dir)) return err(text::fill("create space dir: {}", {text::os_error(e)}));
    // `name_custom` is stored only when true, and left out otherwise.
    SpaceEntry entry{id, trimmed, dir, now_rfc3339(), std::nullopt, name_custom ? std::optional<bool>(true) : std::nullopt};
    registry.value().spaces.push_back(entry);
    // The active space does not change, so save takes the lease only when the stored file is
    // defective.
    auto saved = save(app_data, registry.value());
    if (!saved) {
        // Nothing lists the folder just made: it goes (it is still empty).
        std::error_code ec;
        // fs::remove only removes an empty folder; its errors are ignored here.
        fs::remove(app_data / dir, ec);
        return Error{saved.error()};
    }
    return entry;
}

Result<SpaceEntry> spaces_rename_in(const fs::path& app_data, const std::string& id, const std::string& name) {
    auto checked = checked_name(name);
    if (!checked) return Error{checked.error()};
    const std::string& trimmed = checked.value();
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    SpaceEntry* entry = find_entry(registry.value(), id);
    if (!entry) return unknown_space(id);
    entry->name = trimmed;
    // Set on every rename, whatever the entry held before.
    entry->name_custom = true;
    // Copied before save, which does not change the registry.
    SpaceEntry answer = *entry;
    auto saved = save(app_data, registry.value());
    if (!saved) return Error{saved.error()};
    return answer;
}

Result<SpaceEntry> spaces_switch_in(const fs::path& app_data, const std::string& id) {
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    SpaceEntry* entry = find_entry(registry.value(), id);
    if (!entry) return unknown_space(id);
    entry->last_opened_at = now_rfc3339();
    // The folder is checked before the entry becomes active, so an invalid `dir` returns an error
    // and nothing is saved.
    if (auto folder = space_dir(app_data, *entry); !folder) return Error{folder.error()};
    registry.value().active = id;
    SpaceEntry answer = *entry;
    // A new active id changes the stored location, so save takes the lease. Switching to the space
    // that is already active does not.
    auto saved = save(app_data, registry.value());
    if (!saved) return Error{saved.error()};
    return answer;
}

Result<Unit> delete_in(const fs::path& app_data, const std::string& id) {
    auto registry_lock = RegistryLock::acquire(app_data);
    if (!registry_lock) return Error{registry_lock.error()};
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    Registry& r = registry.value();
    // The active space is refused before its id is even looked up.
    if (id == r.active) return err("Impossible de supprimer l'espace en cours d'utilisation");
    SpaceEntry* entry = find_entry(r, id);
    if (!entry) return unknown_space(id);
    auto folder = space_dir(app_data, *entry);
    if (!folder) return Error{folder.error()};
    // An exact comparison with the data root itself; overlapping_folder handles the subtler cases.
    if (folder.value() == app_data)
        return err("Refus : cet espace pointe sur le dossier racine (migration non effectuée)");
    if (auto shared = overlapping_folder(app_data, r, *entry, folder.value()); !shared) return Error{shared.error()};
    // The backups path is found and checked before anything is moved.
    auto backups = backups_path_in(app_data, id);
    if (!backups) return Error{backups.error()};
    // Backups go first, then the folder. A failure returns before the entry is erased, so the
    // entry stays in the registry even when its backups have already moved.
    for (const auto& path : {backups.value(), folder.value()}) {
        std::error_code ec;
        // A path that cannot be checked counts as absent.
        if (!fs::exists(path, ec)) continue;
        auto trashed = move_to_trash(path);
        if (!trashed) return err(text::fill("mise à la corbeille impossible : {}", {trashed.error()}));
    }
    // `entry` is still valid, since the vector has not changed since find_entry. The pointer
    // difference gives its index.
    r.spaces.erase(r.spaces.begin() + (entry - r.spaces.data()));
    return save(app_data, r);
}

// Reads without RegistryLock and writes nothing itself, apart from any repair done by load.
Result<std::optional<std::string>> spaces_mail_account_conflict_in(const fs::path& app_data, const std::string& email) {
    auto registry = load(app_data);
    if (!registry) return Error{registry.error()};
    const std::string needle = unicode::address_key(email);
    // An address whose key is empty conflicts with nothing.
    if (needle.empty()) return std::optional<std::string>();
    for (const auto& e : registry.value().spaces) {
        // Only the other spaces count; folders that are invalid or unreadable are skipped.
        if (e.id == registry.value().active) continue;
        auto folder = space_dir(app_data, e);
        if (!folder) continue;
        auto emails = account_emails_in(folder.value());
        if (!emails) continue;
        for (const auto& address : *emails)
            if (address == needle) return std::optional<std::string>(e.name);
    }
    return std::optional<std::string>();
}

Result<std::string> spaces_active_db_path_blocking() {
    auto folder = active_dir();
    if (!folder) return Error{folder.error()};
    // The path is returned as valid UTF-8 text.
    return text::sanitize_utf8((folder.value() / kDatabaseFile).string());
}

Result<fs::path> backups_path_in(const fs::path& app_data, const std::string& id) {
    const std::string trimmed(text::trim(id));
    if (trimmed.empty()) return err("espace sans identifiant");
    // The trimmed id must be a plain relative path, so it stays below "backups". Example: id "abc"
    // gives app_data/backups/abc, which is not created here.
    if (!plain_relative_path(fs::path(trimmed)))
        return err(text::fill("espace « {} » : identifiant invalide", {trimmed}));
    return app_data / "backups" / trimmed;
}

Result<fs::path> backups_dir_in(const fs::path& app_data, const std::string& id) {
    auto path = backups_path_in(app_data, id);
    if (!path) return path;
    const int code = create_dir_all(path.value());
    if (code == 0) return path;
    // The message is made only of labels; the id appears only through its shape.
    return err(text::fill("dossier de sauvegarde: phase=create_backup_dir os={} code={} kind={} root={} id={}",
                          {"linux", code ? std::to_string(code) : "none", error_kind(code),
                           app_data.is_absolute() ? "absolute" : "relative", id_shape(text::trim(id))}));
}

Result<fs::path> active_backups_dir() {
    return with_app_data([](const fs::path& app_data) -> Result<fs::path> {
        auto registry = load(app_data);
        if (!registry) return Error{registry.error()};
        // The folder is named after the active entry's id and is created when missing.
        return backups_dir_in(app_data, active_entry(registry.value()).id);
    });
}

std::vector<Command> commands() {
    auto row = [](std::string_view name, std::vector<std::string_view> args, std::string_view result,
                  std::function<Result<Json>(CommandCall&)> run) {
        // Every row is async, in the "spaces" group, and shares COMMAND_LOCK. `args` lists the
        // argument names, and `result` gives the result's type.
        return Command{name, "spaces", commands::Mode::Async, &COMMAND_LOCK, std::move(args), result, std::move(run)};
    };
    return {
        row("install_id_get", {"inherited"}, "string", [](CommandCall& call) -> Result<Json> {
            // An optional argument, passed through as given.
            auto inherited = call.optional_arg<std::string>("inherited");
            return call.work([&] { return install_id_get_blocking(inherited); });
        }),
        row("spaces_list", {}, "SpaceInfo[]", [](CommandCall& call) -> Result<Json> {
            return call.work([] { return with_app_data(spaces_list_in); });
        }),
        row("spaces_create", {"name", "nameCustom"}, "SpaceEntry", [](CommandCall& call) -> Result<Json> {
            auto name = call.arg<std::string>("name");
            // A missing "nameCustom" means false.
            auto custom = call.optional_arg<bool>("nameCustom").value_or(false);
            return call.work([&] {
                return with_app_data([&](const fs::path& a) { return spaces_create_in(a, name, custom); });
            });
        }),
        row("spaces_rename", {"id", "name"}, "SpaceEntry", [](CommandCall& call) -> Result<Json> {
            auto id = call.arg<std::string>("id");
            auto name = call.arg<std::string>("name");
            return call.work([&] { return with_app_data([&](const fs::path& a) { return spaces_rename_in(a, id, name); }); });
        }),
        row("spaces_switch", {"id"}, "SpaceEntry", [](CommandCall& call) -> Result<Json> {
            auto id = call.arg<std::string>("id");
            return call.work([&] { return with_app_data([&](const fs::path& a) { return spaces_switch_in(a, id); }); });
        }),
        row("spaces_delete", {"id"}, "null", [](CommandCall& call) -> Result<Json> {
            auto id = call.arg<std::string>("id");
            return call.work([&] { return with_app_data([&](const fs::path& a) { return delete_in(a, id); }); });
        }),
        row("spaces_active_db_path", {}, "string", [](CommandCall& call) -> Result<Json> {
            return call.work([] { return spaces_active_db_path_blocking(); });
        }),
        row("spaces_mail_account_conflict", {"email"}, "string | null", [](CommandCall& call) -> Result<Json> {
            auto email = call.arg<std::string>("email");
            return call.work([&]() -> Result<Json> {
                auto found = with_app_data([&](const fs::path& a) { return spaces_mail_account_conflict_in(a, email); });
                if (!found) return Error{found.error()};
                // null when no other space uses the address.
                return found.value() ? Json(*found.value()) : Json(nullptr);
            });
        }),
    };
}

}  // namespace vantrel::spaces
