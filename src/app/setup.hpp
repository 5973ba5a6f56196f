// The part of the set-up step that needs no desktop: it runs once on the event-loop thread
// when the loop starts, before the menu and the window's decorations are handled by the shell.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::setup {

// Resolves the application-data directory and points the panic log at it. Answers the
// directory, or nothing when it cannot be resolved (the dependent steps are then skipped
// without a message).
std::optional<std::filesystem::path> prepare_application_data();

// Reads the space registry with repair, then moves the historical school into its own space
// folder. Failures are written on standard error; start-up goes on in every case.
void prepare_spaces(const std::filesystem::path& app_data);

}  // namespace vantrel::setup
