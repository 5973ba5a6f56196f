// The command rows of the mail store's synchronisation steps.
#pragma once

#include <vector>

#include "bridge/commands.hpp"

namespace vantrel::sync_bulk {

std::vector<commands::Command> commands();

}  // namespace vantrel::sync_bulk
