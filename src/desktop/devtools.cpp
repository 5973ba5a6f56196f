/*
 * Supplies the two devtools commands and the JSON reading of Academy. The toggle installed by the
 * shell is kept behind a mutex, copied under it and called outside it.
 */
#include "desktop/devtools.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::commands::devtools {

namespace {
struct Inspector {
    std::mutex mutex;
    std::function<void()> toggle;
};
Inspector& inspector() {
    static Inspector i;
    return i;
}
}  // namespace

// read_text_record returns the fields in the order named: slug, then label.
void from_json(const nlohmann::json& j, Academy& a) {
    auto fields = read_text_record(j, "Academy", {"slug", "label"});
    a.slug = std::move(fields[0]);
    a.label = std::move(fields[1]);
}

void set_inspector_toggle(std::function<void()> toggle) {
    std::lock_guard lock(inspector().mutex);
    inspector().toggle = std::move(toggle);
}

void toggle_devtools() {
    std::function<void()> toggle;
    {
        std::lock_guard lock(inspector().mutex);
        toggle = inspector().toggle;
    }
    if (toggle) toggle();
}

std::vector<Command> commands() {
    return {
        Command{"toggle_devtools", "devtools", Mode::Immediate, nullptr, {}, "null",
                [](CommandCall&) -> Result<Json> {
                    toggle_devtools();
                    return Json();
                }},
        Command{"install_dev_mail_wizard_menu", "devtools", Mode::Immediate, nullptr, {"academies"}, "error",
                [](CommandCall& call) -> Result<Json> {
                    // The academies are read and then dropped; the command always fails with
                    // kDevelopmentOnly and installs nothing.
                    auto academies = call.arg<std::vector<Academy>>("academies");
                    academies.clear();
                    return err(kDevelopmentOnly);
                }},
    };
}

}  // namespace vantrel::commands::devtools
