// Process start-up: panic hook, configuration, plug-ins, URI schemes, set-up step, event loop.
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/commands.hpp"
#include "app/panic_log.hpp"
#include "app/setup.hpp"
#include "bridge/router.hpp"
#include "config/app_config.hpp"
#include "shell/application.hpp"
#include "sql_channel/plugin.hpp"

namespace vantrel::app {

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it. A
// failure there ends the process with status 101 before anything else has started.
const config::ApplicationConfiguration& build_configuration() {
    struct Job {
        const config::ApplicationConfiguration* config = nullptr;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigThreadStack);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "vantrel-config");
        try {
            j->config = &config::current();
        } catch (const std::exception& e) {
            j->failure = e.what();
        } catch (...) {
            j->failure = "erreur inconnue";
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0)
        panic_log::panic("impossible de créer le fil de construction de la configuration");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.config) {
        std::fprintf(stderr, "La configuration générée a échoué pendant sa création : %s\n", job.failure.c_str());
        std::exit(101);
    }
    return *job.config;
}

// The set-up step, on the event-loop thread once window "main" exists.
std::string set_up() {
    const auto app_data = setup::prepare_application_data();
    if (app_data) setup::prepare_spaces(*app_data);
    // The window-manager decorations go after set-up, whatever the window configuration
    // says; the interface draws its own title bar.
    shell::set_decorations("main", false);
    return {};
}

}  // namespace

void run(int argc, char** argv) {
    panic_log::install_hook();
    const auto& config = build_configuration();
    bridge::register_core_plugins();
    commands::install();
    sql_channel::register_plugin();
    const int status = shell::run_application(config, argc, argv, shell::Hooks{set_up});
    sql_channel::close_all();
    std::exit(status);
}

}  // namespace vantrel::app
