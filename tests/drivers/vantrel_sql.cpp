// The SQL channel without the window: one request per line on standard input,
//   {"cmd":"load"|"execute"|"select"|"close"|…, "id"?: <number>, ...the command's arguments}
// one answer per line on standard output,
//   {"ok":true,"value":...} or {"ok":false,"error":"<text>"}, with the request's "id" first.
// A request without "id" is answered before the next line is read, in request order. A request
// with an "id" runs on a thread of its own, as the plug-in runs each invocation, and its answer
// comes when it is done: requests in flight together are served together, in any order.
// The commands and the registry are the plug-in's own. At the end of the input, once the
// requests in flight are answered, every pool is closed, as at the application's exit.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sql_channel/commands.hpp"
#include "util/text.hpp"
#include "sql_channel/plugin.hpp"
#include "sql_channel/steps_reader.hpp"
#include "util/strict_json.hpp"

using namespace vantrel;
using sql_channel::OJson;

namespace {

std::mutex output;

// One whole answer line: `id` (its JSON text, or empty), then the answer's members.
void write_line(const std::string& id, std::string_view body, std::string_view value = {}, std::string_view after = {}) {
    std::lock_guard lock(output);
    if (!id.empty()) {
        std::fputs("{\"id\":", stdout);
        std::fwrite(id.data(), 1, id.size(), stdout);
        std::fputc(',', stdout);
        body.remove_prefix(1);  // the answer's own opening brace
    }
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fwrite(after.data(), 1, after.size(), stdout);
    std::fflush(stdout);
}

void write_failure(const std::string& id, const std::string& text) {
    OJson answer = OJson::object();
    answer["ok"] = false;
    answer["error"] = text;
    write_line(id, answer.dump(-1, ' ', false, OJson::error_handler_t::replace) + "\n");
}

void answer_request(const std::string& id, OJson& request) {
    if (!request.contains("cmd") || !request["cmd"].is_string())
        return write_failure(id, "request must be a JSON object with a text member `cmd`");
    const std::string cmd = request["cmd"].get<std::string>();
    request.erase("cmd");
    auto result = sql_channel::run_command(sql_channel::instances(), cmd, std::move(request));
    if (!result) return write_failure(id, text::fill("Command {} not found", {"plugin:sql|" + cmd}));
    if (!*result) return write_failure(id, result->error());
    write_line(id, "{\"ok\":true,\"value\":", result->value(), "}\n");
}

// The requests running on threads of their own.
struct InFlight {
    std::mutex mutex;
    std::condition_variable done;
    size_t count = 0;

    void start() {
        std::lock_guard lock(mutex);
        ++count;
    }
    void finish() {
        std::lock_guard lock(mutex);
        --count;
        done.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return count == 0; });
    }
};

// The id of a request line that begins with it, a number: its digits; else empty.
std::string id_of(const std::string& line) {
    constexpr std::string_view prefix = "{\"id\":";
    if (!line.starts_with(prefix)) return "";
    const size_t end = line.find_first_not_of("0123456789", prefix.size());
    if (end == prefix.size() || end == std::string::npos || line[end] != ',') return "";
    return line.substr(prefix.size(), end - prefix.size());
}

// Standard input, line by line, through one buffer kept for the whole run: a request of a
// megabyte is read without growing a new string for it piece by piece.
class LineReader {
public:
    // The next line, without its end; false at the end of the input.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            const char* from = buffer_.data() + start_;
            if (const void* end = std::memchr(from, '\n', end_ - start_)) {
                const char* stop = static_cast<const char*>(end);
                line.append(from, stop);
                start_ += static_cast<size_t>(stop - from) + 1;
                return true;
            }
            line.append(from, end_ - start_);
            start_ = end_ = 0;
            if (eof_) return !line.empty();
            const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) eof_ = true;
            else end_ = static_cast<size_t>(n);
        }
    }

private:
    std::vector<char> buffer_ = std::vector<char>(size_t{1} << 20);
    size_t start_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
};

void serve(const std::string& id, OJson request) {
    try {
        if (!request.is_object()) return write_failure(id, "request must be a JSON object with a text member `cmd`");
        request.erase("id");
        answer_request(id, request);
    } catch (const std::exception& e) {
        write_failure(id, e.what());
    }
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write, it does not kill the driver
    // Requests and answers of a megabyte come one after another: the memory one gives back is
    // kept for the next rather than returned to the system and faulted in again page by page.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    static InFlight in_flight;
    LineReader input;
    std::string line;  // its room is kept from one line to the next
    while (input.next(line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // A request with an id is read on its own thread too: a long one does not hold up the
        // lines behind it. Its id is found without reading the request: it comes first.
        std::string id = id_of(line);
        auto answer = [](const std::string& id, const std::string& line) {
            // A batch of a held transaction is read straight into its statements.
            if (line.find("\"cmd\":\"steps\"") < 40) {
                if (auto request = sql_channel::read_steps_request(line)) {
                    try {
                        auto result = sql_channel::held_steps(sql_channel::instances(), request->transaction, request->steps, request->seq);
                        if (!result) return write_failure(id, result.error());
                        return write_line(id, "{\"ok\":true,\"value\":", result.value(), "}\n");
                    } catch (const std::exception& e) {
                        return write_failure(id, e.what());
                    }
                }
            }
            auto read = strict_json::parse_bounded<OJson>(line);
            if (read) serve(id, std::move(read.value()));
            else write_failure(id, "request is not readable JSON: " + read.error());
        };
        if (id.empty()) {
            answer(id, line);
            continue;
        }
        in_flight.start();
        std::thread([answer, id = std::move(id), line = std::string(line)] {
            answer(id, line);
            in_flight.finish();
        }).detach();
    }
    in_flight.wait_all();
    sql_channel::close_all();
    return 0;
}
