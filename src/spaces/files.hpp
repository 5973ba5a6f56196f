// Small file-system helpers of the space registry and its neighbours.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace vantrel::spaces {

// The whole file, nothing when it does not exist, or the system's error text.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Whether the path's own metadata can be read (a dangling link counts as existing).
bool exists_no_follow(const std::filesystem::path& path);

// Creates a folder and its missing parents (parents 0777, the folder itself `mode`, both less
// the umask); an existing folder is accepted. Answers 0 or the system error number of the
// failed creation.
int create_dir_all(const std::filesystem::path& path, unsigned mode = 0777);

// Whether a relative path is made only of plain names: no root, no ".." part and no "." part
// at its start ("." parts further in, repeated and final separators are allowed).
bool plain_relative_path(const std::filesystem::path& path);

}  // namespace vantrel::spaces
