// The table of the program's named commands. Each owning module contributes its rows; a
// command joins here together with its real worker, never as a placeholder.
#include <vector>

#include "app/commands.hpp"
#include "spaces/space_commands.hpp"

namespace vantrel::commands {

std::span<const Command> table() {
    static const std::vector<Command> rows = [] {
        std::vector<Command> all;
        auto add = [&all](std::vector<Command> part) {
            for (auto& c : part) all.push_back(std::move(c));
        };
        add(spaces::commands());
        return all;
    }();
    return rows;
}

}  // namespace vantrel::commands
