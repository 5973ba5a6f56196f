// The desktop application: the GTK application, window "main" and its web view. The only
// place besides the other files of this folder that touches GTK or WebKit.
#pragma once

#include <functional>
#include <string>

#include "config/app_config.hpp"

namespace vantrel::shell {

struct Hooks {
    // The set-up step, run once on the event-loop thread after window "main" exists. An
    // error text is fatal.
    std::function<std::string()> setup;
};

// Builds the application, creates the configured windows, runs the set-up step and the event
// loop. Returns the process's exit status.
int run_application(const config::ApplicationConfiguration& config, int argc, char** argv, Hooks hooks);

// Switches off the window-manager decorations of a window; false when it does not exist.
bool set_decorations(const std::string& window_label, bool decorated);

}  // namespace vantrel::shell
