// vantrel-cmd NAME ['JSON']: runs one command through the real router, dispatcher and workers,
// without a window, as the page of window "main" would call it, and prints one JSON line:
// {"ok":true,"value":…} or {"ok":false,"error":"…"}. HOME and the XDG folders come from the
// environment. Exit status 0 when the command succeeded, 1 when it answered an error, 2 on a
// usage error.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>

#include "app/commands.hpp"
#include "app/panic_log.hpp"
#include "bridge/router.hpp"
#include "plugins/fs_plugin.hpp"
#include "plugins/path_plugin.hpp"

using namespace vantrel;

namespace {

int print(const Result<commands::Json>& result) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["ok"] = result.ok();
    if (result.ok()) line["value"] = result.value();
    else line["error"] = result.error();
    std::printf("%s\n", line.dump(-1, ' ', false, commands::Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return result.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage : vantrel-cmd NOM ['JSON des arguments']\n");
        return 2;
    }
    panic_log::install_hook();
    std::signal(SIGPIPE, SIG_IGN);

    bridge::Invocation invocation;
    invocation.command = argv[1];
    invocation.caller = {"main", true};
    auto args = commands::parse_arguments(argc == 3 ? argv[2] : "{}", invocation.duplicate_fields);
    if (!args) return print(err("Arguments JSON illisibles : " + args.error()));
    if (!args.value().is_object()) return print(err("Les arguments doivent être un objet JSON"));
    invocation.args = std::move(args.value());

    bridge::register_core_plugins();
    plugins::register_fs_plugin();
    plugins::register_path_plugin();
    commands::install();

    std::promise<Result<commands::Json>> answer;
    auto done = answer.get_future();
    bridge::invoke(std::move(invocation), [&answer](Result<commands::Json> r) { answer.set_value(std::move(r)); });
    return print(done.get());
}
