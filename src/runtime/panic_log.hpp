// The process-wide panic hook and the panic record "last-panic.json".
//
// A panic here is an exception that escapes a worker or a thread, or a fatal signal. The hook
// writes one compact JSON record {ts, message, location, version} into the panic-log folder
// (once set-up has pointed it at the application-data directory), atomically: a temporary
// sibling is written, flushed and renamed over the record. The writing path uses only
// pre-allocated buffers and async-signal-safe calls, so that a fatal signal can use it too.
// The standard report always goes to standard error.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::panic_log {

// An exception that knows where it was raised; `panic(...)` throws one.
class Panic : public std::runtime_error {
public:
    Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// "file:line:column" of a panic.
std::string location_of(const std::exception& e);
std::string location_of_unknown();

// Installs the hook: uncaught exceptions (std::terminate) and fatal signals are reported.
// Called first thing at start-up, before any other thread exists.
void install_hook();

// Sets the folder where panics are recorded; a second call is ignored.
void set_dir(const std::filesystem::path& dir);
// The folder, or an empty path while it is not set.
std::filesystem::path dir();

// Reports one panic (message null when the payload carried no text) on the panicking thread:
// writes the record when the folder is set, then the standard report. Never fails.
void report(const char* message, const std::string& location);

inline constexpr size_t kMaxChars = 4000;
inline constexpr std::string_view kRecordName = "last-panic.json";
inline constexpr std::string_view kNoMessage = "panic sans message";

// At most 4000 characters (Unicode scalar values); a longer text is cut, with no marker.
std::string tronque(std::string_view text);

struct PanicRecord {
    std::string ts, message, location, version;
    bool operator==(const PanicRecord&) const = default;
};
void to_json(nlohmann::json& j, const PanicRecord& r);

// Parses a record text: an object (missing keys are empty, other keys ignored) or an array of
// at most four texts in key order. Nothing when the text is not a readable record.
std::optional<PanicRecord> parse_record(std::string_view text);

// Reads the record once and removes it; nothing when missing, unreadable or unremovable.
std::optional<PanicRecord> panic_log_take_blocking();

// The time as the record writes it: UTC, RFC 3339, three fractional digits, "Z"; empty before
// 1970 or after the year 9999.
std::string format_ts(long long seconds, long milliseconds);

}  // namespace vantrel::panic_log
