// Process start-up: panic hook, configuration, plug-ins, URI schemes, set-up step, event loop.
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <string>
#include <vector>

#include "desktop/app_menu.hpp"
#include "app/backup_file_announcer.hpp"
#include "runtime/events.hpp"
#include "runtime/panic_log.hpp"
#include "app/setup.hpp"
#include "config/app_config.hpp"
#include "shell/application.hpp"
#include "sql_channel/plugin.hpp"

namespace vantrel::app {

namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

std::vector<std::string>& process_arguments() {
    static std::vector<std::string> args;  // set before the event loop starts
    return args;
}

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
    setup::run_headless_steps();
    // The French application menu, relayed to the page as "menu"; a failure is fatal.
    if (std::string failure = shell::install_menu(app_menu::menu()); !failure.empty()) return failure;
    // The window-manager decorations go after set-up, whatever the window configuration
    // says; the interface draws its own title bar.
    shell::set_decorations("main", false);
    backup_file_announcer::announce(process_arguments(), events::emit);
    return {};
}

}  // namespace

void run(int argc, char** argv) {
    setup::prepare_process();
    const auto& config = build_configuration();
    for (int i = 0; i < argc; ++i) process_arguments().emplace_back(argv[i]);
    setup::register_commands();
    events::set_sink(shell::emit_to_page);
    const int status = shell::run_application(config, argc, argv, shell::Hooks{set_up});
    sql_channel::close_all();
    std::exit(status);
}

}  // namespace vantrel::app
