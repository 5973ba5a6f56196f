/*
 * Holds the bridge's fixed grants. A table of plug-in commands allowed for window "main" is
 * flattened into "plugin:<name>|<command>" strings, which check_command searches. It also defines
 * the fs and opener scopes. Paths are compared in the form produced by canonical_for_scope, and
 * expand_pattern replaces a leading $VARIABLE with a canonical base directory, so both sides of a
 * glob match have the same form. path_allowed needs an allow match and no deny match; url_allowed
 * applies the same rule to the raw URL text.
 */
#include "bridge/permissions.hpp"

#include <algorithm>
#include <map>

#include "runtime/paths.hpp"
#include "config/glob.hpp"
#include "util/text.hpp"

namespace vantrel::permissions {

namespace fs = std::filesystem;

namespace {

// Granted commands of window "main", by plug-in. "scope-app-index" and "scope-app-recursive"
// are names listed by two file-system permissions that match no command.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& granted_table() {
    // Read only through allowed_commands, which flattens it once. A name added here becomes
    // callable as "plugin:<plugin>|<name>".
    static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "shell_version"}},
        {"clipboard-manager", {"read_text", "write_text"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                "read_text_file_lines_next", "stat", "write", "write_file", "write_text_file", "scope-app-index",
                "scope-app-recursive"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                          "register_action_types", "register_listener", "remove_active", "request_permission",
                          "show"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"shell", {"open"}},
        {"sql", {"begin", "close", "commit", "execute", "load", "rollback", "select", "steps", "transaction"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                     "webview_size"}},
        {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
                    "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                    "scale_factor", "scene_identifier", "set_decorations", "start_dragging", "theme", "title",
                    "unmaximize"}},
    };
    return table;
}

// The window-label patterns every grant applies to.
const std::vector<std::string_view> kGrantWindows = {"main"};

// A pattern whose variable cannot be resolved expands to an empty string and is skipped. An
// unresolvable deny pattern therefore blocks nothing.
bool matches_any(const std::vector<std::string>& patterns, const std::string& canonical) {
    for (const auto& p : patterns) {
        std::string expanded = expand_pattern(p);
        if (!expanded.empty() && glob::match_path(expanded, canonical)) return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& allowed_commands() {
    // Built once on first use, in table order. check_command searches it linearly.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (const auto& [plugin, commands] : granted_table())
            for (auto c : commands) v.push_back("plugin:" + std::string(plugin) + "|" + std::string(c));
        return v;
    }();
    return all;
}

Result<Unit> check_command(std::string_view full_name, const Caller& caller) {
    const auto& all = allowed_commands();
    // Exact string comparison: "plugin:fs|read_file" is granted, while "plugin:fs|remove" and
    // "plugin:fs|read_file " are not.
    const bool granted = std::find(all.begin(), all.end(), full_name) != all.end();
    const bool window_ok = std::any_of(kGrantWindows.begin(), kGrantWindows.end(),
                                       [&](std::string_view p) { return glob::match_text(p, caller.window_label); });
    // All three conditions must hold: the command is listed, the window label matches a grant
    // pattern, and the call comes from a local origin. Every refusal gets the same error, naming
    // only the command.
    if (granted && window_ok && caller.local_origin) return Unit{};
    return err(text::fill("Command {} not allowed by ACL", {full_name}));
}

const Scope& global_scope(std::string_view plugin) {
    static const Scope fs_scope{
        {"$APPDATA/**", "$APPCONFIG/**", "$APPLOCALDATA/**", "$HOME/**", "$HOME/.vantrel.log", "$TEMP/**",
         "$RESOURCE/**"},
        {"$HOME/.ssh/**", "$HOME/.gnupg/**", "$HOME/.aws/**"}};
    static const Scope opener_scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    static const Scope none;
    // Any other plug-in gets the empty scope. Its allow list is empty, so a check built like
    // path_allowed would refuse every path.
    if (plugin == "fs") return fs_scope;
    if (plugin == "opener") return opener_scope;
    return none;
}

// A relative path is made absolute against the current directory. weakly_canonical resolves
// symbolic links for the part that exists. If it fails, the path is only normalized lexically,
// which removes ".." as text without following any links.
fs::path canonical_for_scope(const fs::path& path) {
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
    fs::path canonical = fs::weakly_canonical(abs, ec);
    if (ec) canonical = abs.lexically_normal();
    return canonical;
}

std::string expand_pattern(std::string_view pattern) {
    if (!text::starts_with(pattern, "$")) return std::string(pattern);
    size_t end = pattern.find('/');
    std::string_view variable = pattern.substr(0, end);
    auto base = paths::base_dir(variable);
    if (!base) return {};
    // Scopes match canonical paths, so the base directory is made canonical too.
    std::string expanded = canonical_for_scope(*base).string();
    // The rest of the pattern, starting at the first slash, is kept as written and is not made
    // canonical.
    if (end != std::string_view::npos) expanded += pattern.substr(end);
    return expanded;
}

// Only the fs scope is consulted, and the deny list wins over the allow list.
bool path_allowed(const fs::path& path) {
    const std::string canonical = canonical_for_scope(path).string();
    const Scope& scope = global_scope("fs");
    return matches_any(scope.allow, canonical) && !matches_any(scope.deny, canonical);
}

// URLs are matched as text with match_text and are not normalized first, so a URL is tested only
// in the exact form the caller passes.
bool url_allowed(std::string_view url) {
    const Scope& scope = global_scope("opener");
    auto any = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob::match_text(p, url); });
    };
    return any(scope.allow) && !any(scope.deny);
}

}  // namespace vantrel::permissions
