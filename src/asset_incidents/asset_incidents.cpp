/*
 * Records failures to serve interface asset files in a small JSON store, ui/asset-incidents.json
 * under the application-data folder, and lets the interface read and acknowledge them through two
 * commands. observe_at turns a request path into a plain asset name and a module, and builds an
 * AssetIncident. Under LOCK it then loads the store, applies the time-based, size and duplicate
 * limits, appends the incident and saves. load accepts only a file that passes a strict parse and
 * validated(), so any deviation reads as unavailable. pending and acknowledge go through the same
 * lock, so readers and observers do not interleave their loads and saves.
 */
#include "asset_incidents/asset_incidents.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "runtime/paths.hpp"
#include "config/app_config.hpp"
#include "util/file_read.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::asset_incidents {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// 2^53 − 1, the largest integer a double holds exactly. Ids and timestamps above it are refused or
// clamped.
constexpr uint64_t kMaxId = (uint64_t{1} << 53) - 1;
// emitted_ms must stay strictly below this many milliseconds from the epoch.
constexpr uint64_t kEmittedBound = 8'640'000'000'000'000;
constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kHour = 3'600'000;
// The store file is refused above 16 384 bytes, both when read and when written.
constexpr size_t kMaxFile = 16'384;
constexpr size_t kMaxHistory = 12;
// With at most 3 pending incidents and 12 history entries, the linear scans below stay tiny.
constexpr size_t kMaxPending = 3;
constexpr size_t kMaxName = 180;
constexpr const char* kUnavailable = "asset_diagnostic_unavailable";

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::string version_or_unknown(std::string_view text) { return valid_version(text) ? std::string(text) : "unknown"; }

// The module of an asset name, or nothing for names that are never recorded.
std::optional<std::string> module_of(std::string_view name) {
    // The .css test comes first, so any stylesheet is "other_css" whatever its prefix. Names that
    // end in neither suffix are never recorded.
    if (text::ends_with(name, ".css")) return "other_css";
    if (!text::ends_with(name, ".js")) return std::nullopt;
    // 13 is the length of "settingsView-", the shortest prefix. For example, "settingsView-a1.js"
    // gives "settings", "main.js" gives "other_js" and "logo.png" gives nothing.
    if (name.size() >= 13) {
        if (text::starts_with(name, "settingsView-")) return "settings";
        if (text::starts_with(name, "backupSecretSetup-")) return "backup";
        if (text::starts_with(name, "pilotageView-")) return "evaluations";
    }
    return "other_js";
}

// Allows 1 to 180 characters, each an ASCII letter, digit, '.', '_' or '-'. A name with '/' or '%'
// is therefore never recorded.
bool plain_asset_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string_view kind_text(IoError::Kind kind) {
    switch (kind) {
        case IoError::Kind::NotFound: return "not_found";
        case IoError::Kind::PermissionDenied: return "permission_denied";
        case IoError::Kind::InvalidInput: return "invalid_input";
        default: return "other";
    }
}

// id and emitted_ms are left out, so the same failure seen twice gives the same key. For example:
// "settings|disk_read|not_found|2|false|true|1.2.3|unknown".
std::string dedup_key(const AssetIncident& i) {
    auto flag = [](bool b) { return std::string_view(b ? "true" : "false"); };
    return text::fill("{}|{}|{}|{}|{}|{}|{}|{}", {i.module, i.phase, i.io_kind, std::to_string(i.os_code),
                                                  flag(i.fallback), flag(i.from_disk), i.engine_version, i.ui_version});
}

// Runs `f` holding LOCK; nothing when the lock is broken. A failure escaping `f` breaks the
// lock for good and goes on up.
template <class F>
auto locked(F f) -> std::optional<std::invoke_result_t<F&>> {
    // The result of f is wrapped in an optional. A caller can then tell a broken lock (nothing)
    // from f answering false or nothing itself.
    auto held = LOCK.acquire();
    if (!held) return std::nullopt;
    return f();
}

// --- Reading the store -------------------------------------------------------------------

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Answers nothing when the key is missing or when strict_json::unsigned_within refuses the value
// against max.
std::optional<uint64_t> unsigned_field(const nlohmann::json& object, const char* key, uint64_t max) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return strict_json::unsigned_within(*it, max);
}

std::optional<bool> bool_field(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Every one of the ten fields is required with its exact JSON type; one that is missing or
// mistyped rejects the incident. os_code is bounded by UINT32_MAX here, so the cast below keeps
// its value.
std::optional<AssetIncident> incident_from(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = unsigned_field(v, "id", UINT64_MAX);
    auto emitted = unsigned_field(v, "emitted_ms", UINT64_MAX);
    auto engine = text_field(v, "engine_version"), ui = text_field(v, "ui_version"), module = text_field(v, "module"),
         phase = text_field(v, "phase"), io_kind = text_field(v, "io_kind");
    auto os_code = unsigned_field(v, "os_code", UINT32_MAX);
    auto fallback = bool_field(v, "fallback"), from_disk = bool_field(v, "from_disk");
    if (!id || !emitted || !engine || !ui || !module || !phase || !io_kind || !os_code || !fallback || !from_disk)
        return std::nullopt;
    return AssetIncident{*id,      *emitted, *engine, *ui, *module, *phase, *io_kind, static_cast<uint32_t>(*os_code),
                         *fallback, *from_disk};
}

// A single malformed history entry or pending incident rejects the whole store rather than being
// skipped. schema is bounded by UINT8_MAX, which makes its cast exact.
std::optional<Store> store_from(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    auto schema = unsigned_field(v, "schema", UINT8_MAX);
    auto next_id = unsigned_field(v, "next_id", UINT64_MAX);
    auto history = v.find("history"), pending = v.find("pending");
    if (!schema || !next_id || history == v.end() || !history->is_array() || pending == v.end() || !pending->is_array())
        return std::nullopt;
    Store store{static_cast<uint8_t>(*schema), *next_id, {}, {}};
    for (const auto& e : *history) {
        if (!e.is_object()) return std::nullopt;
        auto key = text_field(e, "key");
        auto at = unsigned_field(e, "at", UINT64_MAX);
        if (!key || !at) return std::nullopt;
        store.history.push_back({*key, *at});
    }
    for (const auto& p : *pending) {
        auto incident = incident_from(p);
        if (!incident) return std::nullopt;
        store.pending.push_back(std::move(*incident));
    }
    return store;
}

// Beyond the shape checks in store_from: schema must be 1, the list sizes must be within the caps,
// and each pending incident must pass valid(), with an id no greater than next_id and no id
// repeated. Each history key must be at most 180 characters and each time non-zero.
bool validated(const Store& s) {
    if (s.schema != 1 || s.next_id > kMaxId || s.history.size() > kMaxHistory || s.pending.size() > kMaxPending)
        return false;
    for (size_t i = 0; i < s.pending.size(); ++i) {
        if (!valid(s.pending[i]) || s.pending[i].id > s.next_id) return false;
        for (size_t j = 0; j < i; ++j)
            if (s.pending[j].id == s.pending[i].id) return false;
    }
    return std::all_of(s.history.begin(), s.history.end(),
                       [](const Entry& e) { return e.key.size() <= kMaxName && e.at != 0; });
}

std::optional<std::vector<AssetIncident>> read_pending(const fs::path& store) {
    auto loaded = load(store);
    if (!loaded) return std::nullopt;
    return loaded->pending;
}

}  // namespace

// Errors that match none of the three tests keep the default kind. os_code is filled only for
// system and generic error categories, since only those values are operating-system codes.
IoError IoError::from(const std::error_code& code) {
    IoError out;
    if (code == std::errc::no_such_file_or_directory) out.kind = Kind::NotFound;
    else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) out.kind = Kind::PermissionDenied;
    else if (code == std::errc::invalid_argument) out.kind = Kind::InvalidInput;
    if (code.category() == std::system_category() || code.category() == std::generic_category()) out.os_code = code.value();
    return out;
}

// ordered_json keeps insertion order, so the fields are written in exactly this order.
nlohmann::ordered_json to_json(const AssetIncident& i) {
    OJson out;
    out["id"] = i.id;
    out["emitted_ms"] = i.emitted_ms;
    out["engine_version"] = i.engine_version;
    out["ui_version"] = i.ui_version;
    out["module"] = i.module;
    out["phase"] = i.phase;
    out["io_kind"] = i.io_kind;
    out["os_code"] = i.os_code;
    out["fallback"] = i.fallback;
    out["from_disk"] = i.from_disk;
    return out;
}

// Accepts "unknown", or three dot-separated runs of 1 to 4 digits in at most 20 characters. For
// example, "1.12.3" passes. "1.2" fails the dot count. "1.2." has an empty last part. "12345.1.1"
// has a part that is too long.
bool valid_version(std::string_view v) {
    if (v == "unknown") return true;
    if (v.size() > 20 || std::count(v.begin(), v.end(), '.') != 2) return false;
    while (true) {
        const size_t dot = v.find('.');
        const std::string_view part = v.substr(0, dot);
        if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // The last part has no dot after it, so reaching npos means all three parts passed.
        if (dot == std::string_view::npos) return true;
        v.remove_prefix(dot + 1);
    }
}

// Each text field must come from a fixed set of values, so a stored incident cannot carry free
// text. os_code must fit in 16 bits.
bool valid(const AssetIncident& i) {
    return i.id >= 1 && i.id <= kMaxId && i.emitted_ms >= 1 && i.emitted_ms < kEmittedBound &&
           valid_version(i.engine_version) && valid_version(i.ui_version) &&
           one_of(i.module, {"settings", "backup", "evaluations", "other_js", "other_css"}) &&
           one_of(i.phase, {"disk_read", "disk_missing", "response_build", "embedded_missing"}) &&
           one_of(i.io_kind, {"not_found", "permission_denied", "invalid_input", "other"}) && i.os_code < 65536;
}

std::optional<fs::path> path() {
    auto data = paths::app_data();
    if (!data) return std::nullopt;
    return data.value() / "ui" / "asset-incidents.json";
}

// A missing file answers a default Store, not an error, and that Store is not run through
// validated(). Any other stat failure answers nothing. The size is checked again after reading
// because the file can change between stat and read.
std::optional<Store> load(const fs::path& store) {
    struct stat st;
    if (::stat(store.c_str(), &st) != 0) {
        if (errno == ENOENT) return Store{};
        return std::nullopt;
    }
    if (st.st_size > static_cast<off_t>(kMaxFile)) return std::nullopt;
    std::error_code error;
    auto text = file_read::whole(store, error);
    if (!text || text->size() > kMaxFile) return std::nullopt;
    auto value = strict_json::parse(*text);
    if (!value) return std::nullopt;
    auto parsed = store_from(*value);
    if (!parsed || !validated(*parsed)) return std::nullopt;
    return parsed;
}

// Writes the whole store to a sibling file with the extension "tmp", then renames it over the
// store. A reader therefore sees either the old or the new complete file.
bool save(const fs::path& store, const Store& value) {
    OJson out;
    out["schema"] = value.schema;
    out["next_id"] = value.next_id;
    out["history"] = OJson::array();
    for (const auto& e : value.history) out["history"].push_back(OJson{{"key", e.key}, {"at", e.at}});
    out["pending"] = OJson::array();
    for (const auto& i : value.pending) out["pending"].push_back(to_json(i));
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8. That case refuses the save instead of
        // escaping.
        text = out.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (text.size() > kMaxFile) return false;
    std::error_code ec;
    fs::create_directories(store.parent_path(), ec);
    if (ec) return false;
    fs::path temporary = store;
    temporary.replace_extension("tmp");
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        // The closing brace closes the stream before the rename. A failed write returns early and
        // leaves the old store in place.
        if (!file) return false;
    }
    fs::rename(temporary, store, ec);
    return !ec;
}

void observe(std::string_view request_path, std::string_view phase, const std::optional<IoError>& error, bool fallback,
             bool from_disk, std::string_view ui_version) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock before the epoch is taken as 0, and one past kMaxId is clamped to it.
    const uint64_t now = since_epoch < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(since_epoch), kMaxId);
    observe_at(now, request_path, phase, error, fallback, from_disk, ui_version);
}

void observe_at(uint64_t now_ms, std::string_view request_path, std::string_view phase,
                const std::optional<IoError>& error, bool fallback, bool from_disk, std::string_view ui_version) {
    std::string_view name = request_path;
    // Only paths under assets/, with or without a leading slash, are considered. For example,
    // "/assets/settingsView-a1.js" becomes "settingsView-a1.js", and "/index.html" is ignored.
    if (text::starts_with(name, "/assets/")) name.remove_prefix(8);
    else if (text::starts_with(name, "assets/")) name.remove_prefix(7);
    else return;
    if (!plain_asset_name(name)) return;
    auto module = module_of(name);
    if (!module) return;

    AssetIncident record;
    record.emitted_ms = std::min(now_ms, kMaxId);
    record.engine_version = version_or_unknown(config::current().version_text);
    record.ui_version = version_or_unknown(ui_version);
    record.module = *module;
    record.phase = std::string(phase);
    // With no error the incident is recorded as "not_found". os_code becomes 0 when absent or
    // outside 0..65535.
    record.io_kind = error ? std::string(kind_text(error->kind)) : "not_found";
    record.os_code = error && error->os_code && *error->os_code >= 0 && *error->os_code <= 65535
                         ? static_cast<uint32_t>(*error->os_code)
                         : 0;
    record.fallback = fallback;
    record.from_disk = from_disk;
    auto store_path = path();
    if (!store_path) return;

    try {
        (void)locked([&] {
            auto store = load(*store_path);
            // next_id must be at most kMaxId − 1 so that next_id + 1 still passes the id bound in
            // valid(). For example, next_id 4 gives the new incident id 5.
            if (!store || store->next_id > kMaxId - 1) return false;
            record.id = store->next_id + 1;
            if (!valid(record)) return false;
            const uint64_t now = record.emitted_ms;
            auto& history = store->history;
            // A history entry later than now means the clock went back. The incident is dropped
            // and the store is left untouched, which also keeps the subtractions below from
            // wrapping.
            if (std::any_of(history.begin(), history.end(), [&](const Entry& e) { return e.at > now; })) return false;
            // Entries 24 hours old or more are purged, and the caps below count only what remains.
            std::erase_if(history, [&](const Entry& e) { return now - e.at >= kDay; });
            const std::string key = dedup_key(record);
            // Once pending holds 3 incidents or history holds 12 entries, new incidents are
            // dropped until acknowledgements or the purge make room.
            if (store->pending.size() >= kMaxPending || history.size() >= kMaxHistory) return false;
            // At most three incidents per rolling hour. With entries 10, 20 and 50 minutes old, a
            // fourth is dropped.
            if (std::count_if(history.begin(), history.end(), [&](const Entry& e) { return now - e.at < kHour; }) >= 3)
                return false;
            // An identical failure already seen in the last 24 hours is not recorded again.
            if (std::any_of(history.begin(), history.end(), [&](const Entry& e) { return e.key == key; })) return false;
            store->next_id = record.id;
            history.push_back({key, now});
            store->pending.push_back(record);
            (void)save(*store_path, *store);
            return true;
        });
    } catch (...) {
        // The lock is broken from now on; serving the asset goes on.
    }
}

// Flattens the two layers: a broken lock and an unreadable or invalid store both answer nothing.
std::optional<std::vector<AssetIncident>> pending(const fs::path& store) {
    auto out = locked([&] { return read_pending(store); });
    if (!out) return std::nullopt;
    return *out;
}

bool acknowledge(const fs::path& store, const std::vector<uint64_t>& ids) {
    // More than 3 ids can never all be pending, so the list is refused before the lock is taken.
    if (ids.size() > kMaxPending) return false;
    auto out = locked([&] {
        auto loaded = load(store);
        if (!loaded) return false;
        const size_t removed = std::erase_if(loaded->pending, [&](const AssetIncident& i) {
            return std::find(ids.begin(), ids.end(), i.id) != ids.end();
        });
        // Unknown or repeated ids are simply not matched. When nothing is removed, the store is
        // not rewritten and the answer is true.
        return removed == 0 || save(store, *loaded);
    });
    return out.value_or(false);
}

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    using commands::Json;
    return {
        commands::Command{
            "asset_incidents_read", "asset_incidents", commands::Mode::Async, nullptr, {}, "AssetIncident[]",
            [](CommandCall& call) -> Result<Json> {
                auto store = path();
                if (!store) return err(kUnavailable);
                // The path is resolved before the work starts, so a missing application-data
                // folder fails at once without starting it.
                return call.work([store = *store]() -> Result<Json> {
                    auto list = pending(store);
                    if (!list) return err(kUnavailable);
                    Json out = Json::array();
                    // Each incident goes through text to move from ordered_json to the command's
                    // Json type.
                    for (const auto& i : *list) out.push_back(Json::parse(to_json(i).dump()));
                    return out;
                });
            }},
        commands::Command{
            "asset_incidents_ack", "asset_incidents", commands::Mode::Async, nullptr, {"ids"}, "null",
            [](CommandCall& call) -> Result<Json> {
                const Json list = call.arg<Json>("ids");
                auto refuse = [&](const Json& v, std::string_view expected) {
                    // Only scalar values are quoted into the message. Arrays and objects are named
                    // by their kind alone.
                    std::string shown = v.is_primitive() ? " `" + v.dump() + "`" : "";
                    return commands::ArgumentError{call.error_text(
                        "ids", text::fill("invalid type: {}{}, expected {}", {commands::json_kind(v), shown, expected}))};
                };
                // The thrown ArgumentError is caught by commands::execute and comes back as an
                // error result.
                if (!list.is_array()) throw refuse(list, "a sequence");
                std::vector<uint64_t> ids;
                for (const auto& v : list) {
                    auto id = strict_json::unsigned_within(v, UINT64_MAX);
                    // One rejected element refuses the whole call, and nothing is acknowledged.
                    if (!id) throw refuse(v, "an unsigned integer");
                    ids.push_back(*id);
                }
                auto store = path();
                if (!store) return err(kUnavailable);
                return call.work([store = *store, ids]() -> Result<Json> {
                    if (!acknowledge(store, ids)) return err(kUnavailable);
                    return Json();
                });
            }},
    };
}

}  // namespace vantrel::asset_incidents
