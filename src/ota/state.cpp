/*
 * Keeps the bundle server's record in "ui/state.json" and makes the boot choice from it.
 * parse_state and read_state turn the file into an OtaState, falling back to the default state on
 * any problem; state_text and write_state serialize it and replace the file through a temporary
 * sibling. resolve_at_boot reads the record, advances the trial count, picks the trial before the
 * confirmed bundle, and rewrites the record when it drops a candidate. served_version reads the
 * process's one Ota under its mutex.
 */
#include "ota/state.hpp"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/paths.hpp"
#include "config/app_config.hpp"
#include "ota/bundle.hpp"
#include "ota/version.hpp"
#include "util/file_read.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::ota {

namespace fs = std::filesystem;

Result<fs::path> state_path() {
    auto data = paths::app_data();
    if (!data) return Error{data.error()};
    return data.value() / "ui" / "state.json";
}

Result<std::string> state_text(const OtaState& state) {
    // Absent versions become JSON null instead of being left out, so every written file has all
    // three keys.
    auto version = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json out;
    out["active"] = version(state.active);
    out["trial"] = version(state.trial);
    out["trial_boots"] = state.trial_boots;
    try {
        return out.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return err(std::string("serialize state: ") + e.what());
    }
}

std::optional<OtaState> parse_state(std::string_view text) {
    auto value = strict_json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    OtaState state;
    // Missing or null leaves a field empty; any type other than string rejects the whole file.
    for (auto [key, field] : {std::pair{"active", &state.active}, std::pair{"trial", &state.trial}}) {
        auto it = value->find(key);
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    if (auto it = value->find("trial_boots"); it != value->end()) {
        // A count that unsigned_within refuses rejects the whole file rather than being clamped.
        auto boots = strict_json::unsigned_within(*it, UINT32_MAX);
        if (!boots) return std::nullopt;
        state.trial_boots = static_cast<uint32_t>(*boots);
    }
    return state;
}

OtaState read_state() {
    auto path = state_path();
    if (!path) return {};
    std::error_code error;
    auto text = file_read::whole(path.value(), error);
    if (!text) return {};
    return parse_state(*text).value_or(OtaState{});
}

Result<Unit> write_state(const OtaState& state) {
    auto path = state_path();
    if (!path) return Error{path.error()};
    std::error_code ec;
    fs::create_directories(path.value().parent_path(), ec);
    if (ec) return err("create ui dir: " + ec.message());
    auto text = state_text(state);
    if (!text) return Error{text.error()};
    fs::path temporary = path.value();
    // "state.json" becomes "state.json.tmp" in the same directory, so the rename below swaps the
    // whole file in one step and a failed write leaves the old record in place.
    temporary.replace_extension("json.tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (out) out << text.value();
        if (!out) return err("write state: " + std::error_code(errno, std::system_category()).message());
    }
    fs::rename(temporary, path.value(), ec);
    if (ec) return err("commit state: " + ec.message());
    return Unit{};
}

Ota& managed() {
    static Ota ota;
    return ota;
}

std::optional<std::string> served_version() {
    Ota& ota = managed();
    std::lock_guard guard(ota.mutex);
    if (!ota.served) return std::nullopt;
    return ota.served->version;
}

std::string embedded_version() { return config::current().version_text; }

namespace {
void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
}  // namespace

ServedBundle resolve_at_boot() {
    OtaState state = read_state();
    if (state.trial) {
        const uint32_t before = state.trial_boots;
        // Saturates instead of wrapping. Example: a trial with trial_boots 2 becomes 3 here,
        // reaching the limit, so the trial is removed and the log reports 2 earlier starts.
        state.trial_boots = before == UINT32_MAX ? before : before + 1;
        if (state.trial_boots >= 3) {
            log_line(text::fill("[ota] bundle {} abandonné : {} démarrages sans signal de vie",
                                {*state.trial, std::to_string(before)}));
            remove_bundle(*state.trial);
            state.trial.reset();
            state.trial_boots = 0;
        }
        (void)write_state(state);
    }

    const std::optional<std::string> candidate = state.trial ? state.trial : state.active;
    if (!candidate) return ServedBundle::embedded();

    const std::string floor = embedded_version();
    // A version that does not parse also fails here, since version_at_least needs both sides to
    // parse, and it is purged too.
    if (!version_at_least(*candidate, floor)) {
        log_line(text::fill("[ota] bundle v{} plus ancien que l'interface embarquée v{} : purgé, repli sur l'embarqué",
                            {*candidate, floor}));
        remove_bundle(*candidate);
        (void)write_state(OtaState{});
        return ServedBundle::embedded();
    }

    auto dir = bundle_dir(*candidate);
    if (dir && bundle_is_usable(dir.value())) {
        log_line(text::fill("[ota] interface servie depuis le disque : v{}", {*candidate}));
        return ServedBundle{dir.value(), *candidate};
    }
    log_line(text::fill("[ota] bundle v{} inexploitable, repli sur l'embarqué", {*candidate}));
    (void)write_state(OtaState{});
    return ServedBundle::embedded();
}

}  // namespace vantrel::ota
