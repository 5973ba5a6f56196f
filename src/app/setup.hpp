// The start-up steps that need no desktop, shared by the application and the command harness
// (build/vantrel-cmd), so that a command run from a shell finds the process exactly as the
// application would have prepared it.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::setup {

// First of all: the panic hook, SIGPIPE ignored (a peer that closes a socket or a pipe gives an
// error, never the end of the process) and SIGXFSZ ignored (a file-size limit fails the write).
void prepare_process();

// The plug-ins that need no desktop, the program's command table and the SQL channel, in the
// application's order.
void register_commands();

// The set-up step's part that needs no display, in the application's order: application data
// and the panic folder, the schools registry and the historical school, the credential store
// and its legacy walk (on the blocking pool, not awaited). Answers the application-data folder,
// or nothing when it cannot be resolved (the dependent steps are then skipped).
std::optional<std::filesystem::path> run_headless_steps();

// Resolves the application-data directory and points the panic log at it. Answers the
// directory, or nothing when it cannot be resolved (the dependent steps are then skipped
// without a message).
std::optional<std::filesystem::path> prepare_application_data();

// Reads the space registry with repair, then moves the historical school into its own space
// folder. Failures are written on standard error; start-up goes on in every case.
void prepare_spaces(const std::filesystem::path& app_data);

}  // namespace vantrel::setup
