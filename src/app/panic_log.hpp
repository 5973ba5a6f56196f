// The process-wide panic hook. A panic here is an exception that escapes a worker or a
// thread, or a fatal signal. The hook prints the standard report on standard error.
#pragma once

#include <exception>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>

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

// Reports one panic (message may be null when the payload carried no text), on the
// panicking thread. Never fails.
void report(const char* message, const std::string& location);

}  // namespace vantrel::panic_log
