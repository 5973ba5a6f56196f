// The web inspector toggle and the developer menu. The developer menu exists only in
// development builds: here it declines with a fixed French text and installs nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantrel::commands {
struct Command;
}

namespace vantrel::commands::devtools {

struct Academy {
    std::string slug;
    std::string label;
};
// An object {slug, label} or an array [slug, label].
void from_json(const nlohmann::json& j, Academy& a);

inline constexpr const char* kDevelopmentOnly = "Disponible uniquement en développement";

// The shell's inspector of window "main": open it when closed (or when its state cannot be
// read), close it when open; nothing when there is no window "main".
void set_inspector_toggle(std::function<void()> toggle);

// Toggles the inspector of window "main"; never fails.
void toggle_devtools();

std::vector<Command> commands();

}  // namespace vantrel::commands::devtools
