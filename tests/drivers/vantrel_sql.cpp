// The SQL channel without the window: one request per line on standard input,
//   {"cmd":"load"|"execute"|"select"|"close", ...the command's arguments}
// one answer per line on standard output, in request order,
//   {"ok":true,"value":...} or {"ok":false,"error":"<text>"}
// The commands and the registry are the plug-in's own. At the end of the input every pool is
// closed, as at the application's exit.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "sql_channel/commands.hpp"
#include "util/text.hpp"
#include "sql_channel/plugin.hpp"

using namespace vantrel;
using sql_channel::OJson;

namespace {

std::string failure(const std::string& text) {
    OJson answer = OJson::object();
    answer["ok"] = false;
    answer["error"] = text;
    return answer.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string answer_line(const std::string& line) {
    OJson request = OJson::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return failure("request must be a JSON object with a text member `cmd`");
    const std::string cmd = request["cmd"].get<std::string>();
    request.erase("cmd");
    auto result = sql_channel::run_command(sql_channel::instances(), cmd, request);
    if (!result) return failure(text::fill("Command {} not found", {"plugin:sql|" + cmd}));
    if (!*result) return failure(result->error());
    return "{\"ok\":true,\"value\":" + result->value().dump(-1, ' ', false, OJson::error_handler_t::replace) + "}";
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string out;
        try {
            out = answer_line(line);
        } catch (const std::exception& e) {
            out = failure(e.what());
        }
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    sql_channel::close_all();
    return 0;
}
