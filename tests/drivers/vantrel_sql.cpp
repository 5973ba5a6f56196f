// The SQL channel without the window: one request per line on standard input,
//   {"cmd":"load"|"execute"|"select"|"close", ...the command's arguments}
// one answer per line on standard output, in request order,
//   {"ok":true,"value":...} or {"ok":false,"error":"<text>"}
// The commands and the registry are the plug-in's own. At the end of the input every pool is
// closed, as at the application's exit.
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "sql_channel/commands.hpp"
#include "util/text.hpp"
#include "sql_channel/plugin.hpp"
#include "util/strict_json.hpp"

using namespace vantrel;
using sql_channel::OJson;

namespace {

void write_line(std::string_view before, std::string_view value, std::string_view after) {
    std::fwrite(before.data(), 1, before.size(), stdout);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fwrite(after.data(), 1, after.size(), stdout);
    std::fflush(stdout);
}

void write_failure(const std::string& text) {
    OJson answer = OJson::object();
    answer["ok"] = false;
    answer["error"] = text;
    write_line(answer.dump(-1, ' ', false, OJson::error_handler_t::replace), "", "\n");
}

void answer_line(const std::string& line) {
    auto read = strict_json::parse_bounded<OJson>(line);
    if (!read) return write_failure("request is not readable JSON: " + read.error());
    OJson& request = read.value();
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return write_failure("request must be a JSON object with a text member `cmd`");
    const std::string cmd = request["cmd"].get<std::string>();
    request.erase("cmd");
    auto result = sql_channel::run_command(sql_channel::instances(), cmd, std::move(request));
    if (!result) return write_failure(text::fill("Command {} not found", {"plugin:sql|" + cmd}));
    if (!*result) return write_failure(result->error());
    write_line("{\"ok\":true,\"value\":", result->value(), "}\n");
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write, it does not kill the driver
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
            answer_line(line);
        } catch (const std::exception& e) {
            write_failure(e.what());
        }
    }
    sql_channel::close_all();
    return 0;
}
