/*
 * Records a panic as one small JSON file and reads it back on a later run. install_hook routes
 * std::terminate to on_terminate and fatal signals to on_fatal_signal. Both end in write_record,
 * which fills the static buffer g_record and writes it through a temporary file that is fsynced
 * and renamed over the record, once set_dir has filled the path buffers. report is the shared
 * entry for exceptions: it makes the texts valid UTF-8 before write_record escapes them. On the
 * next start, panic_log_take_blocking reads the record from the application-data directory,
 * deletes it and hands it to parse_record.
 */
#include "runtime/panic_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/strict_json.hpp"
#include "runtime/paths.hpp"
#include "config/app_config.hpp"
#include "util/text.hpp"

namespace vantrel::panic_log {

namespace fs = std::filesystem;

namespace {

// Everything the writing path needs is allocated here, before any panic: a fatal signal may
// arrive with the heap in any state.
constexpr size_t kPathMax = 4096;
// Directory, final record path and temporary path are kept as C strings that set_dir fills once
// and that are only read afterwards, so the signal path never builds a std::string. The two file
// buffers leave room past kPathMax for the joined record name and suffix.
char g_dir[kPathMax];
char g_tmp[kPathMax + 32];
char g_final[kPathMax + 32];
// set_dir stores this last, after every buffer is filled; write_record and dir() use the buffers
// only once it reads true.
std::atomic<bool> g_dir_set{false};
// The first call to set_dir wins even when it rejects its path, so a rejected path leaves
// recording off for the rest of the process.
std::once_flag g_dir_once;
fs::path g_dir_path;  // written once, then only read

// The record: each text member at most 4000 characters of at most 4 bytes, each byte escaped
// to at most 6 bytes.
char g_record[2 * kMaxChars * 4 * 6 + 256];
// This also keeps a panic raised during a write, on this thread or another, from overwriting
// g_record in the middle of a record.
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;  // one writer at a time; a second panic skips
// on_terminate sets this just before it aborts, so the SIGABRT that follows is not written over
// the terminate record.
std::atomic<bool> g_terminate_reported{false};

// This is the handler that was installed before ours. on_terminate calls it after recording and
// aborts itself if it returns.
std::terminate_handler g_previous_terminate = nullptr;
// This is the alternate stack named by SA_ONSTACK, so a SIGSEGV caused by a stack overflow still
// has room to run on_fatal_signal.
alignas(16) char g_signal_stack[64 * 1024];

// Copies at most room - 1 bytes and always adds the terminator, so a source that is too long is
// cut rather than overrun; answers the bytes copied. Example: room 4 and "abcdef" give "abc" and
// 3.
size_t copy_text(char* out, size_t room, const char* s) {
    size_t n = 0;
    while (s[n] && n + 1 < room) {
        out[n] = s[n];
        ++n;
    }
    out[n] = '\0';
    return n;
}

// Appends `s` (valid UTF-8) as a JSON string body, cut after kMaxChars scalar values.
size_t append_escaped(char* out, size_t at, const char* s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    size_t chars = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80 && ++chars > kMaxChars) break;
        if (c == '"' || c == '\\') {
            out[at++] = '\\';
            out[at++] = static_cast<char>(c);
        } else if (c < 0x20) {
            out[at++] = '\\';
            out[at++] = 'u';
            out[at++] = '0';
            out[at++] = '0';
            out[at++] = hex[c >> 4];
            out[at++] = hex[c & 15];
        } else {
            out[at++] = static_cast<char>(c);
        }
    }
    return at;
}

// Copies a literal without its terminator and answers the new end; it writes the fixed JSON
// punctuation.
size_t append_raw(char* out, size_t at, const char* s) {
    while (*s) out[at++] = *s++;
    return at;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Months are counted from March: mp 0 is March, so mp 10 and 11 are January and February,
    // which belong to the next year, hence the final y += 1. Trace for z = 0: era 4, doe 135080,
    // yoe 369, y 1969, doy 306, mp 10, d 1, m 1, then y becomes 1970, giving 1970-01-01.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// Writes the time into `out` (at least 32 bytes); answers its length, 0 when out of range.
size_t format_ts_into(char* out, long long seconds, long milliseconds) {
    // Negative seconds would give a date before 1970, and a year past 9999 would not fit four
    // digits; both answer an empty text. Each field is written right to left in its fixed width,
    // with leading zeros, and then its separator. Example: 90061 s and 5 ms give
    // 1970-01-02T01:01:01.005Z, which is 24 bytes.
    if (seconds < 0) {
        out[0] = '\0';
        return 0;
    }
    long long y;
    unsigned mo, d;
    civil_from_days(seconds / 86400, y, mo, d);
    if (y > 9999) {
        out[0] = '\0';
        return 0;
    }
    const long long rest = seconds % 86400;
    const unsigned fields[] = {static_cast<unsigned>(y), mo, d, static_cast<unsigned>(rest / 3600),
                               static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60),
                               static_cast<unsigned>(milliseconds)};
    const int widths[] = {4, 2, 2, 2, 2, 2, 3};
    const char after[] = {'-', '-', 'T', ':', ':', '.', 'Z'};
    size_t at = 0;
    for (int f = 0; f < 7; ++f) {
        unsigned v = fields[f];
        for (int k = widths[f] - 1; k >= 0; --k) {
            out[at + k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        at += widths[f];
        out[at++] = after[f];
    }
    out[at] = '\0';
    return at;
}

// Reads the realtime clock and truncates the nanoseconds to milliseconds (0 to 999). clock_gettime
// is async-signal-safe, so the signal handler can call this. On failure the time is empty.
size_t now_ts(char* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        out[0] = '\0';
        return 0;
    }
    return format_ts_into(out, now.tv_sec, now.tv_nsec / 1000000);
}

// mkdir -p of g_dir, with async-signal-safe calls only.
bool make_dirs() {
    // Creates each prefix that ends just before a slash, then the whole path. Starting at 1 skips
    // the empty prefix of an absolute path: "/a/b" creates "/a" and then "/a/b". A prefix that
    // already exists is accepted, and the final stat checks that the result is a directory, not a
    // file.
    char partial[kPathMax];
    const size_t len = std::strlen(g_dir);
    for (size_t i = 1; i <= len; ++i) {
        if (i < len && g_dir[i] != '/') continue;
        std::memcpy(partial, g_dir, i);
        partial[i] = '\0';
        if (mkdir(partial, 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(g_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the record atomically; every failure abandons the writing silently. Async-signal-safe.
void write_record(const char* ts, size_t ts_len, const char* message, size_t message_len, const char* location,
                  size_t location_len) {
    // Nothing is written until set_dir has succeeded. A write already in progress makes this call
    // give up instead of waiting, which a signal handler cannot afford to do. The do/while(false)
    // lets every failure break out to the clear below, so the flag is always released.
    if (!g_dir_set.load()) return;
    if (g_writing.test_and_set()) return;
    do {
        if (!make_dirs()) break;
        size_t at = append_raw(g_record, 0, "{\"ts\":\"");
        at = append_escaped(g_record, at, ts, ts_len);
        at = append_raw(g_record, at, "\",\"message\":\"");
        at = append_escaped(g_record, at, message, message_len);
        at = append_raw(g_record, at, "\",\"location\":\"");
        at = append_escaped(g_record, at, location, location_len);
        at = append_raw(g_record, at, "\",\"version\":\"");
        at = append_escaped(g_record, at, config::kVersion.data(), config::kVersion.size());
        at = append_raw(g_record, at, "\"}");

        // The record goes to a temporary sibling first. Only a complete, fsynced file is renamed
        // over the record, so a reader finds the old record or the new one and never half of one.
        const int fd = open(g_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            unlink(g_tmp);
            break;
        }
        size_t done = 0;
        bool failed = false;
        // write may write fewer bytes than asked or be interrupted. An EINTR is retried and a
        // short write continues from where it stopped; a return of 0 or any other error abandons
        // the record.
        while (done < at) {
            const ssize_t n = write(fd, g_record + done, at - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (!failed && fsync(fd) != 0) failed = true;
        close(fd);
        if (failed) {
            unlink(g_tmp);
            break;
        }
        // Flushing the directory makes the rename itself durable, not only the file's contents.
        if (rename(g_tmp, g_final) == 0) {
            const int dfd = open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                fsync(dfd);
                close(dfd);
            }
        }
    } while (false);
    g_writing.clear();
}

// Writes straight to descriptor 2, which the signal handler can use where stdio cannot be used.
void write_stderr(const char* s) {
    ssize_t ignored = write(2, s, std::strlen(s));
    (void)ignored;
}

// Rethrowing the current exception is how its type is recovered. A std::exception gives its what()
// and, when it is a Panic, its source location; any other payload is reported with no message.
void on_terminate() {
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            report(e.what(), location_of(e));
        } catch (...) {
            report(nullptr, location_of_unknown());
        }
    } else {
        report("terminate appelé sans exception", location_of_unknown());
    }
    // The abort that follows is this panic's end, not a second panic.
    g_terminate_reported.store(true);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

const char* signal_message(int sig) {
    switch (sig) {
        case SIGSEGV: return "signal fatal SIGSEGV (accès mémoire invalide)";
        case SIGBUS: return "signal fatal SIGBUS (erreur de bus)";
        case SIGFPE: return "signal fatal SIGFPE (erreur arithmétique)";
        case SIGILL: return "signal fatal SIGILL (instruction illégale)";
        case SIGABRT: return "signal fatal SIGABRT (abandon)";
        default: return "signal fatal";
    }
}

// SA_NODEFER lets the raise at the end go through inside the handler, and the handler was reset,
// so the signal then ends the process just as it would have without the hook. A SIGABRT that
// follows on_terminate's report is the end of that panic and is not written again. Only fixed
// texts, strlen and async-signal-safe writers are used here.
void on_fatal_signal(int sig) {
    // The handler was installed with SA_RESETHAND: the default action is back in place.
    if (!(sig == SIGABRT && g_terminate_reported.load())) {
        char ts[32];
        const size_t ts_len = now_ts(ts);
        const char* message = signal_message(sig);
        const char* location = "<signal>:0:0";
        write_record(ts, ts_len, message, std::strlen(message), location, std::strlen(location));
        write_stderr("thread panicked at <signal>:0:0:\n");
        write_stderr(message);
        write_stderr("\n");
    }
    raise(sig);
}

}  // namespace

// Always throws. The default argument in the declaration captures the caller's position.
void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

// Only a Panic carries a position; every other exception gets the unknown location.
std::string location_of(const std::exception& e) {
    if (auto* p = dynamic_cast<const Panic*>(&e))
        return std::string(p->where().file_name()) + ":" + std::to_string(p->where().line()) + ":" +
               std::to_string(p->where().column());
    return location_of_unknown();
}

std::string location_of_unknown() { return "<inconnu>:0:0"; }

// The alternate stack registered here serves the calling thread. Each of the five signals is
// handled once (SA_RESETHAND), and SA_NODEFER lets the handler raise the same signal again.
void install_hook() {
    g_previous_terminate = std::set_terminate(on_terminate);
    stack_t alt{};
    alt.ss_sp = g_signal_stack;
    alt.ss_size = sizeof g_signal_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &action, nullptr);
}

// Refuses a path that is empty or at least kPathMax bytes long. The temporary path is the record
// path run through the "{}.tmp" pattern of text::fill.
void set_dir(const fs::path& dir) {
    std::call_once(g_dir_once, [&] {
        const std::string d = dir.string();
        if (d.empty() || d.size() >= kPathMax) return;
        g_dir_path = dir;
        copy_text(g_dir, sizeof g_dir, d.c_str());
        const std::string final_path = (dir / kRecordName).string();
        copy_text(g_final, sizeof g_final, final_path.c_str());
        copy_text(g_tmp, sizeof g_tmp, text::fill("{}.tmp", {final_path}).c_str());
        g_dir_set.store(true);
    });
}

// g_dir_path is read only after the flag, which set_dir stores after writing the path.
fs::path dir() { return g_dir_set.load() ? g_dir_path : fs::path(); }

// Both texts are made valid UTF-8 first, because append_escaped expects it, and a null message
// becomes kNoMessage. The report on standard error prints the location as given and the sanitized
// message.
void report(const char* message, const std::string& location) {
    char ts[32];
    const size_t ts_len = now_ts(ts);
    const std::string text = message ? text::sanitize_utf8(message) : std::string(kNoMessage);
    const std::string where = text::sanitize_utf8(location);
    write_record(ts, ts_len, text.data(), text.size(), where.data(), where.size());
    std::fprintf(stderr, "thread panicked at %s:\n%s\n", location.c_str(), text.c_str());
}

// Counts the same way as append_escaped, so the cut falls just before the lead byte of the 4001st
// character and no character is split. Example: 4001 ASCII letters give the first 4000.
std::string tronque(std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > kMaxChars) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

// Gives an empty text for the out-of-range cases of format_ts_into.
std::string format_ts(long long seconds, long milliseconds) {
    char out[32];
    const size_t n = format_ts_into(out, seconds, milliseconds);
    return std::string(out, n);
}

void to_json(nlohmann::json& j, const PanicRecord& r) {
    j = nlohmann::json{{"ts", r.ts}, {"message", r.message}, {"location", r.location}, {"version", r.version}};
}

// A text is refused when the strict parser fails or reports any repeated key in duplicates. A
// known key that is present must hold a string. An array fills ts, message, location and version
// in that order, so ["t","m"] leaves location and version empty and [] gives an all-empty record.
// Any other JSON value, or an array of five or more, gives nothing.
std::optional<PanicRecord> parse_record(std::string_view text) {
    std::map<std::string, std::string> duplicates;
    auto parsed = strict_json::parse_arguments(text, duplicates);
    if (!parsed.ok() || !duplicates.empty()) return std::nullopt;
    const nlohmann::json& j = parsed.value();
    static const char* const keys[] = {"ts", "message", "location", "version"};
    std::string* fields[4];
    PanicRecord record;
    fields[0] = &record.ts;
    fields[1] = &record.message;
    fields[2] = &record.location;
    fields[3] = &record.version;
    if (j.is_object()) {
        for (int k = 0; k < 4; ++k) {
            auto it = j.find(keys[k]);
            if (it == j.end()) continue;
            if (!it->is_string()) return std::nullopt;
            *fields[k] = it->get<std::string>();
        }
        return record;
    }
    if (j.is_array() && j.size() <= 4) {
        for (size_t k = 0; k < j.size(); ++k) {
            if (!j[k].is_string()) return std::nullopt;
            *fields[k] = j[k].get<std::string>();
        }
        return record;
    }
    return std::nullopt;
}

// Looks in paths::app_data(), not in the folder given to set_dir. The file is deleted before it is
// parsed, so a record that does not parse is gone as well and cannot come back on the next start.
// When the removal fails, nothing is answered and the file stays on disk.
std::optional<PanicRecord> panic_log_take_blocking() {
    auto dir = paths::app_data();
    if (!dir) return std::nullopt;
    const fs::path file = dir.value() / kRecordName;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    in.close();
    std::error_code ec;
    if (!fs::remove(file, ec) || ec) return std::nullopt;
    return parse_record(content.str());
}

}  // namespace vantrel::panic_log
