/*
 * Registers the "path" plug-in, whose commands all run immediately and share no state.
 * resolve_directory maps an interface base-directory label to a runtime folder and may append a
 * relative part. join and resolve combine a list of segments, and resolve also makes the result
 * absolute. The remaining commands each apply one std::filesystem path operation to the single
 * "path" argument through on_text. Every command works on path text alone, except resolve, which
 * uses the current working directory, and resolve_directory, which asks paths::base_dir.
 */
#include "plugins/path_plugin.hpp"

#include <filesystem>

#include "runtime/paths.hpp"
#include "bridge/plugin_commands.hpp"
#include "util/text.hpp"

namespace vantrel::plugins {

namespace fs = std::filesystem;
using commands::CommandCall;
using commands::Json;
using commands::Mode;
using plugin_commands::PluginCommand;

namespace {

// The interface names base directories as "AppData", "Home", ...
Result<fs::path> base_directory(const std::string& name) {
    // Labels are matched exactly and case-sensitively against this table. A known label whose
    // variable has no folder gets a different error from a label that is not in the table.
    static const std::pair<const char*, const char*> known[] = {
        {"AppData", "$APPDATA"}, {"AppConfig", "$APPCONFIG"}, {"AppLocalData", "$APPLOCALDATA"},
        {"Home", "$HOME"},       {"Temp", "$TEMP"},           {"Resource", "$RESOURCE"},
    };
    for (const auto& [label, variable] : known) {
        if (name != label) continue;
        if (auto dir = paths::base_dir(variable)) return *dir;
        return err(text::fill("Dossier {} introuvable", {name}));
    }
    return err(text::fill("Dossier de base inconnu : {}", {name}));
}

Json path_text(const fs::path& p) { return Json(p.string()); }

// Wraps a function of the "path" argument as an immediate command. Because fn returns a Json
// rather than a Result, these commands fail only when the argument cannot be read.
PluginCommand on_text(std::string name, std::function<Json(const fs::path&)> fn) {
    return PluginCommand{name, Mode::Immediate,
                         [fn](CommandCall& call) -> Result<Json> { return fn(fs::path(call.arg<std::string>("path"))); }};
}

// Appends each segment with operator/=. An empty list gives an empty path.
fs::path joined(const std::vector<std::string>& parts) {
    fs::path out;
    for (const auto& p : parts) out /= p;
    return out;
}

}  // namespace

void register_path_plugin() {
    plugin_commands::register_plugin(
        "path",
        {
            PluginCommand{"resolve_directory", Mode::Immediate,
                          [](CommandCall& call) -> Result<Json> {
                              auto base = base_directory(call.arg<std::string>("directory"));
                              auto rest = call.optional_arg<std::string>("path");
                              if (!base) return Error{base.error()};
                              fs::path out = base.value();
                              // An absent or empty "path" leaves the base folder as it is, so
                              // "Home" alone answers the home folder.
                              if (rest && !rest->empty()) out /= *rest;
                              // lexically_normal collapses "." and ".." without touching the disk;
                              // for example "/home/u/./a/../b" becomes "/home/u/b".
                              return path_text(out.lexically_normal());
                          }},
            PluginCommand{"join", Mode::Immediate,
                          [](CommandCall& call) -> Result<Json> {
                              return path_text(joined(call.arg<std::vector<std::string>>("paths")).lexically_normal());
                          }},
            PluginCommand{"resolve", Mode::Immediate,
                          [](CommandCall& call) -> Result<Json> {
                              std::error_code ec;
                              // fs::absolute prefixes a relative path with the current working
                              // directory. The error_code overload reports a failure as an error
                              // result instead of throwing.
                              fs::path out = fs::absolute(joined(call.arg<std::vector<std::string>>("paths")), ec);
                              if (ec) return err(ec.message());
                              return path_text(out.lexically_normal());
                          }},
            on_text("normalize", [](const fs::path& p) { return path_text(p.lexically_normal()); }),
            on_text("dirname", [](const fs::path& p) { return path_text(p.parent_path()); }),
            on_text("basename", [](const fs::path& p) { return path_text(p.filename()); }),
            on_text("extname",
                    [](const fs::path& p) {
                        // extension() keeps the leading dot and looks only at the last one, so
                        // "x.tar.gz" gives ".gz", which is answered as "gz". A name with no
                        // extension gives an empty string, which is answered unchanged.
                        const std::string ext = p.extension().string();
                        return Json(ext.empty() ? ext : ext.substr(1));
                    }),
            on_text("is_absolute", [](const fs::path& p) { return Json(p.is_absolute()); }),
        });
}

}  // namespace vantrel::plugins
