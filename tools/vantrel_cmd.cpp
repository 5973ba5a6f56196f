// vantrel-cmd [--wait SECONDS] NAME 'JSON' [NAME 'JSON' …]
//
// Runs commands exactly as the application would, without a window: the start-up steps that
// need no display first (application data, the schools registry, the credential store and its
// legacy walk), then each command in order, in this one process, through the real router,
// dispatcher and workers, as the page of window "main" would call it. Each answer is one JSON
// line, {"ok":true,"value":…} or {"ok":false,"error":"…"}; every event the process emits is one
// line {"event":NAME,"payload":…}. With --wait, the process stays up SECONDS after the last
// command, printing events.
//
// The JSON of the last command may be left out ({}); "-" reads a command's JSON from standard
// input (for arguments beyond the command-line limit), to its end, when that command's turn
// comes: the commands before it have run by then, so a script may hold one back until it is
// ready. JSON that cannot be read is answered as that command's error line and the next command
// runs. HOME and the XDG folders come from the environment. Exit status: 0 when every command
// succeeded, 1 when one answered an error, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "runtime/events.hpp"
#include "sql_channel/plugin.hpp"
#include "util/strict_json.hpp"

using namespace vantrel;
using Json = nlohmann::json;

namespace {

constexpr const char* kUsage =
    "usage : vantrel-cmd [--wait SECONDES] NOM ['JSON des arguments'] [NOM 'JSON' …]\n"
    "        un JSON « - » est lu sur l'entrée standard\n";

struct Step {
    std::string name;
    std::string json;
    bool from_stdin = false;  // the JSON is standard input, read when the step runs
};

std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

// One line made of `pieces` (written as they are, so a long answer is not copied first).
void print_text(std::initializer_list<std::string_view> pieces) {
    std::lock_guard guard(output_lock());
    for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_line(const nlohmann::ordered_json& line) { print_text({line.dump(-1, ' ', false, Json::error_handler_t::replace)}); }

bool print_answer(const Result<Json>& result) {
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["ok"] = result.ok();
    if (result.ok()) {
        // An answer already written as text goes out as it is, as the page receives it.
        if (auto text = bridge::json_text_of(result.value())) {
            print_text({R"({"ok":true,"value":)", *text, "}"});
            return true;
        }
        line["value"] = result.value();
    } else {
        line["error"] = result.error();
    }
    print_line(line);
    return result.ok();
}

Result<Json> run_step(Step step) {
    if (step.from_stdin)
        step.json.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    bridge::Invocation invocation;
    invocation.command = step.name;
    invocation.caller = {"main", true};
    auto args = strict_json::parse_arguments(step.json, invocation.duplicate_fields);
    if (!args) return err("Arguments JSON illisibles : " + args.error());
    if (!args.value().is_object()) return err("Les arguments doivent être un objet JSON");
    invocation.args = std::move(args.value());
    std::promise<Result<Json>> answer;
    auto done = answer.get_future();
    bridge::invoke(std::move(invocation), [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
    return done.get();
}

// The command line as steps, or a usage error.
std::optional<std::vector<Step>> read_steps(int argc, char** argv, double& wait_seconds) {
    std::vector<Step> steps;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--wait") {
        if (i + 1 >= argc) return std::nullopt;
        char* end = nullptr;
        wait_seconds = std::strtod(argv[i + 1], &end);
        if (!*argv[i + 1] || *end || !(wait_seconds >= 0) || wait_seconds > 86400) return std::nullopt;
        i += 2;
    }
    bool stdin_taken = false;
    while (i < argc) {
        Step step{argv[i], "{}"};
        if (step.name.empty() || step.name == "-" || step.name == "--wait") return std::nullopt;
        if (i + 1 < argc) {
            step.json = argv[i + 1];
            if (step.json == "-") {
                if (stdin_taken) return std::nullopt;  // standard input is read once
                stdin_taken = true;
                step.from_stdin = true;
            }
            i += 2;
        } else {
            i += 1;
        }
        steps.push_back(std::move(step));
    }
    if (steps.empty()) return std::nullopt;
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    double wait_seconds = 0;
    auto steps = read_steps(argc, argv, wait_seconds);
    if (!steps) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    setup::prepare_process();
    events::set_sink([](const std::string& name, const Json& payload) {
        // A payload already written as text goes out as it is.
        if (auto text = bridge::json_text_of(payload)) {
            print_text({R"({"event":)", Json(name).dump(), R"(,"payload":)", *text, "}"});
            return;
        }
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["event"] = name;
        line["payload"] = payload;
        print_line(line);
    });
    setup::register_commands();
    setup::run_headless_steps();

    bool all_ok = true;
    for (auto& step : *steps) all_ok = print_answer(run_step(std::move(step))) && all_ok;
    if (wait_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_seconds));
    sql_channel::close_all();
    events::set_sink({});
    return all_ok ? 0 : 1;
}
