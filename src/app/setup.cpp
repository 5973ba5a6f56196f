#include "app/setup.hpp"

#include <csignal>
#include <cstdio>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "keychain/keychain.hpp"
#include "plugins/event_plugin.hpp"
#include "plugins/fs_plugin.hpp"
#include "plugins/path_plugin.hpp"
#include "plugins/updater_plugin.hpp"
#include "runtime/blocking.hpp"
#include "runtime/panic_log.hpp"
#include "runtime/paths.hpp"
#include "runtime/thread_pool.hpp"
#include "spaces/rebuild.hpp"
#include "spaces/registry.hpp"
#include "sql_channel/plugin.hpp"

namespace vantrel::setup {

std::optional<std::filesystem::path> prepare_application_data() {
    auto dir = paths::app_data();
    if (!dir) return std::nullopt;
    panic_log::set_dir(dir.value());
    return dir.value();
}

void prepare_spaces(const std::filesystem::path& app_data) {
    if (auto registry = spaces::load_registry(app_data, true); !registry)
        std::fprintf(stderr, "[spaces] registre indisponible : %s\n", registry.error().c_str());
    auto migrated = spaces::migrate_default_into_own_dir(app_data);
    if (!migrated) std::fprintf(stderr, "[spaces] migration de disposition différée : %s\n", migrated.error().c_str());
    else if (migrated.value()) std::fprintf(stderr, "[spaces] école historique descendue dans son dossier\n");
}

void prepare_process() {
    panic_log::install_hook();
    std::signal(SIGPIPE, SIG_IGN);
    // Beyond a file-size limit a write fails with its error (the atomic writes then keep the old
    // file) instead of the process being killed.
    std::signal(SIGXFSZ, SIG_IGN);
}

void register_commands() {
    bridge::register_core_plugins();
    plugins::register_fs_plugin();
    plugins::register_path_plugin();
    plugins::register_event_plugin();
    updater_plugin::register_updater_plugin();
    commands::install();
    sql_channel::register_plugin();
}

std::optional<std::filesystem::path> run_headless_steps() {
    const auto app_data = prepare_application_data();
    if (!app_data) return std::nullopt;
    prepare_spaces(*app_data);
    // Credential store: initialised, then its legacy files re-encrypted on the blocking pool
    // without waiting (commands may run meanwhile; the store's lock orders them).
    keychain::init(*app_data);
    runtime::spawn([] { (void)blocking::run("keychain_migrate", keychain::migrate_legacy_credentials); });
    return app_data;
}

}  // namespace vantrel::setup
