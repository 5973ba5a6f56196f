// The desktop application: the GTK application, window "main" and its web view. The only
// place besides the other files of this folder that touches GTK or WebKit.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include <vector>

#include "desktop/app_menu.hpp"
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

// Builds the application menu and installs it with its relay to the page ("menu"). Answers
// an error text, empty on success.
std::string install_menu(const std::vector<app_menu::Submenu>& menu);

// Delivers an event with a JSON payload to every listener of the page; any thread.
void emit_to_page(const std::string& event, const nlohmann::json& payload);

// Switches off the window-manager decorations of a window; false when it does not exist.
bool set_decorations(const std::string& window_label, bool decorated);

}  // namespace vantrel::shell
