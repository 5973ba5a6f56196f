// The table of the program's named commands. Each owning module contributes its rows; a
// command joins here together with its real worker, never as a placeholder.
#include <vector>

#include "app/commands.hpp"
#include "disk_encryption.hpp"
#include "keychain/keychain.hpp"
#include "pin_crypto.hpp"
#include "spaces/space_commands.hpp"
#include "asset_incidents/asset_incidents.hpp"
#include "ota/health.hpp"
#include "app/devtools.hpp"
#include "app/documents_icons.hpp"
#include "app/panic_log.hpp"
#include "app/window_placement.hpp"

namespace vantrel::commands {

std::span<const Command> table() {
    static const std::vector<Command> rows = [] {
        std::vector<Command> all;
        auto add = [&all](std::vector<Command> part) {
            for (auto& c : part) all.push_back(std::move(c));
        };
        add(keychain::commands());
        add(pin_crypto::commands());
        add(disk_encryption::commands());
        add(spaces::commands());
        add(ota::health::commands());
        add(asset_incidents::commands());
        add(panic_log::commands());
        add(window_placement::commands());
        add(documents_icons::commands());
        add(devtools::commands());
        return all;
    }();
    return rows;
}

}  // namespace vantrel::commands
