// The desktop trash (the freedesktop.org trash of the user's data directory, through GIO).
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace vantrel::spaces {

// Moves a file or folder to the trash; the error is the trash's own text.
Result<Unit> move_to_trash(const std::filesystem::path& path);

}  // namespace vantrel::spaces
